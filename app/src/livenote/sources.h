// The inputs a live note can record from: this machine's audio inputs and the connected
// recorders that stream live audio, ranked for the picker, with the device ids the capture
// engine resolves again at start. Microphone rows are served from a short-lived cache, so the
// list never waits long on a slow audio system.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace livenote::sources {

enum class SourceKind { syscap, k7_stream };
enum class SourceTier { tovrin = 0, this_mac_default = 1, other = 2 };

struct SourceRow {
  std::string device_id;
  SourceKind kind = SourceKind::syscap;
  std::string name;
  SourceTier tier = SourceTier::other;
  std::uint32_t ordinal = 0;
  std::uint32_t collision_count = 1;
  std::optional<std::string> hint;
  bool operator==(const SourceRow&) const = default;
};

// {deviceId, kind, name, tier, ordinal, collisionCount, hint}; the list as an array.
json::Value row_json(const SourceRow& row);
json::Value rows_json(const std::vector<SourceRow>& rows);

// The name, ASCII letters lowered, contains the maker's brand word.
bool name_is_tovrin(std::string_view name);

// Blocking: asks the audio host. "enumerate input devices: {}" when the list cannot be had.
std::expected<std::vector<SourceRow>, std::string> list_sources();
std::vector<SourceRow> classify_and_rank(const std::vector<std::pair<std::string, bool>>& names_and_default);
std::vector<SourceRow> k7_rows_from_infos(const std::vector<std::pair<std::string, std::string>>& serial_and_model);
std::vector<SourceRow> merge_and_rank(std::vector<SourceRow> k7_rows, const std::vector<SourceRow>& syscap_rows);
std::vector<SourceRow> ensure_this_mac_default_present(std::vector<SourceRow> rows);
SourceRow synthesize_this_mac_default_row();

// Managed state: the last microphone rows, when they were stored, and whether an enumeration is
// running. Every operation holds the mutex for its whole length only.
class SyscapSourceCache {
 public:
  using Clock = std::chrono::steady_clock;
  std::optional<std::vector<SourceRow>> fresh_rows(Clock::duration max_age);
  std::vector<SourceRow> last_known_rows();
  bool try_claim_attempt();
  void complete_attempt(std::vector<SourceRow> rows);

 private:
  std::mutex mu_;
  std::optional<std::vector<SourceRow>> rows_;
  Clock::time_point stored_at_{};
  bool attempt_in_flight_ = false;
};

}  // namespace livenote::sources
