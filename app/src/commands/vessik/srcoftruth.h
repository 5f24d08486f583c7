// Pieces of the source-of-truth commands: the events-changed payload for the front end and the
// temporary name of an object download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.h"

namespace commands::srcoftruth {

// The device's event-log head and count, as "srcoftruth://events-changed" carries them.
struct SrcoftruthEventsChanged {
  std::string head;
  std::uint64_t count = 0;
};
std::string serialize_events_changed(const SrcoftruthEventsChanged& e);

// The path's bytes followed by `suffix` ("x.bin" + ".part" is "x.bin.part").
std::filesystem::path with_extension_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace commands::srcoftruth

template <>
struct json::Record<commands::srcoftruth::SrcoftruthEventsChanged> {
  using T = commands::srcoftruth::SrcoftruthEventsChanged;
  static constexpr std::string_view name = "SrcoftruthEventsChanged";
  static constexpr auto fields = std::tuple{json::required("head", &T::head), json::required("count", &T::count)};
};
