#include "memory/consolidation.h"
#include "memory/consolidation_internal.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/embedder.h"
#include "memory/extract.h"
#include "memory/frontmatter.h"
#include "memory/git.h"
#include "memory/kmeans.h"
#include "memory/names.h"
#include "memory/proposals.h"
#include "memory/raptor.h"
#include "memory/raptor_clients.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "pipeline/pipeline_queue.h"
#include "storage/meetings.h"
#include "text/civil_time.h"
#include "text/text.h"

namespace memory::consolidation {
namespace {

bool exempt(utf8proc_int32_t cp) {
  return (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_denied_slug_consolidation(std::string_view slug) {
  for (std::size_t i = 0; i < slug.size();) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(slug.data() + i),
                                    static_cast<utf8proc_ssize_t>(slug.size() - i), &cp);
    if (n <= 0) {
      ++i;
      continue;
    }
    if (exempt(cp)) return false;
    i += static_cast<std::size_t>(n);
  }
  const std::string s = hippocampus::unicode_lower(slug);
  const std::string_view v(s);
  if (v.starts_with("speaker-") && all_digits(v.substr(8))) return true;
  if (v.size() > 7 && v.starts_with("speaker") && all_digits(v.substr(7))) return true;
  if (v.size() >= 11 && v.starts_with("meeting-spk")) return true;
  static constexpr std::array<std::string_view, 9> deny{"host",      "guest",     "unknown",     "meeting",    "narrator",
                                                         "moderator", "presenter", "interviewer", "participant"};
  return std::find(deny.begin(), deny.end(), v) != deny.end();
}

std::set<std::string> list_file_stems(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string stem = it->path().stem().string();
    if (text::valid_utf8(stem)) out.insert(stem);
  }
  return out;
}


namespace {

constexpr std::string_view kConsolidationTarget = "quorvane::memory::consolidation";
namespace fsys = std::filesystem;

// The date `days` after 1970-01-01 as YYYY-MM-DD.
std::string ymd_of_days(std::int64_t days) {
  const civil::Date date = civil::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

bool well_formed_stamp(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string now_iso() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return git::unix_secs_to_iso8601(secs);
}

void log_line(const fsys::path& root, std::string_view rest) {
  (void)append_log(root, now_iso() + "  " + std::string(rest) + "\n");
}

std::optional<std::string> read_text(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

struct Engram {
  fsys::path file;
  std::string rel;   // "person/ada.md"
  std::string name;  // display name
  json::Value fm;
  std::string body;
};

std::string rel_path(const fsys::path& root, const fsys::path& p) {
  std::error_code ec;
  auto r = fsys::relative(p, root, ec);
  if (ec || r.empty()) return "";
  std::string s = r.generic_string();
  return text::valid_utf8(s) ? s : "";
}

// The readable engrams of person/ then topic/; anything unreadable or unparsable is skipped.
std::vector<Engram> read_engrams(const fsys::path& root) {
  std::vector<Engram> out;
  for (const char* folder : {"person", "topic"}) {
    std::error_code ec;
    fsys::directory_iterator it(root / folder, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fsys::path p = it->path();
      if (p.extension() != ".md") continue;
      auto t = read_text(p);
      if (!t || !text::valid_utf8(*t)) continue;
      auto split = memory::storage::parse_frontmatter_and_body(*t);
      if (!split) continue;
      auto fm = hippocampus::parse_frontmatter_yaml(split->first);
      if (!fm || !fm->is_object()) continue;
      Engram e;
      e.file = p;
      e.rel = rel_path(root, p);
      const std::string* nm = hippocampus::string_member(*fm, "name");
      e.name = nm ? *nm : e.rel;
      e.fm = std::move(*fm);
      e.body = std::move(split->second);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::string str_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

// transcript.md of a meeting; a meeting id that is not one path component reads as missing.
std::optional<std::string> read_transcript(const fsys::path& meetings_root, std::string_view id) {
  if (id.empty() || !fs::check_component(id)) return std::nullopt;
  auto t = read_text(meetings_root / std::string(id) / "transcript.md");
  if (!t) return std::nullopt;
  return text::lossy_utf8(*t);
}

std::string pass_summary(const std::vector<std::pair<std::string, std::string>>& passes) {
  std::string out;
  for (const auto& [n, st] : passes) {
    if (!out.empty()) out += ' ';
    out += n + ":" + st;
  }
  return out;
}

}  // namespace

std::string utc_today_ymd() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ymd_of_days(secs < 0 ? 0 : secs / 86400);
}

std::string ymd_minus_days(std::string_view ymd, std::uint64_t n) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto d = ymd.find('-', start);
    parts.push_back(ymd.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (parts.size() != 3) return "1970-01-01";
  const std::int64_t year = static_cast<std::int64_t>(read_unsigned(parts[0]).value_or(2026));
  const std::int64_t month = static_cast<std::int64_t>(read_unsigned(parts[1]).value_or(1) % 1000000);
  const std::int64_t day = static_cast<std::int64_t>(read_unsigned(parts[2]).value_or(1) % 1000000000);
  if (year > 100000000) return "1970-01-01";
  // A month past 14 first carries whole years (as the stamp has always been read); days past the
  // month's end run on.
  const std::int64_t carry = month > 14 ? (14 - month) / 12 : 0;
  std::int64_t days =
      civil::days_from_civil(year - carry, static_cast<unsigned>(month + 12 * carry), static_cast<unsigned>(day));
  if (days < 0) days = 0;
  if (static_cast<std::uint64_t>(days) < n) return "1970-01-01";
  return ymd_of_days(days - static_cast<std::int64_t>(n));
}

std::optional<std::string> read_consolidation_stamp(const fsys::path& root) {
  auto t = read_text(root / ".consolidation_due");
  if (!t) return std::nullopt;
  std::string s = text::trim(*t);
  if (!well_formed_stamp(s)) return std::nullopt;
  return s;
}

std::expected<void, std::string> write_consolidation_stamp(const fsys::path& root, std::string_view stamp) {
  if (auto r = memory::storage::atomic_write(root / ".consolidation_due", stamp); !r)
    return std::unexpected("consolidation: write stamp: " + r.error());
  return {};
}

std::expected<void, std::string> append_log(const fsys::path& root, std::string_view line) {
  const fsys::path p = root / "log.md";
  const git::TreeWrite writing;  // a commit never reads log.md while it grows
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("consolidation: append_log open: " + std::string(std::strerror(errno)));
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string e = std::strerror(errno);
      ::close(fd);
      return std::unexpected("consolidation: append_log: " + e);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

bool consolidation_is_due(const fsys::path& root, std::string_view today) {
  if (auto stamp = read_consolidation_stamp(root)) return *stamp < today;
  for (const char* folder : {"person", "topic", "meeting"}) {
    std::error_code ec;
    fsys::directory_iterator it(root / folder, ec);
    if (!ec && it != fsys::directory_iterator()) return true;
  }
  return false;
}

bool consolidation_is_due(const std::string& today) { return consolidation_is_due(memory::storage::memory_root(), today); }

std::vector<std::string> extract_json_array_items(std::string_view text) {
  std::vector<std::string> out;
  auto first = text.find('[');
  auto last = text.rfind(']');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return out;
  auto v = json::parse(text.substr(first, last - first + 1));
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array()) out.push_back(json::write(e));
  return out;
}

namespace {

std::vector<json::Value> reply_items(std::string_view reply) {
  std::vector<json::Value> items;
  if (auto v = json::parse(reply); v && v->is_array()) {
    for (const auto& e : v->as_array()) items.push_back(e);
    return items;
  }
  for (const auto& s : extract_json_array_items(reply))
    if (auto v = json::parse(s)) items.push_back(std::move(*v));
  return items;
}

}  // namespace

std::size_t reconciliation_pass(const fsys::path& root, const fsys::path& meetings_root, sqlite::Db& db,
                                std::string_view today) {
  const std::string cutoff = ymd_minus_days(today, 7);
  std::size_t count = 0;
  for (const auto& e : read_engrams(root)) {
    const std::string last_seen = str_member(e.fm, "last_seen");
    if (last_seen < cutoff) continue;
    auto client = extract::SubprocessLlmClient::create();
    if (!client) continue;
    const json::Value* sm = e.fm.find("source_meetings");
    if (!sm || !sm->is_array() || sm->as_array().size() < 2) continue;
    const auto& list = sm->as_array();
    std::vector<std::string> excerpts;
    for (std::size_t k = 0; k < 2; ++k) {
      const json::Value& item = list[list.size() - 1 - k];
      const std::string id = item.is_string() ? item.as_string() : "";
      if (auto t = read_transcript(meetings_root, id)) excerpts.push_back("[" + id + "]: " + embedder::first_chars(*t, 800));
    }
    if (excerpts.empty()) continue;
    std::string joined;
    for (const auto& x : excerpts) joined += (joined.empty() ? "" : "\n\n") + x;
    json::Value task = json::Value::object();
    task.set("task", "reconcile");
    task.set("engram_name", e.name);
    task.set("engram_body", embedder::first_chars(e.body, 1200));
    task.set("transcripts", joined);
    task.set("instruction",
             "Identify any factual contradictions between the engram body and the meeting transcripts. For each "
             "contradiction output a JSON object: {\"field\": \"<field_or_section>\", \"current\": \"<current_claim>\", "
             "\"proposed\": \"<new_claim>\", \"why_quote\": \"<verbatim_transcript_sentence>\", \"meeting_id\": "
             "\"<source_meeting_id>\"}. Respond with a JSON array of such objects, or [] if none.");
    auto reply = client->call(json::write(task));
    if (!reply) continue;
    for (const auto& item : reply_items(*reply)) {
      if (!item.is_object()) continue;
      const std::string field = str_member(item, "field"), proposed = str_member(item, "proposed"),
                        quote = str_member(item, "why_quote"), mid = str_member(item, "meeting_id");
      if (field.empty() || proposed.empty() || quote.empty()) continue;
      const std::string cited = read_transcript(meetings_root, mid).value_or("");
      hippocampus::ProposalInput in;
      in.engram_path = e.rel;
      in.display_name = e.name;
      in.field = field;
      if (const std::string* old = hippocampus::string_member(e.fm, field)) in.was = *old;
      in.now = proposed;
      in.confidence = 0.7;
      in.why_meeting_id = mid;
      in.why_meeting_title = mid;
      in.why_quote = quote;
      in.source_text = cited;
      auto row = hippocampus::new_validated(in);
      if (!row) {
        logging::debug(kConsolidationTarget, "consolidation reconciliation: proposal rejected by validator",
                       {{"engram", e.rel}, {"field", field}, {"error", row.error()}});
        continue;
      }
      if (auto ins = hippocampus::insert_proposed_update(db, *row); ins && *ins) ++count;
    }
  }
  return count;
}

std::size_t age_banding_pass(const fsys::path& root, sqlite::Db* db, std::string_view today) {
  const std::string c90 = ymd_minus_days(today, 90), c30 = ymd_minus_days(today, 30);
  std::size_t count = 0;
  for (const auto& e : read_engrams(root)) {
    const std::string last_seen = str_member(e.fm, "last_seen");
    if (last_seen.empty() || !(last_seen < c30) || !(last_seen < c90)) continue;
    if (!db) continue;
    hippocampus::ProposalInput in;
    in.engram_path = e.rel;
    in.display_name = e.name;
    in.field = "age_band";
    in.was = "current";
    in.now = "background";
    in.confidence = 0.5;
    in.why_meeting_id = "consolidation";
    in.why_meeting_title = "Age-banding consolidation pass";
    in.why_quote = "No corroboration since " + last_seen + " (>90 days old)";
    auto row = hippocampus::new_validated(in);
    if (!row) continue;
    if (auto ins = hippocampus::insert_proposed_update(*db, *row); ins && *ins) ++count;
  }
  return count;
}

// The meeting ids that the meeting pages name in their front matter. A page is named by the
// meeting's date and title, not its id, so the ids are what tells that a cited meeting has a page.
std::set<std::string> meeting_ids_of_pages(const fsys::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".md") continue;
    auto t = read_text(it->path());
    if (!t || !text::valid_utf8(*t)) continue;
    auto split = memory::storage::parse_frontmatter_and_body(*t);
    if (!split) continue;
    auto fm = hippocampus::parse_frontmatter_yaml(split->first);
    if (!fm || !fm->is_object()) continue;
    if (const std::string* id = hippocampus::string_member(*fm, "meeting_id"); id && !id->empty()) out.insert(*id);
  }
  return out;
}

std::size_t lint_pass(const fsys::path& root, sqlite::Db& db) {
  const std::set<std::string> known = list_file_stems(root / "meeting");
  const std::set<std::string> paged = meeting_ids_of_pages(root / "meeting");
  for (const auto& e : read_engrams(root)) {
    const json::Value* sm = e.fm.find("source_meetings");
    if (!sm || !sm->is_array()) continue;
    for (const auto& item : sm->as_array()) {
      const std::string id = item.is_string() ? item.as_string() : "";
      if (id.empty()) continue;
      const bool resolved =
          paged.contains(id) ||
          std::any_of(known.begin(), known.end(), [&](const std::string& stem) { return stem.find(id) != std::string::npos; });
      if (resolved) continue;
      log_line(root, "LINT WARN  " + e.rel + "  source_meetings reference '" + id +
                         "' has no meeting engram on disk — no proposal emitted (broken citation)");
      logging::warn(kConsolidationTarget, "lint: broken source_meetings citation — logged WARN, no proposal",
                    {{"engram", e.rel}, {"mtg_id", id}});
    }
  }
  std::size_t count = 0;
  std::error_code ec;
  fsys::directory_iterator it(root / "person", ec), end;
  if (ec) return count;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fsys::path p = it->path();
    if (p.extension() != ".md") continue;
    const std::string slug = p.stem().string();
    if (!text::valid_utf8(slug) || !is_denied_slug_consolidation(slug)) continue;
    const std::string rel = "person/" + slug + ".md";
    hippocampus::ProposalInput in;
    in.engram_path = rel;
    in.display_name = slug;
    in.field = "page";
    in.was = "exists";
    in.now = "retire";
    in.confidence = 0.95;
    in.why_meeting_title = "consolidation lint";
    in.why_quote = "identity-unresolvable: slug '" + slug + "' matches deny pattern (speaker-N / unknown / generic word)";
    auto row = hippocampus::new_validated(in);
    if (!row) {
      logging::warn(kConsolidationTarget, "lint: could not build retire proposal for junk page", {{"slug", slug}, {"error", row.error()}});
      continue;
    }
    auto ins = hippocampus::insert_proposed_update(db, *row);
    if (!ins) {
      logging::warn(kConsolidationTarget, "lint: insert retire proposal failed", {{"engram", rel}, {"error", ins.error()}});
    } else if (*ins) {
      log_line(root, "LINT RETIRE_PROPOSAL  " + rel + "  identity-unresolvable slug");
      logging::info(kConsolidationTarget, "lint: queued retire proposal for junk person page", {{"engram", rel}});
      ++count;
    } else {
      logging::debug(kConsolidationTarget, "lint: retire proposal already pending/rejected (evidence_key dedup)", {{"engram", rel}});
    }
  }
  return count;
}

std::expected<std::size_t, std::string> theme_rollup_pass(sqlite::Db& db) {
  auto emb = embedder::SubprocessEmbedder::create();
  if (!emb) return std::unexpected("theme_rollup: embedder init: " + emb.error().display());
  auto llm = extract::SubprocessLlmClient::create();
  if (!llm) return std::unexpected("theme_rollup: LLM client init: " + llm.error().display());
  auto n = raptor::raptor_rebuild(db, raptor::tree_build(std::make_shared<embedder::SubprocessEmbedder>(std::move(*emb)),
                                                         std::make_shared<extract::SubprocessLlmClient>(std::move(*llm))));
  if (!n) return std::unexpected("theme_rollup: raptor_rebuild: " + n.error());
  return *n;
}

namespace {

struct DedupNode {
  std::string id;
  std::int64_t level;
  std::string summary;
  raptor::Vector embedding;
};

std::vector<std::string> child_ids_of(sqlite::Db& db, const std::string& id) {
  auto st = db.prepare("SELECT child_ids FROM raptor_nodes WHERE id = ?1");
  if (!st || !st->bind(1, id)) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  auto t = st->optional_text(0);
  if (!t || !*t) return {};
  return raptor::parse_string_list(std::string_view(**t));
}

std::string sql_err(const sqlite::Error& e) { return e.text(); }

// One merge as one transaction: the survivor takes the members and the summary, the duplicate's
// children point at the survivor, the duplicate's parent forgets it, and only then is it deleted,
// so the tree stays walkable whatever statement fails.
bool merge_into(sqlite::Db& db, const DedupNode& survivor, const DedupNode& dup, const std::string& members,
                const std::string& summary, const std::optional<std::vector<std::uint8_t>>& blob) {
  if (!db.exec("BEGIN IMMEDIATE")) return false;
  auto fail = [&] {
    (void)db.exec("ROLLBACK");
    return false;
  };
  if (blob) {
    auto st = db.prepare("UPDATE raptor_nodes SET child_ids = ?1, summary = ?2, embedding = ?3 WHERE id = ?4");
    if (!st || !st->bind(1, members) || !st->bind(2, summary) || !st->bind(3, sqlite::Blob{std::span<const std::uint8_t>(*blob)}) || !st->bind(4, survivor.id))
      return fail();
    if (auto r = st->step(); !r) return fail();
  } else if (!db.execute("UPDATE raptor_nodes SET child_ids = ?1, summary = ?2 WHERE id = ?3", members, summary, survivor.id)) {
    return fail();
  }
  if (!db.execute("UPDATE raptor_nodes SET parent_id = ?1 WHERE parent_id = ?2", survivor.id, dup.id)) return fail();
  // The node one level up lists the duplicate among its children.
  std::optional<std::pair<std::string, std::string>> parent_update;
  {
    auto st = db.prepare("SELECT id, child_ids FROM raptor_nodes WHERE id = (SELECT parent_id FROM raptor_nodes WHERE id = ?1)");
    if (!st || !st->bind(1, dup.id)) return fail();
    auto row = st->step();
    if (!row) return fail();
    if (*row) {
      auto pid = st->text(0);
      auto kids = st->optional_text(1);
      if (!pid || !kids) return fail();
      auto list = raptor::parse_string_list(*kids ? std::optional<std::string_view>(**kids) : std::nullopt);
      std::vector<std::string> kept;
      bool has_survivor = false;
      for (auto& k : list) has_survivor |= k == survivor.id;
      for (auto& k : list)
        if (k != dup.id) kept.push_back(k);
      if (!has_survivor && list.size() != kept.size()) kept.push_back(survivor.id);
      parent_update.emplace(*pid, raptor::string_list_json(kept));
    }
  }
  if (parent_update &&
      !db.execute("UPDATE raptor_nodes SET child_ids = ?1 WHERE id = ?2", parent_update->second, parent_update->first))
    return fail();
  if (!db.execute("DELETE FROM raptor_nodes WHERE id = ?1", dup.id)) return fail();
  if (!db.exec("COMMIT")) return fail();
  return true;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> theme_dedup_candidates(std::span<const std::vector<float>* const> embeddings,
                                                                        std::span<const std::int64_t> levels) {
  std::map<std::int64_t, std::vector<std::size_t>> by_level;
  for (std::size_t i = 0; i < embeddings.size() && i < levels.size(); ++i) by_level[levels[i]].push_back(i);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<const raptor::Vector*> group;
  for (const auto& [level, members] : by_level) {
    group.clear();
    for (std::size_t i : members) group.push_back(embeddings[i]);
    for (auto [a, b] : raptor::pairs_at_least(group, kThemeDedupThreshold)) out.emplace_back(members[a], members[b]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::size_t, std::string> theme_dedup_pass(sqlite::Db& db) {
  std::vector<DedupNode> nodes;
  {
    auto st = db.prepare("SELECT id, level, summary, embedding FROM raptor_nodes");
    if (!st) return std::unexpected("theme_dedup: prepare: " + sql_err(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected("theme_dedup: query: " + sql_err(row.error()));
      if (!*row) break;
      auto id = st->text(0);
      auto level = st->int64(1);
      auto summary = st->text(2);
      auto blob = st->blob(3);
      if (!id || !level || !summary || !blob)
        return std::unexpected("theme_dedup: row: " + sql_err(!id ? id.error() : !level ? level.error() : !summary ? summary.error() : blob.error()));
      if (blob->empty() || blob->size() % 4 != 0) continue;
      nodes.push_back(DedupNode{std::move(*id), *level, std::move(*summary), raptor::blob_to_floats(*blob)});
    }
  }
  if (nodes.size() < 2) return std::size_t{0};
  std::optional<extract::SubprocessLlmClient> llm;
  if (auto c = extract::SubprocessLlmClient::create()) llm.emplace(std::move(*c));
  std::unique_ptr<embedder::Embedder> emb;
  if (auto s = embedder::EmbedderServer::create()) emb = std::make_unique<embedder::EmbedderServer>(std::move(*s));
  else if (auto o = embedder::SubprocessEmbedder::create()) emb = std::make_unique<embedder::SubprocessEmbedder>(std::move(*o));
  std::vector<const std::vector<float>*> embeddings;
  std::vector<std::int64_t> levels;
  for (const auto& n : nodes) {
    embeddings.push_back(&n.embedding);
    levels.push_back(n.level);
  }
  std::unordered_set<std::string> merged;
  std::size_t merges = 0;
  // The similarities come from the embeddings as loaded, so the pairs can be found up front; a
  // node merged away is then passed over as survivor and as duplicate alike.
  for (const auto& [i, j] : theme_dedup_candidates(embeddings, levels)) {
    if (merged.contains(nodes[i].id) || merged.contains(nodes[j].id)) continue;
    {
      const float sim = raptor::dot(nodes[i].embedding, nodes[j].embedding);
      const auto& a = nodes[i];
      const auto& b = nodes[j];
      auto dup_kids = child_ids_of(db, b.id);
      auto members = child_ids_of(db, a.id);
      members.insert(members.end(), dup_kids.begin(), dup_kids.end());
      std::string summary;
      if (llm) {
        json::Value task = json::Value::object();
        task.set("task", "theme_dedup_reconcile");
        task.set("summary_a", a.summary);
        task.set("summary_b", b.summary);
        auto r = llm->call(json::write(task));
        if (r && !text::trim(*r).empty()) {
          summary = text::trim(*r);
          logging::debug(kConsolidationTarget, "theme_dedup: LLM reconcile produced merged summary", {{"survivor", a.id}, {"duplicate", b.id}});
        } else if (!r) {
          logging::debug(kConsolidationTarget, "theme_dedup: LLM reconcile failed, concatenating summaries", {{"error", r.error().display()}});
        }
      }
      if (summary.empty()) summary = a.summary + " " + b.summary;
      std::optional<std::vector<std::uint8_t>> blob;
      if (emb) {
        auto v = emb->embed({"passage: " + summary});
        if (!v) logging::debug(kConsolidationTarget, "theme_dedup: re-embed failed, keeping survivor embedding", {{"error", v.error().display()}});
        else if (!v->empty() && !v->front().empty()) blob = raptor::floats_to_blob(v->front());
      }
      if (!merge_into(db, a, b, raptor::string_list_json(members), summary, blob)) continue;
      merged.insert(b.id);
      logging::debug(kConsolidationTarget, "consolidation: theme_dedup merged (M5c)",
                     {{"survivor", a.id}, {"duplicate", b.id}, {"sim", fmt::format("{}", sim)}, {"llm_reconcile", llm ? "true" : "false"}});
      ++merges;
    }
  }
  return merges;
}

std::expected<std::size_t, std::string> cleanup_generic_empty_person_scaffolds(
    const fsys::path& root, std::vector<std::pair<fsys::path, fsys::path>>* moved) {
  std::error_code ec;
  if (!fsys::is_directory(root / "person", ec)) return std::size_t{0};
  fsys::directory_iterator it(root / "person", ec), end;
  if (ec) return std::unexpected("cleanup_generic_empty_person_scaffolds: read_dir: " + ec.message());
  std::size_t count = 0;
  bool made_dir = false;
  std::vector<fsys::path> pages;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    pages.push_back(it->path());
  }
  for (const auto& p : pages) {
    if (p.extension() != ".md") continue;
    const std::string slug = p.stem().string();
    if (!text::valid_utf8(slug) || !is_denied_slug_consolidation(slug)) continue;
    auto t = read_text(p);
    if (!t || !text::valid_utf8(*t)) continue;
    auto split = memory::storage::parse_frontmatter_and_body(*t);
    if (!split) continue;
    auto fm = hippocampus::parse_frontmatter_yaml(split->first);
    if (!fm) continue;
    const json::Value* sm = fm->is_object() ? fm->find("source_meetings") : nullptr;
    if (sm && sm->is_array() && !sm->as_array().empty()) continue;
    if (!text::trim(split->second).empty()) continue;
    const fsys::path dir = root / "_retired";
    if (!made_dir) {
      fsys::create_directories(dir, ec);
      if (ec) return std::unexpected("cleanup_generic_empty_person_scaffolds: create _retired dir: " + ec.message());
      made_dir = true;
    }
    fsys::path dest = dir / p.filename();
    if (fsys::exists(fsys::symlink_status(dest, ec))) {
      const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      std::tm tm{};
      gmtime_r(&now, &tm);
      char buf[16];
      std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
      dest = dir / (slug + "-" + buf + ".md");
    }
    // link + unlink never replaces a page another move put there in the meantime.
    {
      const git::TreeWrite moving;
      fsys::create_hard_link(p, dest, ec);
      if (!ec) fsys::remove(p, ec);
    }
    if (ec) {
      logging::warn(kConsolidationTarget, "cleanup_generic_empty_person_scaffolds: rename failed (continuing)",
                    {{"path", p.string()}, {"error", ec.message()}});
      continue;
    }
    ++count;
    if (moved) moved->emplace_back(p, dest);
    logging::info(kConsolidationTarget, "REQ-547 I-017: retired empty generic-label person scaffold", {{"slug", slug}, {"dest", dest.string()}});
  }
  return count;
}

namespace {

std::mutex& consolidation_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::optional<sqlite::Db> open_index(const fsys::path& path, std::string& error) {
  std::error_code ec;
  if (!fsys::exists(path, ec)) {
    error = "brain.db not found at " + path.string();
    return std::nullopt;
  }
  auto db = memory::storage::open_brain_db(path);
  if (!db) {
    error = "open brain.db: " + db.error().text();
    return std::nullopt;
  }
  if (auto r = hippocampus::enable_wal(*db); !r) {
    error = "brain.db WAL: " + r.error().text();
    return std::nullopt;
  }
  if (auto r = hippocampus::apply_schema(*db); !r) {
    error = "brain.db schema: " + r.error().text();
    return std::nullopt;
  }
  return std::move(*db);
}

}  // namespace

MemoryResult<void> run_consolidation(const RunOptions& o, const std::string& today_ymd) {
  std::unique_lock run_lock(consolidation_mutex(), std::try_to_lock);
  if (!run_lock.owns_lock()) {
    logging::info(kConsolidationTarget, "consolidation: skipped (already running)");
    return {};
  }
  if (o.pipeline_busy && o.pipeline_busy()) {
    logging::info(kConsolidationTarget, "consolidation: skipped (pipeline active)");
    return {};
  }
  const fsys::path& root = o.memory_root;
  if (!consolidation_is_due(root, today_ymd)) {
    logging::debug(kConsolidationTarget, "consolidation: stamp is current — no-op", {{"today_ymd", today_ymd}});
    return {};
  }
  logging::info(kConsolidationTarget, "consolidation: starting", {{"today_ymd", today_ymd}});
  std::string db_error;
  std::optional<sqlite::Db> db = open_index(o.brain_db.empty() ? root / "brain.db" : o.brain_db, db_error);
  if (!db) logging::warn(kConsolidationTarget, "consolidation: brain.db unavailable; proposal passes will be skipped", {{"error", db_error}});

  std::vector<std::pair<std::string, std::string>> passes;
  auto counted = [&](const char* name, const char* letter, const char* field, std::size_t n, const std::string& tail) {
    passes.emplace_back(name, "PASS");
    log_line(root, fmt::format("CONSOLIDATE {} PASS  {} {}", name, n, tail));
    logging::info(kConsolidationTarget, fmt::format("consolidation: pass {} ({}) PASS", letter, name), {{field, std::to_string(n)}});
  };
  auto result = [&](const char* name, const char* letter, const char* field, const std::expected<std::size_t, std::string>& r,
                    const std::string& tail) {
    if (r) return counted(name, letter, field, *r, tail);
    passes.emplace_back(name, "FAIL");
    log_line(root, fmt::format("CONSOLIDATE {} FAIL  {}", name, r.error()));
    logging::warn(kConsolidationTarget, fmt::format("consolidation: pass {} ({}) FAIL", letter, name), {{"error", r.error()}});
  };

  counted("reconciliation", "a", "proposals", db ? reconciliation_pass(root, o.meetings_root, *db, today_ymd) : 0, "proposals queued");
  counted("age_banding", "b", "proposals", age_banding_pass(root, db ? &*db : nullptr, today_ymd), "proposals queued");
  result("theme_rollup", "c", "raptor_nodes", db ? theme_rollup_pass(*db) : std::expected<std::size_t, std::string>(0), "raptor_nodes rebuilt");
  result("theme_dedup", "d", "merges", db ? theme_dedup_pass(*db) : std::expected<std::size_t, std::string>(0), "duplicates merged");
  counted("lint", "e", "proposals", db ? lint_pass(root, *db) : 0, "proposals queued");
  std::vector<std::pair<fsys::path, fsys::path>> moved;
  result("person_scaffold_cleanup", "f", "retired", cleanup_generic_empty_person_scaffolds(root, &moved), "retired");

  const std::string summary = pass_summary(passes);
  const std::string message = "consolidate: " + today_ymd + " — " + summary;
  std::optional<std::string> oid;
  {
    std::lock_guard repo_lock(git::GIT_MUTEX);
    auto repo = git::init_if_absent(root);
    if (!repo) return memory_error(MemoryFailure::StoreWriteFailed, repo.error());
    auto c = git::commit_with_message(*repo, message);
    if (!c) {
      // Only this run's own moves are undone: files other writers added while the passes ran
      // must survive the failed commit.
      std::error_code ec;
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        fsys::create_hard_link(it->second, it->first, ec);
        if (!ec) fsys::remove(it->second, ec);
      }
      log_line(root, "CONSOLIDATE git_commit FAIL  " + c.error());
      (void)hippocampus::commit_log_lines_locked(root, "consolidate: " + today_ymd + " — git commit failed");
      return memory_error(MemoryFailure::StoreWriteFailed, "consolidation git commit failed (own moves undone): " + c.error());
    }
    oid = *c;
    logging::info(kConsolidationTarget, "consolidation: git commit OK", {{"oid", oid.value_or("None")}, {"today_ymd", today_ymd}});
  }
  if (auto w = write_consolidation_stamp(root, today_ymd); !w) return memory_error(MemoryFailure::StoreWriteFailed, w.error());
  log_line(root, fmt::format("CONSOLIDATE done  {}  commit={}  {}", today_ymd, oid ? "Some(\"" + *oid + "\")" : "None", summary));
  // The closing line is history too: the tree stays clean after the pass.
  if (auto l = hippocampus::commit_log_lines(root, "consolidate: " + today_ymd + " — done"); !l)
    logging::warn(kConsolidationTarget, "consolidation: log.md not committed", {{"error", l.error()}});
  logging::info(kConsolidationTarget, "consolidation: complete", {{"today_ymd", today_ymd}});
  return {};
}

MemoryResult<void> run_consolidation(const std::string& today_ymd) {
  RunOptions o;
  o.memory_root = memory::storage::memory_root();
  o.meetings_root = ::storage::meetings::meeting_root();
  o.brain_db = memory::storage::brain_db_path();
  o.pipeline_busy = [] { return pipeline_queue::is_busy(); };
  return run_consolidation(o, today_ymd);
}

}  // namespace memory::consolidation
