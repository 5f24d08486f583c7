#include "memory/encode.h"

#include <openssl/evp.h>

#include <exception>
#include <filesystem>
#include <future>
#include <set>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "runtime/thread_set.h"
#include "memory/brain_schema.h"
#include "memory/consolidation.h"
#include "memory/encode_journal.h"
#include "memory/engram_text.h"
#include "memory/extract.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/git.h"
#include "memory/merge.h"
#include "memory/names.h"
#include "memory/projection.h"
#include "memory/raptor.h"
#include "memory/storage.h"
#include "runtime/pool.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"
#include "yaml/quote.h"

namespace memory::hippocampus {

namespace {

constexpr std::string_view kEncodeTarget = "quorvane::memory::hippocampus";
namespace fsys = std::filesystem;

// One log.md entry; a detail never spans lines, or it would read as a second entry.
std::string log_entry(std::string_view meeting_id, std::string_view status, std::string_view detail) {
  std::string flat(detail);
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  return fmt::format("{}  {}  {}  {}\n", utc_now_iso8601(), meeting_id, status, flat);
}

std::string meta_hash_line(std::string_view hash) { return fmt::format("meta_hash: \"{}\"", hash); }
std::string meeting_id_line(std::string_view id) { return "meeting_id: " + yaml::double_quoted(id); }

std::vector<types::SpeakerMeta> speakers_of(const json::Value& fm) {
  std::vector<types::SpeakerMeta> out;
  const json::Value* list = fm.find("speakers");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    types::SpeakerMeta s;
    const std::string* name = string_member(e, "display_name");
    s.name = name ? *name : "Unknown";
    s.slug = slugify(s.name);
    if (const std::string* id = string_member(e, "id")) s.speaker_id = *id;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<types::ClusterMeta> clusters_of(const json::Value& fm) {
  std::vector<types::ClusterMeta> out;
  const json::Value* list = fm.find("clusters");
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    types::ClusterMeta c;
    if (const std::string* id = string_member(e, "id"))
      c.id = *id;
    else if (e.is_string())
      c.id = e.as_string();
    if (c.id.empty()) continue;
    const std::string* name = string_member(e, "name");
    c.name = name ? *name : c.id;
    const std::string* color = string_member(e, "color");
    c.color = color ? *color : "#888888";
    out.push_back(std::move(c));
  }
  return out;
}

// summary.md as the meeting's summary text: its front matter, its title heading and the
// summariser's closing italic line taken off, the rest (its bullets) as written.
std::string summary_text(std::string_view summary_md) {
  if (!::text::valid_utf8(summary_md)) return {};
  std::vector<std::string> lines;
  const std::string body = strip_frontmatter(summary_md);
  std::size_t pos = 0;
  while (pos <= body.size()) {
    const std::size_t nl = std::min(body.find('\n', pos), body.size());
    lines.push_back(::text::trim(std::string_view(body).substr(pos, nl - pos)));
    pos = nl + 1;
  }
  std::size_t first = 0, last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  if (first < last && lines[first].starts_with("# ")) ++first;
  while (first < last && lines[last - 1].empty()) --last;
  while (first < last && lines[last - 1].size() > 2 && lines[last - 1].starts_with("_") && lines[last - 1].ends_with("_")) {
    --last;
    while (first < last && lines[last - 1].empty()) --last;
  }
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += (i > first ? "\n" : "") + lines[i];
  return ::text::trim(out);
}

std::string meeting_page(std::string_view meeting_id, std::string_view title, std::string_view date,
                         std::uint64_t duration, const std::vector<types::SpeakerMeta>& speakers,
                         const std::vector<types::ClusterMeta>& clusters, std::string_view excerpt,
                         std::string_view hash, std::string_view body) {
  std::string p = "---\nkind: meeting\n";
  p += meeting_id_line(meeting_id) + "\n";
  p += "title: " + yaml::double_quoted(title) + "\n";
  p += "date: " + yaml::double_quoted(date) + "\n";
  p += fmt::format("duration_seconds: {}\n", duration);
  p += "speakers:\n";
  if (speakers.empty()) p += "  []\n";
  for (const auto& s : speakers) p += "  - " + yaml::double_quoted(s.name) + "\n";
  p += "clusters:\n";
  if (clusters.empty()) p += "  []\n";
  for (const auto& c : clusters) p += "  - " + yaml::double_quoted(c.id) + "\n";
  p += "summary_excerpt: " + yaml::double_quoted(excerpt) + "\n";
  p += "encoding_version: 1\n";
  p += "source_path: " + yaml::double_quoted(fmt::format("meetings/{}/", meeting_id)) + "\n";
  p += meta_hash_line(hash) + "\n";
  p += "---\n\n";
  p += body;
  return p;
}

types::EngramUpdate to_merge_update(const extract::EngramUpdate& u, std::string_view kind) {
  types::EngramUpdate m;
  m.path = u.path;
  m.kind = std::string(kind);
  m.frontmatter = u.frontmatter;
  m.body = u.body;
  for (const auto& [key, ev] : u.field_evidence) m.field_evidence.push_back({key, {ev.quote, ev.ts_start, ev.ts_end}});
  return m;
}

// The update's page path follows the store's page-path rule and lies in its kind's folder; the
// model's output is outside input, so anything else is passed over.
bool update_path_ok(std::string_view path, std::string_view folder) {
  return check_page_path(path).has_value() && path.starts_with(std::string(folder) + "/");
}

// What the meeting knows about the pages it touches: the values a page gets for a required
// field that neither the model's update nor the stored page holds.
struct PageDefaults {
  std::string_view meeting_id, date;
  const std::vector<types::SpeakerMeta>* speakers;
  const std::vector<types::ClusterMeta>* clusters;
};

// How many new person and topic pages one meeting may add to the store. The engine's answer
// decides how many it names, so a bound of the encoder's own keeps one answer from writing
// thousands: an hour's meeting names a few dozen people and subjects at most, and the limits
// leave room above that (QUORVANE_ENCODE_MAX_NEW_PERSON_PAGES, QUORVANE_ENCODE_MAX_NEW_TOPIC_PAGES,
// default 60 each). Pages the meeting only updates are not counted.
struct NewPageBudget {
  std::size_t person_limit = 60, topic_limit = 60;
  std::size_t persons = 0, topics = 0;
  std::size_t person_dropped = 0, topic_dropped = 0;
  bool take(EngramKind kind) {
    const bool person = kind == EngramKind::Person;
    std::size_t& used = person ? persons : topics;
    if (used >= (person ? person_limit : topic_limit)) {
      ++(person ? person_dropped : topic_dropped);
      return false;
    }
    ++used;
    return true;
  }
};

std::size_t count_setting(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (end == v || *end != '\0' || n > 1'000'000) return fallback;
  return static_cast<std::size_t>(n);
}

NewPageBudget new_page_budget() {
  NewPageBudget b;
  b.person_limit = count_setting("QUORVANE_ENCODE_MAX_NEW_PERSON_PAGES", b.person_limit);
  b.topic_limit = count_setting("QUORVANE_ENCODE_MAX_NEW_TOPIC_PAGES", b.topic_limit);
  return b;
}

std::string path_stem(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

json::Value string_list(std::initializer_list<std::string_view> items) {
  json::Value list = json::Value::array();
  for (auto i : items) list.push(std::string(i));
  return list;
}

json::Value default_field(std::string_view field, EngramKind kind, std::string_view path, const PageDefaults& d) {
  const std::string stem = path_stem(path);
  if (field == "kind") return std::string(folder_name(kind));
  if (field == "first_seen" || field == "last_seen") return std::string(d.date);
  if (field == "encoding_version") return json::Value(std::uint64_t{1});
  if (field == "source_meetings") return string_list({d.meeting_id});
  if (field == "aliases" || field == "related_people" || field == "decision_timeline") return json::Value::array();
  if (kind == EngramKind::Person && field == "name") {
    for (const auto& s : *d.speakers)
      if (s.slug == stem) return s.name;
    return stem;
  }
  if (kind == EngramKind::Topic && (field == "name" || field == "cluster_id")) {
    for (const auto& c : *d.clusters)
      if (c.id == stem || slugify(c.name) == stem) return field == "name" ? c.name : c.id;
    return stem;
  }
  return json::Value(nullptr);
}

// The update's front matter with every required field of its kind that neither it nor the
// stored page holds: the lint's contract is kept whatever the model left out, and a value the
// page already has is never replaced by a default.
json::Value completed_frontmatter(const json::Value& incoming, const json::Value* stored, EngramKind kind,
                                  std::string_view path, const PageDefaults& d) {
  const json::Value fm = incoming.is_object() ? incoming : json::Value::object();
  json::Value out = json::Value::object();
  for (std::string_view field : required_fields(kind)) {
    if (const json::Value* v = fm.find(field)) out.set(std::string(field), *v);
    else if (!(stored && stored->find(field))) out.set(std::string(field), default_field(field, kind, path, d));
  }
  for (const auto& [key, value] : fm.as_object())
    if (!out.find(key)) out.set(key, value);
  return out;
}

// The stored page's front matter, when it reads as one.
std::optional<json::Value> stored_frontmatter(std::string_view text) {
  auto split = storage::parse_frontmatter_and_body(text);
  if (!split) return std::nullopt;
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::nullopt;
  return std::move(*fm);
}

struct UpdateStep {
  std::string_view kind;            // "person" or "topic"
  EngramKind engram_kind;
  std::string_view write_what;      // "write person" / "write topic"
  std::string_view proposals_msg;
  bool merge_dates;
};

std::expected<void, std::string> apply_updates(const fsys::path& root, const std::vector<extract::EngramUpdate>& updates,
                                               const UpdateStep& step, std::string_view meeting_id,
                                               std::string_view title, std::string_view date,
                                               std::string_view transcript, sqlite::Db* db, const PageDefaults& defaults,
                                               std::vector<std::string>& files_written,
                                               std::vector<std::string>& date_warnings, NewPageBudget& budget,
                                               EncodeJournal& journal) {
  for (const auto& u : updates) {
    if (!update_path_ok(u.path, step.kind)) {
      logging::warn(kEncodeTarget, "encode_meeting: update path refused", {{"meeting_id", meeting_id}, {"path", u.path}});
      continue;
    }
    const fsys::path page = root / u.path;
    const auto current = fsutil::read_page_text(root, page);
    const std::string current_text = current ? *current : std::string();
    std::string text;
    if (::text::trim(current_text).empty()) {
      if (!budget.take(step.engram_kind)) continue;
      json::Value fm = completed_frontmatter(u.frontmatter, nullptr, step.engram_kind, u.path, defaults);
      if (step.merge_dates) {
        if (json::Value* dates = fm.find("important_dates")) {
          const json::Value incoming = *dates;
          auto merged = merge_important_dates(&incoming, nullptr, u.path, date_warnings);
          auto& members = fm.as_object();
          if (merged.empty()) {
            std::erase_if(members, [](const json::Member& m) { return m.first == "important_dates"; });
          } else {
            json::Value list = json::Value::array();
            for (const auto& d : merged) list.push(types::important_date_to_value(d));
            *dates = std::move(list);
          }
        }
      }
      const std::string body = upsert_meeting_section("", meeting_id, date, title, strip_frontmatter(u.body));
      text = "---\n" + frontmatter_to_yaml(fm) + "---\n\n" + body;
    } else {
      const auto stored = stored_frontmatter(current_text);
      types::EngramUpdate update = to_merge_update(u, step.kind);
      // A reply that is no map is the merge's to refuse.
      if (u.frontmatter.is_object())
        update.frontmatter =
            completed_frontmatter(u.frontmatter, stored ? &*stored : nullptr, step.engram_kind, u.path, defaults);
      auto merged = diff_and_propose(update, current_text, meeting_id, title, date, transcript, db);
      if (merged.proposals != 0)
        logging::info(kEncodeTarget, step.proposals_msg,
                      {{"meeting_id", meeting_id}, {"engram", u.path}, {"proposals_emitted", merged.proposals}});
      text = std::move(merged.text);
    }
    journal.note(u.path);
    if (auto w = storage::atomic_write(page, text); !w)
      return std::unexpected(fmt::format("encode_meeting: {} {}: {}", step.write_what, u.path, w.error()));
    files_written.push_back(u.path);
  }
  return {};
}

// The stub forms name the entity and where it was first mentioned; the fields every page of the
// kind must carry follow them, so a fresh stub passes the lint.
std::string person_stub(const extract::ExtractedEntity& e, std::string_view meeting_id, std::string_view date,
                        std::string_view title, const std::vector<std::string>& aliases) {
  std::string alias_lines = aliases.empty() ? " []\n" : "\n";
  for (const auto& a : aliases) alias_lines += "  - " + yaml::double_quoted(a) + "\n";
  return fmt::format(
      "---\nkind: person\nname: {}\nslug: {}\nfirst_mentioned_meeting: {}\nfirst_mentioned_date: {}\n"
      "encoding_version: 1\nsource: entity_extract\naliases:{}first_seen: {}\nlast_seen: {}\nsource_meetings:\n  - {}\n"
      "---\n\nFirst mentioned in {} on {}.\n",
      yaml::double_quoted(e.name), yaml::double_quoted(e.slug), yaml::double_quoted(meeting_id),
      yaml::double_quoted(date), alias_lines, yaml::double_quoted(date), yaml::double_quoted(date),
      yaml::double_quoted(meeting_id), title, date);
}

std::string topic_stub(const extract::ExtractedEntity& e, std::string_view meeting_id, std::string_view date,
                       std::string_view title) {
  return fmt::format(
      "---\nkind: topic\nname: {}\nslug: {}\nentity_kind: {}\nfirst_mentioned_meeting: {}\nfirst_mentioned_date: {}\n"
      "encoding_version: 1\nsource: entity_extract\ncluster_id: {}\nrelated_people: []\nfirst_seen: {}\nlast_seen: {}\n"
      "source_meetings:\n  - {}\ndecision_timeline: []\n---\n\nFirst mentioned in {} on {}.\n",
      yaml::double_quoted(e.name), yaml::double_quoted(e.slug),
      yaml::double_quoted(e.kind == extract::EntityKind::Product ? "product" : "organization"),
      yaml::double_quoted(meeting_id), yaml::double_quoted(date), yaml::double_quoted(e.slug), yaml::double_quoted(date),
      yaml::double_quoted(date), yaml::double_quoted(meeting_id), title, date);
}

std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : name) {
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Who a one-word person name stands for: the persons named in full in this meeting (its speakers
// and the extracted names) and those already holding a page, each known by its page path.
class FullNames {
 public:
  void add(std::string_view name, std::string path) {
    auto words = name_words(name);
    if (words.size() < 2) return;
    by_first_[unicode_lower(words.front())].insert(std::move(path));
  }
  // The one page a first name can only mean, or none (no candidate, or two or more).
  std::optional<std::string> only_page_for(std::string_view word) const {
    auto it = by_first_.find(unicode_lower(word));
    if (it == by_first_.end() || it->second.size() != 1) return std::nullopt;
    return *it->second.begin();
  }

 private:
  std::map<std::string, std::set<std::string>> by_first_;
};

FullNames full_names_of(const fsys::path& root, const std::vector<types::SpeakerMeta>& speakers,
                        const std::vector<extract::ExtractedEntity>& entities) {
  FullNames names;
  for (const auto& s : speakers) names.add(s.name, "person/" + s.slug + ".md");
  for (const auto& e : entities)
    if (e.kind == extract::EntityKind::Person) names.add(e.name, "person/" + e.slug + ".md");
  if (auto entries = fsutil::read_dir(root / "person")) {
    for (const auto& path : *entries) {
      if (path.extension() != ".md") continue;
      auto text = fsutil::read_page_text(root, path);
      if (!text) continue;
      auto fm = stored_frontmatter(*text);
      if (!fm) continue;
      if (const std::string* name = string_member(*fm, "name")) names.add(*name, "person/" + path.filename().string());
    }
  }
  return names;
}

// Entity stubs for names the meeting mentions; every failure here is a warning.
void write_entity_stubs(const fsys::path& root, const extract::LlmClient& client, std::string_view transcript,
                        std::string_view meeting_id, std::string_view title, std::string_view date,
                        const std::vector<types::SpeakerMeta>& speakers, EncodeResult& result, NewPageBudget& budget,
                        EncodeJournal& journal) {
  auto ents = extract::extract_entities(transcript, meeting_id, title, date, client);
  if (!ents) {
    logging::warn(kEncodeTarget, "entity_extract: extraction failed (recoverable)",
                  {{"meeting_id", meeting_id}, {"error", ents.error().display()}});
    result.warnings.push_back(fmt::format("entity_extract: failed: {}", ents.error().display()));
    return;
  }
  result.llm_tokens += ents->total_tokens;
  for (const auto& w : ents->warnings) result.warnings.push_back(w);
  // One person, one page: a first name alone that can only mean one person named in full (in
  // this meeting, or on a page already) is that person, and becomes one of their aliases when
  // their stub is written now.
  const FullNames full_names = full_names_of(root, speakers, ents->entities);
  std::set<std::string> resolved;
  std::map<std::string, std::vector<std::string>> aliases_of;
  for (const auto& e : ents->entities) {
    if (e.kind != extract::EntityKind::Person || name_words(e.name).size() != 1) continue;
    auto page = full_names.only_page_for(name_words(e.name).front());
    if (!page) continue;
    logging::debug(kEncodeTarget, "entity_extract: one-word name resolved to the person named in full",
                   {{"meeting_id", meeting_id}, {"name", e.name}, {"engram", *page}});
    resolved.insert(e.name);
    auto& list = aliases_of[*page];
    if (std::find(list.begin(), list.end(), e.name) == list.end()) list.push_back(e.name);
  }
  std::size_t stubs = 0;
  for (const auto& e : ents->entities) {
    if (e.kind == extract::EntityKind::Person && resolved.contains(e.name)) continue;
    const std::string_view folder = e.kind == extract::EntityKind::Person ? "person" : "topic";
    const std::string rel = fmt::format("{}/{}.md", folder, e.slug);
    if (!check_page_path(rel)) {
      logging::warn(kEncodeTarget, "entity_extract: stub path refused", {{"meeting_id", meeting_id}, {"path", rel}});
      continue;
    }
    if (e.kind == extract::EntityKind::Person && consolidation::is_denied_slug_consolidation(e.slug)) {
      logging::debug(kEncodeTarget, "entity_extract: skipped generic-label person stub", {{"meeting_id", meeting_id}, {"slug", e.slug}});
      continue;
    }
    const fsys::path page = root / rel;
    // A page of more than 100 bytes is someone's page and stays, also when it does not read as
    // text: a stub must never replace what it cannot read.
    std::error_code size_ec;
    const auto size = fsys::file_size(page, size_ec);
    if (!size_ec && size > 100) {
      logging::debug(kEncodeTarget, "entity_extract: dossier exists, skip", {{"meeting_id", meeting_id}, {"entity", rel}});
      continue;
    }
    if (!budget.take(e.kind == extract::EntityKind::Person ? EngramKind::Person : EngramKind::Topic)) continue;
    std::error_code ec;
    fsys::create_directories(root / folder, ec);
    journal.note(rel);
    const std::string stub = e.kind == extract::EntityKind::Person
                                 ? person_stub(e, meeting_id, date, title, aliases_of[rel])
                                 : topic_stub(e, meeting_id, date, title);
    if (auto w = storage::atomic_write(page, stub); !w) {
      logging::warn(kEncodeTarget, "entity_extract: failed to write stub dossier",
                    {{"meeting_id", meeting_id}, {"entity", rel}, {"error", w.error()}});
      result.warnings.push_back(fmt::format("entity_extract: failed to write stub for '{}': {}", rel, w.error()));
      continue;
    }
    ++stubs;
    result.files_written.push_back(rel);
  }
  if (stubs == 0) {
    journal.committed();  // only stubs that failed to write, each already gone
    return;
  }
  std::lock_guard git_lock(git::GIT_MUTEX);
  auto repo = git::init_if_absent(root);
  if (!repo) {
    // Uncommitted stubs would be taken by whatever commits next, so they go.
    journal.roll_back();
    logging::warn(kEncodeTarget, "entity_extract: git commit failed (stubs removed)",
                  {{"meeting_id", meeting_id}, {"error", repo.error()}});
    result.warnings.push_back(fmt::format("entity_extract: git commit failed: {}", repo.error()));
    return;
  }
  recover_stopped_encodes(root);
  auto c = git::commit_with_message(
      *repo, fmt::format("entity_extract: {} ({} {})\n\nstaged: {} entity stub(s)", meeting_id, date, title, stubs));
  if (c) {
    journal.committed();
    logging::info(kEncodeTarget, "entity_extract: committed entity stubs", {{"meeting_id", meeting_id}, {"n_entities", stubs}});
  } else {
    journal.roll_back();
    logging::warn(kEncodeTarget, "entity_extract: git commit failed (stubs removed)",
                  {{"meeting_id", meeting_id}, {"error", c.error()}});
    result.warnings.push_back(fmt::format("entity_extract: git commit failed: {}", c.error()));
  }
}

}  // namespace

// The meeting pages (relative to the root) that carry this meeting's id, whatever their names.
std::expected<std::vector<std::string>, std::string> pages_of_meeting(const fsys::path& root, const std::string& meeting_id) {
  std::vector<std::string> out;
  const fsys::path dir = root / "meeting";
  std::error_code ec;
  if (!fsys::is_directory(dir, ec)) return out;
  auto entries = fsutil::read_dir(dir);
  if (!entries) return std::unexpected(fmt::format("force_reencode: read meeting dir: {}", entries.error()));
  const std::string marker = meeting_id_line(meeting_id);
  for (const auto& path : *entries) {
    if (path.extension() != ".md") continue;
    auto text = fsutil::read_page_text(root, path);
    // Whole-line match: "m1" must not take the pages of "m10".
    if (text && text->find("\n" + marker + "\n") != std::string::npos) out.push_back("meeting/" + path.filename().string());
  }
  return out;
}

std::string meta_hash(std::string_view meta_bytes, std::string_view summary_bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char zero = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx.get(), meta_bytes.data(), meta_bytes.size());
  EVP_DigestUpdate(ctx.get(), &zero, 1);
  EVP_DigestUpdate(ctx.get(), summary_bytes.data(), summary_bytes.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<EncodeResult, std::string> HippocampusFs::encode_meeting_impl(std::string_view id_view, bool force) const {
  const std::string meeting_id(id_view);
  auto checked_root = storage::checked_memory_root();
  if (!checked_root) return std::unexpected(checked_root.error());
  const fsys::path root = *checked_root;

  auto folder = meeting_dir_for(meeting_id);
  if (!folder) return std::unexpected(log_encode_failure(root, meeting_id, folder.error()));
  auto meta_bytes = ::fs::read_file(*folder / "meta.md");
  if (!meta_bytes)
    return std::unexpected(log_encode_failure(
        root, meeting_id, fmt::format("encode_meeting: read meta.md for {}: {}", meeting_id, meta_bytes.error())));
  const std::string summary_bytes = ::fs::read_file(*folder / "summary.md").value_or(std::string());
  const std::string hash = meta_hash(*meta_bytes, summary_bytes);

  auto split = storage::parse_frontmatter_and_body(::text::lossy_utf8(*meta_bytes));
  if (!split) return std::unexpected(log_encode_failure(root, meeting_id, split.error()));
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::unexpected(log_encode_failure(root, meeting_id, fmt::format("meta.md yaml: {}", fm.error())));

  const std::string* title_p = string_member(*fm, "title");
  const std::string* date_p = string_member(*fm, "date");
  const std::string title = title_p ? *title_p : "Untitled";
  const std::string date = date_p ? *date_p : "0000-00-00";
  std::uint64_t duration = 0;
  if (const json::Value* d = fm->find("duration_seconds")) {
    if (d->kind() == json::Kind::UInt) duration = d->as_uint();
  }
  const std::string file_name = engram_filename_for_meeting(date, title);
  const fsys::path page_path = root / "meeting" / file_name;
  const std::string page_rel = "meeting/" + file_name;

  if (!force) {
    if (auto existing = fsutil::read_page_text(root, page_path);
        existing && existing->find(meta_hash_line(hash)) != std::string::npos) {
      logging::debug(kEncodeTarget, "encode_meeting: no-op (§14.7)", {{"meeting_id", meeting_id}, {"meta_hash", hash}});
      EncodeResult r;
      r.meeting_id = meeting_id;
      r.was_no_op = true;
      return r;
    }
  }

  std::string transcript;
  if (auto t = ::fs::read_file(*folder / "transcript.md"); !t) {
    logging::warn(kEncodeTarget, "encode_meeting: transcript.md missing", {{"meeting_id", meeting_id}, {"error", t.error()}});
  } else if (!::text::valid_utf8(*t)) {
    logging::warn(kEncodeTarget, "encode_meeting: transcript.md missing",
                  {{"meeting_id", meeting_id}, {"error", "stream did not contain valid UTF-8"}});
  } else {
    transcript = std::move(*t);
  }
  // A transcript with nothing spoken in it (a silent recording's heading alone) is as empty as
  // a missing one: there is nothing to make pages of.
  if (!::text::trim(transcript).empty() && raptor::sentence_chunk(transcript, meeting_id, 0).empty()) transcript.clear();

  extract::MeetingMeta meeting{meeting_id, title, date, duration, speakers_of(*fm), clusters_of(*fm),
                               summary_text(summary_bytes)};
  std::map<std::string, std::string> existing;
  auto read_existing = [&](const std::string& rel) {
    // Keys come from meta.md: only store page paths are read.
    std::string text;
    if (check_page_path(rel))
      if (auto t = fsutil::read_page_text(root, root / rel)) text = std::move(*t);
    existing[rel] = std::move(text);
  };
  for (const auto& s : meeting.speakers) read_existing("person/" + s.slug + ".md");
  for (const auto& c : meeting.clusters) read_existing("topic/" + c.id + ".md");

  auto client = extract::SubprocessLlmClient::create();
  if (!client) {
    const std::string err = client.error().display();
    (void)append_log_line(root, log_entry(meeting_id, "FAIL", "SubprocessLlmClient: " + err));
    logging::error(kEncodeTarget, "encode_meeting: LLM client init failed", {{"meeting_id", meeting_id}, {"error", err}});
    return std::unexpected(fmt::format("encode_meeting: LLM client init failed: {}", err));
  }
  auto updates = extract::extract_engram_updates(transcript, meeting, existing, *client);
  if (!updates) {
    if (updates.error().kind == extract::ExtractError::Kind::EmptyTranscript) {
      (void)append_log_line(root, log_entry(meeting_id, "FAIL", "EmptyTranscript — transcript.md not ready"));
      logging::warn(kEncodeTarget, "encode_meeting: transcript empty; will retry on next pipeline-complete",
                    {{"meeting_id", meeting_id}});
      return std::unexpected(
          fmt::format("encode_meeting {}: transcript empty — retry on next pipeline-complete", meeting_id));
    }
    const std::string err = updates.error().display();
    (void)append_log_line(root, log_entry(meeting_id, "FAIL", "extract_engram_updates: " + err));
    logging::error(kEncodeTarget, "encode_meeting: extraction failed; no commit made", {{"meeting_id", meeting_id}, {"error", err}});
    return std::unexpected(fmt::format("encode_meeting: extraction failed for {}: {}", meeting_id, err));
  }

  EncodeResult result;
  result.meeting_id = meeting_id;
  result.llm_tokens = updates->total_tokens;
  std::vector<std::string> date_warnings;
  {
    std::unique_lock encode_lock(ENCODE_MUTEX);
    // Every page is noted before it is written: an encoding stopped part-way is taken back.
    EncodeJournal journal(root);
    NewPageBudget budget = new_page_budget();

    const std::string* excerpt = string_member(updates->meeting_engram.frontmatter, "summary_excerpt");
    const std::string page = meeting_page(meeting_id, title, date, duration, meeting.speakers, meeting.clusters,
                                          excerpt ? *excerpt : std::string(), hash,
                                          strip_frontmatter(updates->meeting_engram.body));
    std::error_code ec;
    if (force) {
      // A forced encoding replaces the meeting's pages; noted first, so a failure from here on
      // puts them back as they were.
      auto old_pages = pages_of_meeting(root, meeting_id);
      if (!old_pages) return std::unexpected(old_pages.error());
      for (const auto& rel : *old_pages) {
        if (rel == page_rel) continue;  // written over below
        journal.note(rel);
        std::error_code rm;
        bool removed = false;
        {
          const git::TreeWrite removing;
          removed = fsys::remove(root / rel, rm);
        }
        if (removed)
          logging::warn(kEncodeTarget, "force_reencode_meeting: deleted existing engram", {{"path", (root / rel).string()}});
        else
          logging::warn(kEncodeTarget, "force_reencode_meeting: failed to delete engram",
                        {{"path", (root / rel).string()}, {"error", rm ? rm.message() : std::string("not found")}});
      }
    }
    fsys::create_directories(root / "meeting", ec);
    if (ec) return std::unexpected(fmt::format("encode_meeting: create meeting dir: {}", ec.message()));
    journal.note(page_rel);
    if (auto w = storage::atomic_write(page_path, page); !w)
      return std::unexpected(fmt::format("encode_meeting: write meeting engram: {}", w.error()));
    result.files_written.push_back(page_rel);

    fsys::create_directories(root / "person", ec);
    if (ec) return std::unexpected(fmt::format("encode_meeting: create person dir: {}", ec.message()));

    std::optional<sqlite::Db> db;
    {
      std::error_code ignored;
      fsys::create_directories(storage::app_support_dir(), ignored);
      if (auto opened = storage::open_brain_db(storage::brain_db_path())) {
        db = std::move(*opened);
        apply_brain_db_schema(*db);
      }
    }
    sqlite::Db* dbp = db ? &*db : nullptr;
    const PageDefaults defaults{meeting_id, date, &meeting.speakers, &meeting.clusters};
    if (auto r = apply_updates(root, updates->person_updates,
                               {"person", EngramKind::Person, "write person",
                                "encode_meeting: emitted proposals for existing engram", true},
                               meeting_id, title, date, transcript, dbp, defaults, result.files_written, date_warnings, budget,
                               journal);
        !r)
      return std::unexpected(r.error());
    fsys::create_directories(root / "topic", ec);
    if (ec) return std::unexpected(fmt::format("encode_meeting: create topic dir: {}", ec.message()));
    if (auto r = apply_updates(root, updates->topic_updates,
                               {"topic", EngramKind::Topic, "write topic",
                                "encode_meeting: emitted proposals for existing topic engram", false},
                               meeting_id, title, date, transcript, dbp, defaults, result.files_written, date_warnings, budget,
                               journal);
        !r)
      return std::unexpected(r.error());
    db.reset();

    if (auto index = build_index_md(root)) {
      journal.note("index.md");
      (void)storage::atomic_write(root / "index.md", *index);
    }

    {
      std::lock_guard git_lock(git::GIT_MUTEX);
      auto repo = git::init_if_absent(root);
      if (!repo) return std::unexpected(repo.error());
      const std::string message =
          fmt::format("encode: {} ({} {})\n\ntouched: {} person, {} topic, 1 meeting\nwarnings: {}", meeting_id, date,
                      title, updates->person_updates.size(), updates->topic_updates.size(), updates->warnings.size());
      recover_stopped_encodes(root);  // what an encoding stopped part-way left is not ours to commit
      // The PASS entry goes into the commit it reports, so the work tree is clean after it; a
      // commit that fails takes the entry back (and only it: earlier lines stay).
      std::string joined;
      for (const auto& f : result.files_written) joined += (joined.empty() ? "" : " ") + f;
      std::error_code size_ec;
      const auto log_size = fsys::file_size(root / "log.md", size_ec);
      if (auto a = append_log_line(root, log_entry(meeting_id, "PASS", joined)); !a)
        logging::warn(kEncodeTarget, "encode_meeting: PASS line not appended to log.md", {{"meeting_id", meeting_id}, {"error", a.error()}});
      auto commit = git::commit_with_message(*repo, message);
      if (!commit) {
        // Only what this encoding wrote goes back to HEAD (new pages go); other writers' files stay.
        journal.roll_back();
        if (!size_ec) fsys::resize_file(root / "log.md", log_size, size_ec);
        (void)append_log_line(root, log_entry(meeting_id, "FAIL", "git commit error: " + commit.error()));
        return std::unexpected(fmt::format("encode_meeting git commit failed: {}", commit.error()));
      }
      result.commit_oid = *commit;
      journal.committed();
    }

    result.warnings = updates->warnings;
    result.warnings.insert(result.warnings.end(), date_warnings.begin(), date_warnings.end());
    if (::storage::user_config::load().entity_extraction && !transcript.empty())
      write_entity_stubs(root, *client, transcript, meeting_id, title, date, meeting.speakers, result, budget, journal);
    if (budget.person_dropped + budget.topic_dropped > 0) {
      logging::warn(kEncodeTarget, "encode_meeting: new pages past the meeting's limit dropped",
                    {{"meeting_id", meeting_id}, {"person_dropped", budget.person_dropped},
                     {"topic_dropped", budget.topic_dropped}, {"person_limit", budget.person_limit},
                     {"topic_limit", budget.topic_limit}});
      result.warnings.push_back(fmt::format(
          "encode_meeting: {} new person and {} new topic page(s) past the limits of {} and {} were not written",
          budget.person_dropped, budget.topic_dropped, budget.person_limit, budget.topic_limit));
    }
  }

  if (auto ix = index_meeting_in_brain_db(meeting_id, transcript, static_cast<double>(duration)); !ix) {
    logging::warn(kEncodeTarget, "encode_meeting: brain.db indexing failed (recoverable — run rebuild_brain_db)",
                  {{"meeting_id", meeting_id}, {"error", ix.error()}});
    (void)append_log_line(root, log_entry(meeting_id, "WARN_BRAINDB", ix.error()));
  }
  return result;
}

std::shared_ptr<std::mutex> HippocampusHandle::lock_for(const std::string& meeting_id) {
  std::lock_guard lock(map_mu_);
  auto& slot = locks_[meeting_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

runtime::WorkerPool& HippocampusHandle::tasks() const { return tasks_ ? *tasks_ : runtime::async_pool(); }

std::expected<EncodeResult, std::string> encode_with_lock(HippocampusHandle& handle, const std::string& meeting_id,
                                                          bool force) {
  // The app's way out waits for running work: an encode cut off by the exit would meet the
  // digests and the database already torn down under it, whoever asked for it.
  const runtime::WorkGuard work_of_encode(fmt::format("the encode of meeting {}", meeting_id));
  auto mu = handle.lock_for(meeting_id);
  std::lock_guard lock(*mu);
  std::expected<EncodeResult, std::string> r = std::unexpected(std::string());
  try {
    auto future = runtime::blocking_pool().submit(
        [&handle, meeting_id, force] { return handle.store().encode_meeting_impl(meeting_id, force); });
    r = future.get();
  } catch (const std::exception& e) {
    r = std::unexpected(fmt::format("encode_with_lock: join error: {}", e.what()));
  }
  if (r && !r->was_no_op) {
    auto work = std::make_shared<runtime::WorkGuard>(fmt::format("the person dossiers of meeting {}", meeting_id));
    handle.tasks().spawn([id = meeting_id, commit = r->commit_oid, work] { run_dossier_projection_for_meeting(id, commit); });
  }
  return r;
}

std::expected<EncodeResult, std::string> force_reencode_meeting(HippocampusHandle& handle, const std::string& meeting_id) {
  logging::warn(kEncodeTarget, "force_reencode_meeting: destructive re-encode bypassing idempotency check",
                {{"meeting_id", meeting_id}});
  if (auto ok = ::storage::meetings::check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  if (auto root = storage::checked_memory_root(); !root) return std::unexpected(root.error());
  // The meeting's pages are replaced inside the encoding, once the new ones are ready: an
  // encoding that fails leaves them as they were committed.
  return encode_with_lock(handle, meeting_id, true);
}

}  // namespace memory::hippocampus
