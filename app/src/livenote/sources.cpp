/*
 * Turns the audio host's input names and the connected recorders into one ranked list of rows, and
 * renders rows as JSON. list_sources gathers names and passes them to classify_and_rank, which
 * sets tier, ordinal and id. merge_and_rank then joins such rows with those from
 * k7_rows_from_infos, and ensure_this_mac_default_present fills in a default row if none has that
 * tier. The cache at the end keeps the last rows behind a mutex and lets one enumeration run at a
 * time.
 */
#include "livenote/sources.h"

#include <algorithm>
#include <map>

#include "livenote/capture.h"
#include "log/log.h"
#include "text/ascii.h"

namespace livenote::sources {

namespace {

constexpr std::string_view kSourcesTarget = "quorvane::livenote::sources";

// These words become the first part of a syscap row's device_id, so changing one changes the ids;
// tier_json has the spellings for the JSON.
std::string_view tier_word(SourceTier t) {
  switch (t) {
    case SourceTier::tovrin: return "Tovrin";
    case SourceTier::this_mac_default: return "ThisMacDefault";
    case SourceTier::other: return "Other";
  }
  return "Other";
}
std::string_view tier_json(SourceTier t) {
  switch (t) {
    case SourceTier::tovrin: return "tovrin";
    case SourceTier::this_mac_default: return "this_mac_default";
    case SourceTier::other: return "other";
  }
  return "other";
}

void sort_by_tier(std::vector<SourceRow>& rows) {
  // The order comes from the enum's numeric values. A stable sort keeps rows of one tier in the
  // order they arrived.
  std::stable_sort(rows.begin(), rows.end(), [](const SourceRow& a, const SourceRow& b) { return a.tier < b.tier; });
}

// Ordinal among earlier rows of the same name, and the name's count.
template <class F>
void number_by_name(std::vector<SourceRow>& rows, F&& name_of) {
  std::map<std::string, std::uint32_t> count, seen;
  // Counting needs a full pass first, since the first row must already know the total. Names A, B,
  // A get ordinals 0, 0, 1 and counts 2, 1, 2.
  for (const auto& r : rows) ++count[name_of(r)];
  for (auto& r : rows) {
    r.ordinal = seen[name_of(r)]++;
    r.collision_count = count[name_of(r)];
  }
}

}  // namespace

json::Value row_json(const SourceRow& r) {
  json::Object o;
  o.emplace_back("deviceId", r.device_id);
  o.emplace_back("kind", r.kind == SourceKind::syscap ? "syscap" : "k7_stream");
  o.emplace_back("name", r.name);
  o.emplace_back("tier", tier_json(r.tier));
  o.emplace_back("ordinal", r.ordinal);
  o.emplace_back("collisionCount", r.collision_count);
  o.emplace_back("hint", r.hint ? json::Value(*r.hint) : json::Value(nullptr));
  return json::Value(std::move(o));
}

json::Value rows_json(const std::vector<SourceRow>& rows) {
  json::Array a;
  for (const auto& r : rows) a.push_back(row_json(r));
  return json::Value(std::move(a));
}

bool name_is_tovrin(std::string_view name) { return text::ascii_lower(name).find("tovrin") != std::string::npos; }

std::vector<SourceRow> classify_and_rank(const std::vector<std::pair<std::string, bool>>& pairs) {
  std::vector<SourceRow> rows;
  for (const auto& [name, is_default] : pairs) {
    SourceRow r;
    r.name = name;
    r.kind = SourceKind::syscap;
    // The brand word wins over the default flag, so a branded default input lands in the tovrin
    // tier and the result may hold no this_mac_default row.
    r.tier = name_is_tovrin(name) ? SourceTier::tovrin : is_default ? SourceTier::this_mac_default : SourceTier::other;
    if (r.tier == SourceTier::other) {
      const std::string l = text::ascii_lower(name);
      // The needles are lower case because they are matched against the lowered name, while the
      // hint keeps the name's own spelling.
      if (l.find("iphone") != std::string::npos || l.find("ipad") != std::string::npos) {
        r.hint = name;
      } else {
        for (std::string_view v : {"lark", "blackhole", "loopback", "soundflower", "aggregate", "background music",
                                   "zoomaudiodevice"})
          if (l.find(v) != std::string::npos) {
            r.hint = "virtual";
            break;
          }
      }
    }
    rows.push_back(std::move(r));
  }
  number_by_name(rows, [](const SourceRow& r) { return r.name; });
  // Ids are built before the sort, from ordinals in enumeration order: the second untiered "USB
  // Mic" becomes "Other:USB Mic:1".
  for (auto& r : rows) r.device_id = std::string(tier_word(r.tier)) + ":" + r.name + ":" + std::to_string(r.ordinal);
  sort_by_tier(rows);
  return rows;
}

std::vector<SourceRow> k7_rows_from_infos(const std::vector<std::pair<std::string, std::string>>& infos) {
  std::vector<SourceRow> rows;
  for (const auto& [serial, model] : infos)
    rows.push_back(SourceRow{"K7Stream:" + serial, SourceKind::k7_stream, model, SourceTier::tovrin, 0, 1, std::nullopt});
  // Two recorders of one model get ordinals 0 and 1 here; their ids differ by serial already.
  number_by_name(rows, [](const SourceRow& r) { return r.name; });
  return rows;
}

std::vector<SourceRow> merge_and_rank(std::vector<SourceRow> k7_rows, const std::vector<SourceRow>& syscap_rows) {
  std::map<std::string, std::size_t> names;
  // Counted before the move empties k7_rows. Each live-stream row cancels at most one input of its
  // name: with one such row and two matching inputs, the first is dropped and the second stays,
  // its ordinal and id unchanged.
  for (const auto& r : k7_rows) ++names[r.name];
  std::vector<SourceRow> out = std::move(k7_rows);
  for (const auto& r : syscap_rows) {
    if (r.tier == SourceTier::tovrin) {
      auto it = names.find(r.name);
      if (it != names.end() && it->second > 0) {
        --it->second;  // the recorder's own USB input: its live-stream row stands for it
        continue;
      }
    }
    out.push_back(r);
  }
  sort_by_tier(out);
  return out;
}

SourceRow synthesize_this_mac_default_row() {
  return SourceRow{std::string(capture::kSystemDefaultId), SourceKind::syscap, "This Mac", SourceTier::this_mac_default,
                   0, 1, std::nullopt};
}

std::vector<SourceRow> ensure_this_mac_default_present(std::vector<SourceRow> rows) {
  if (std::ranges::any_of(rows, [](const SourceRow& r) { return r.tier == SourceTier::this_mac_default; })) return rows;
  rows.push_back(synthesize_this_mac_default_row());
  sort_by_tier(rows);
  return rows;
}

std::expected<std::vector<SourceRow>, std::string> list_sources() {
  auto& host = capture::audio_host();
  std::optional<std::string> default_name;
  // A missing default device or name is no error: no row is then flagged as the default.
  if (auto d = host.default_input_device())
    if (auto n = d->name()) default_name = *n;
  auto devices = host.input_devices();
  if (!devices) return std::unexpected("enumerate input devices: " + devices.error());
  std::vector<std::pair<std::string, bool>> pairs;
  for (const auto& d : *devices) {
    auto n = d->name();
    if (!n) {
      logging::warn(kSourcesTarget, "livenote::sources: skipping a syscap input device whose name() failed", {{"error", n.error()}});
      continue;
    }
    pairs.emplace_back(*n, default_name && *n == *default_name);
  }
  return classify_and_rank(pairs);
}

std::optional<std::vector<SourceRow>> SyscapSourceCache::fresh_rows(Clock::duration max_age) {
  std::lock_guard l(mu_);
  // The age must be strictly below max_age, so a max_age of zero yields nothing.
  if (rows_ && Clock::now() - stored_at_ < max_age) return rows_;
  return std::nullopt;
}
std::vector<SourceRow> SyscapSourceCache::last_known_rows() {
  std::lock_guard l(mu_);
  return rows_.value_or(std::vector<SourceRow>{});
}
// A caller that gets true must finish with complete_attempt, the one place that clears the flag;
// until then other callers get false.
bool SyscapSourceCache::try_claim_attempt() {
  std::lock_guard l(mu_);
  if (attempt_in_flight_) return false;
  attempt_in_flight_ = true;
  return true;
}
void SyscapSourceCache::complete_attempt(std::vector<SourceRow> rows) {
  std::lock_guard l(mu_);
  // Rows, time and flag change under one lock, so no reader pairs new rows with an old time.
  rows_ = std::move(rows);
  stored_at_ = Clock::now();
  attempt_in_flight_ = false;
}

}  // namespace livenote::sources
