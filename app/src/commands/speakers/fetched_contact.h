// The contacts the address-book tool prints: one JSON array of FetchedContact.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::contacts {

struct FetchedContact {
  std::string mac_id;
  std::string full_name;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  friend bool operator==(const FetchedContact&, const FetchedContact&) = default;
};

// The tool's whole output; one array, only white space around it. One bad contact fails all.
std::expected<std::vector<FetchedContact>, json::Error> read_fetched_contacts(std::string_view output);

}  // namespace commands::contacts

template <>
struct json::Record<commands::contacts::FetchedContact> {
  using T = commands::contacts::FetchedContact;
  static constexpr std::string_view name = "FetchedContact";
  static constexpr auto fields = std::tuple{
      json::required("mac_id", &T::mac_id),
      json::required("full_name", &T::full_name),
      json::defaulted("emails", &T::emails),
      json::defaulted("phones", &T::phones),
  };
};
