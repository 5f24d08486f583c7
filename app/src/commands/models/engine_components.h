// The engine components the model downloads provision: the four downloadable models, which the
// engine set needs for the configured languages, and the full list.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "types/enums.h"
#include "types/user_config.h"

namespace commands::engine_components {

struct DownloadComponent {
  types::DownloadComponentId id = types::DownloadComponentId::lid;
  types::DownloadTier tier = types::DownloadTier::required;
  std::uint64_t size_bytes = 0;  // the full download, whether or not a file is present
};

// The four components in their fixed order.
std::vector<DownloadComponent> engine_max_queue_components();
// The three required ones, then the Japanese speech model when the primary language, or the
// secondary one when set, is Chinese or Japanese.
std::vector<DownloadComponent> engine_queue_components(const types::UserConfig& config);
// The same for the stored configuration.
std::vector<DownloadComponent> engine_queue_components();


}  // namespace commands::engine_components

template <>
struct json::Record<commands::engine_components::DownloadComponent> {
  using T = commands::engine_components::DownloadComponent;
  static constexpr std::string_view name = "DownloadComponent";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("tier", &T::tier),
      required("size_bytes", &T::size_bytes),
  };
};
