// The operations peoplix needs from an address book. The desktop platform has a system contacts
// store; here the store is a folder of vCard files (see vcard_store.h).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace peoplix {

// Authorization status values as the platform numbers them; a store may report others too.
inline constexpr int kNotDetermined = 0;
inline constexpr int kRestricted = 1;
inline constexpr int kDenied = 2;
inline constexpr int kAuthorized = 3;

struct Entry {
  std::string identifier;  // stable between runs: callers keep it
  std::string given_name;
  std::string family_name;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
};

class AddressBook {
 public:
  virtual ~AddressBook() = default;
  virtual int authorization_status() = 0;
  // Asks for access once the status is not determined; true when it was granted.
  virtual bool request_access() = 0;
  // Calls `each` for every entry in the store's order; an error ends the listing early (an entry
  // that cannot be read is passed over with a warning on standard error).
  virtual std::expected<void, std::string> enumerate(const std::function<void(const Entry&)>& each) = 0;
  // Saves a new person and gives its identifier, or the reason it could not be saved.
  virtual std::expected<std::string, std::string> save_person(const std::string& given_name,
                                                              const std::string& family_name) = 0;
};

}  // namespace peoplix
