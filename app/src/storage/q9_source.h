// The Q9 source store's shared pieces: its error texts and the recording listing row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/record.h"

namespace storage::q9_source {

class Q9SourceError {
 public:
  enum class Kind { NotConnected, NotFound, Transfer, Cache };
  static Q9SourceError not_connected() { return {Kind::NotConnected, {}}; }
  static Q9SourceError not_found(std::string d) { return {Kind::NotFound, std::move(d)}; }
  static Q9SourceError transfer(std::string d) { return {Kind::Transfer, std::move(d)}; }
  static Q9SourceError cache(std::string d) { return {Kind::Cache, std::move(d)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // What the front end is shown.
  std::string text() const;

 private:
  Q9SourceError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// One recording on the device as the listing shows it.
struct Q9SourceFile {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> meeting_id;
};
std::string serialize_source_file(const Q9SourceFile& f);

}  // namespace storage::q9_source

template <>
struct json::Record<storage::q9_source::Q9SourceFile> {
  using T = storage::q9_source::Q9SourceFile;
  static constexpr std::string_view name = "Q9SourceFile";
  static constexpr auto fields =
      std::tuple{json::required("name", &T::name), json::required("size", &T::size), json::optional("meeting_id", &T::meeting_id)};
};
