// The pages one encoding writes (encode_pages.h).
#include "memory/encode_pages.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "log/log.h"
#include "memory/consolidation.h"
#include "memory/engram_text.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/git.h"
#include "memory/merge.h"
#include "memory/names.h"
#include "memory/storage.h"
#include "text/text.h"
#include "yaml/quote.h"

namespace memory::hippocampus::encode_pages {

namespace fsys = std::filesystem;

std::string meta_hash_line(std::string_view hash) { return fmt::format("meta_hash: \"{}\"", hash); }
std::string meeting_id_line(std::string_view id) { return "meeting_id: " + yaml::double_quoted(id); }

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

// The one-word person names of the meeting that can only mean one person named in full (in this
// meeting, or on a page already): each is that person, and one of their aliases when their stub
// is written now.
struct OneWordNames {
  std::set<std::string> resolved;
  std::map<std::string, std::vector<std::string>> aliases_of;
};

OneWordNames one_word_names(const std::vector<extract::ExtractedEntity>& entities, const FullNames& full_names,
                            std::string_view meeting_id) {
  OneWordNames out;
  for (const auto& e : entities) {
    if (e.kind != extract::EntityKind::Person || name_words(e.name).size() != 1) continue;
    auto page = full_names.only_page_for(name_words(e.name).front());
    if (!page) continue;
    logging::debug(kEncodeTarget, "entity_extract: one-word name resolved to the person named in full",
                   {{"meeting_id", meeting_id}, {"name", e.name}, {"engram", *page}});
    out.resolved.insert(e.name);
    auto& list = out.aliases_of[*page];
    if (std::find(list.begin(), list.end(), e.name) == list.end()) list.push_back(e.name);
  }
  return out;
}

// The one-word names of person pages that sound like the first name of exactly one named speaker
// ("Preya" while Priya Shah was "Speaker 2"), and that the engine does not name on its own, in
// the order the folder lists them.
std::vector<std::string> misheard_first_names(const fsys::path& root, const std::vector<extract::ExtractedEntity>& entities,
                                              const std::vector<types::SpeakerMeta>& speakers) {
  std::vector<std::string> misheard;
  if (auto entries = fsutil::read_dir(root / "person"))
    for (const auto& path : *entries) {
      if (path.extension() != ".md") continue;
      auto text = fsutil::read_page_text(root, path);
      auto fm = text ? stored_frontmatter(*text) : std::nullopt;
      const std::string* name = fm ? string_member(*fm, "name") : nullptr;
      if (!name || name_words(*name).size() != 1) continue;
      if (std::any_of(entities.begin(), entities.end(), [&](const auto& e) {
            return e.kind == extract::EntityKind::Person && unicode_lower(e.name) == unicode_lower(*name);
          }))
        continue;
      std::size_t alike = 0;
      for (const auto& sp : speakers)
        if (const auto w = name_words(sp.name); w.size() >= 2 && unicode_lower(w.front()) != unicode_lower(*name) &&
                                                 text::sounds_alike(w.front(), *name))
          ++alike;
      if (alike == 1) misheard.push_back(*name);
    }
  return misheard;
}

// A first name an earlier encode of this meeting gave a stub of its own, before its speakers
// were named ("Marco" while Marco Diaz was still "Speaker 2"), is that person now: the stub,
// exactly as that encode wrote it, goes (git keeps it), and the person's page holds the meeting.
// So is a misheard first name's. Answers the stubs removed (path, text), index.md written anew.
std::vector<std::pair<std::string, std::string>> fold_first_name_stubs(
    const fsys::path& root, const std::vector<extract::ExtractedEntity>& entities,
    const std::vector<types::SpeakerMeta>& speakers, const FullNames& full_names, std::string_view meeting_id,
    std::string_view title, std::string_view date) {
  std::vector<std::pair<std::string, std::string>> folded;  // path, text
  std::vector<std::string> first_names;  // said alone and resolved, or the first word of a full name
  for (const auto& e : entities)
    if (e.kind == extract::EntityKind::Person) first_names.push_back(name_words(e.name).empty() ? e.name : name_words(e.name).front());
  for (const auto& sp : speakers)
    if (name_words(sp.name).size() >= 2) first_names.push_back(name_words(sp.name).front());
  const std::vector<std::string> misheard_list = misheard_first_names(root, entities, speakers);
  const std::set<std::string> misheard(misheard_list.begin(), misheard_list.end());
  first_names.insert(first_names.end(), misheard_list.begin(), misheard_list.end());
  for (const auto& first : first_names) {
    if (!misheard.contains(first) && !full_names.only_page_for(first)) continue;
    const extract::ExtractedEntity e{first, extract::EntityKind::Person, extract::entity_slug(first), {}};
    const std::string rel = fmt::format("person/{}.md", e.slug);
    if (!check_page_path(rel) || std::any_of(folded.begin(), folded.end(), [&](const auto& f) { return f.first == rel; }))
      continue;
    auto text = fsutil::read_page_text(root, root / rel);
    if (!text || *text != person_stub(e, meeting_id, date, title, {})) continue;
    std::error_code ec;
    {
      const git::TreeWrite removing;
      fsys::remove(root / rel, ec);
    }
    if (ec) continue;
    logging::info(kEncodeTarget, "entity_extract: first-name stub folded into the person named in full",
                  {{"meeting_id", meeting_id}, {"stub", rel}});
    folded.emplace_back(rel, std::move(*text));
  }
  if (!folded.empty())
    if (auto index = build_index_md(root)) (void)storage::atomic_write(root / "index.md", *index);
  return folded;
}

// The stubs of the entities no page stands for yet, within the meeting's new-page limit; a page
// of someone's own is never replaced. Answers how many were written.
std::size_t write_stub_pages(const fsys::path& root, const std::vector<extract::ExtractedEntity>& entities,
                             OneWordNames& names, std::string_view meeting_id, std::string_view title,
                             std::string_view date, EncodeResult& result, NewPageBudget& budget, EncodeJournal& journal) {
  std::size_t stubs = 0;
  for (const auto& e : entities) {
    if (e.kind == extract::EntityKind::Person && names.resolved.contains(e.name)) continue;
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
                                 ? person_stub(e, meeting_id, date, title, names.aliases_of[rel])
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
  return stubs;
}

// The commit of the stubs written and the first-name stubs folded; when it cannot be made, the
// stubs go and the folded stubs come back, so nothing uncommitted is left for the next commit.
void commit_stubs(const fsys::path& root, std::size_t stubs, const std::vector<std::pair<std::string, std::string>>& folded,
                  std::string_view meeting_id, std::string_view title, std::string_view date, EncodeResult& result,
                  EncodeJournal& journal) {
  // A folded stub is put back when its removal cannot be committed.
  auto restore_folded = [&] {
    for (const auto& [rel, text] : folded) (void)storage::atomic_write(root / rel, text);
    if (!folded.empty())
      if (auto index = build_index_md(root)) (void)storage::atomic_write(root / "index.md", *index);
  };
  if (stubs == 0 && folded.empty()) {
    journal.committed();  // only stubs that failed to write, each already gone
    return;
  }
  std::lock_guard git_lock(git::GIT_MUTEX);
  auto repo = git::init_if_absent(root);
  if (!repo) {
    // Uncommitted stubs would be taken by whatever commits next, so they go.
    journal.roll_back();
    restore_folded();
    logging::warn(kEncodeTarget, "entity_extract: git commit failed (stubs removed)",
                  {{"meeting_id", meeting_id}, {"error", repo.error()}});
    result.warnings.push_back(fmt::format("entity_extract: git commit failed: {}", repo.error()));
    return;
  }
  recover_stopped_encodes(root);
  std::string message = fmt::format("entity_extract: {} ({} {})\n\nstaged: {} entity stub(s)", meeting_id, date, title, stubs);
  if (!folded.empty()) message += fmt::format("\nfolded: {} first-name stub(s) into the person named in full", folded.size());
  auto c = git::commit_with_message(*repo, message);
  if (c) {
    journal.committed();
    logging::info(kEncodeTarget, "entity_extract: committed entity stubs", {{"meeting_id", meeting_id}, {"n_entities", stubs}});
  } else {
    journal.roll_back();
    restore_folded();
    logging::warn(kEncodeTarget, "entity_extract: git commit failed (stubs removed)",
                  {{"meeting_id", meeting_id}, {"error", c.error()}});
    result.warnings.push_back(fmt::format("entity_extract: git commit failed: {}", c.error()));
  }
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
  // One person, one page.
  const FullNames full_names = full_names_of(root, speakers, ents->entities);
  OneWordNames names = one_word_names(ents->entities, full_names, meeting_id);
  const auto folded = fold_first_name_stubs(root, ents->entities, speakers, full_names, meeting_id, title, date);
  const std::size_t stubs = write_stub_pages(root, ents->entities, names, meeting_id, title, date, result, budget, journal);
  commit_stubs(root, stubs, folded, meeting_id, title, date, result, journal);
}

}  // namespace memory::hippocampus::encode_pages
