// Records of the remote GPU feature: where the worker runs ("burstcell-location.json" in the
// configuration folder), the markers of running jobs ("burstcell_active_*.json") and how warm the
// endpoint was at the last pre-warm.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::burstcell {

struct BurstcellLocation {
  std::string status = "unknown";  // "unknown", "locating" or "resolved"; any text reads
  std::optional<std::string> dc_id;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<std::string> country;
  std::optional<double> lat;
  std::optional<double> lng;
  std::optional<std::string> gpu;
  std::optional<std::string> worker_id;
  double updated_at = 0;  // seconds since 1970, fraction included
  friend bool operator==(const BurstcellLocation&, const BurstcellLocation&) = default;

  // Nobody has looked the location up yet.
  bool is_initial() const { return status == "unknown" && updated_at == 0; }
};

struct BurstcellActive {
  std::optional<std::string> meeting_id;
  std::string label;
  double started_at = 0;
  friend bool operator==(const BurstcellActive&, const BurstcellActive&) = default;
};

struct BurstcellWarmth {
  std::string phase = "cold";  // "cold", "warming" or "warm"
  std::uint32_t workers_running = 0;
  double updated_at = 0;  // seconds since 1970, fraction included
  std::optional<std::string> last_trigger;
  friend bool operator==(const BurstcellWarmth&, const BurstcellWarmth&) = default;
};

inline constexpr std::string_view kLocationFile = "burstcell-location.json";

// Whole file texts; only white space may surround the one JSON value.
std::expected<BurstcellLocation, json::Error> read_location(std::string_view text);
std::expected<BurstcellActive, json::Error> read_active(std::string_view bytes);

// Compact forms: every key present, none as null, a float that is not finite as null.
std::string write_location(const BurstcellLocation& location);
std::string write_active(const BurstcellActive& active);
std::string write_active_list(const std::vector<BurstcellActive>& jobs);
std::string write_warmth(const BurstcellWarmth& warmth);

// burstcell-location.json in `config_dir`: read whole (the reader's error, or the file system's
// text when it cannot be read), and replaced through the atomic write so a reader never sees half
// a file and two writers never share a temporary file.
std::expected<BurstcellLocation, std::string> load_location(const std::filesystem::path& config_dir);
std::expected<void, std::string> store_location(const std::filesystem::path& config_dir,
                                                const BurstcellLocation& location);

}  // namespace commands::burstcell

template <>
struct json::Record<commands::burstcell::BurstcellLocation> {
  using T = commands::burstcell::BurstcellLocation;
  static constexpr std::string_view name = "BurstcellLocation";
  static constexpr auto fields = std::tuple{
      json::required("status", &T::status),   json::optional("dc_id", &T::dc_id),
      json::optional("region", &T::region),   json::optional("city", &T::city),
      json::optional("country", &T::country), json::optional("lat", &T::lat),
      json::optional("lng", &T::lng),         json::optional("gpu", &T::gpu),
      json::optional("worker_id", &T::worker_id), json::required("updated_at", &T::updated_at),
  };
};
template <>
struct json::Record<commands::burstcell::BurstcellActive> {
  using T = commands::burstcell::BurstcellActive;
  static constexpr std::string_view name = "BurstcellActive";
  static constexpr auto fields = std::tuple{
      json::optional("meeting_id", &T::meeting_id),
      json::required("label", &T::label),
      json::required("started_at", &T::started_at),
  };
};
template <>
struct json::Record<commands::burstcell::BurstcellWarmth> {
  using T = commands::burstcell::BurstcellWarmth;
  static constexpr std::string_view name = "BurstcellWarmth";
  static constexpr auto fields = std::tuple{
      json::required("phase", &T::phase),
      json::required("workers_running", &T::workers_running),
      json::required("updated_at", &T::updated_at),
      json::optional("last_trigger", &T::last_trigger),
  };
};
