#include "memory/recall.h"
#include "memory/recall_internal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/frontmatter.h"
#include "memory/index_words.h"
#include "memory/fsutil.h"
#include "memory/names.h"
#include "memory/readers.h"
#include "memory/sentence_index.h"
#include "memory/recall_pages.h"
#include "memory/storage.h"
#include "sqlite/sqlite.h"
#include "text/named_days.h"
#include "text/text.h"

namespace memory::recall {
namespace {

constexpr std::size_t kMaxCandidates = 50;
constexpr std::size_t kRanked = 5;
constexpr std::size_t kMaxHits = 10;
constexpr std::size_t kWorkingMemoryBytes = 16000;

void add_unique(std::vector<std::string>& ids, const std::string& id) {
  if (ids.size() < kMaxCandidates && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

using text::first_chars;

// The working memory's pages the old way, every page of the three folders read: where brain.db
// is missing or its page table cannot be used.
struct WalkedPage {
  std::int64_t day;
  std::string whole;
};
std::vector<WalkedPage> walk_recent_pages(const std::filesystem::path& root, std::optional<std::int64_t> anchor_day) {
  std::vector<WalkedPage> out;
  for (const char* folder : recall_pages::kFolders) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root / folder, ec)) continue;
    auto listing = fsutil::read_dir(root / folder);
    if (!listing) continue;
    for (const auto& file : *listing) {
      if (file.extension() != ".md") continue;
      auto f = recall_pages::read_page(root, file);
      if (!f.usable) continue;
      const std::optional<std::string>& date = f.last_seen ? f.last_seen : f.date;
      const std::int64_t day = date ? parse_ymd(*date).value_or(0) : 0;
      if (anchor_day && *anchor_day - day > 14) continue;
      out.push_back(WalkedPage{day, std::move(f.whole)});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const WalkedPage& a, const WalkedPage& b) { return a.day > b.day; });
  return out;
}

// The working memory's page blocks from brain.db's page table: none when it cannot be used.
std::optional<std::vector<std::string>> recent_page_blocks(const std::filesystem::path& root,
                                                           std::optional<std::int64_t> anchor_day, std::size_t total) {
  const std::filesystem::path path = storage::app_support_dir() / "brain.db";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;  // the memory's reads never create it
  auto db = storage::open_brain_db(path);
  if (!db || !hippocampus::enable_wal(*db) || !recall_pages::sync(*db, root)) return std::nullopt;
  std::optional<std::int64_t> min_day;
  if (anchor_day) min_day = *anchor_day < INT64_MIN + 14 ? INT64_MIN : *anchor_day - 14;  // anchor − day ≤ 14
  auto pages = recall_pages::recent_pages(*db, root, min_day, total, kWorkingMemoryBytes);
  if (!pages) return std::nullopt;
  std::vector<std::string> blocks;
  for (const auto& p : *pages)
    if (auto text = fsutil::read_page_text(root, p.file)) blocks.push_back(std::move(*text));
  return blocks;
}

}  // namespace

// ---- ranking ----

namespace {

std::vector<std::string> fts_meeting_ids(sqlite::Db& db, std::string_view query) {
  std::vector<std::string> out;
  auto hits = raptor::fts5_search(db, query);
  if (!hits) return out;
  for (const auto& h : *hits) out.push_back(h.meeting_id);
  return out;
}

// The meeting ids of the question's keyword hits, searched once however many stages ask: the
// coarse filter and the ranking search the same question on the same connection.
class QuestionKeywordHits {
 public:
  QuestionKeywordHits(sqlite::Db& db, std::string_view question) : db_(db), question_(question) {}
  const std::vector<std::string>& ids() {
    if (!ids_) ids_ = fts_meeting_ids(db_, question_);
    return *ids_;
  }

 private:
  sqlite::Db& db_;
  std::string_view question_;
  std::optional<std::vector<std::string>> ids_;
};

// Of the candidates, those with a sentence whose lower-cased text is LIKE `like` or whose speaker
// is `speaker` (lower-cased): what someone says never holds their own name, so a sentence they
// speak names them as much as one that says their name. One query per 500 candidates (the
// statement holds only placeholders); candidates of a query that fails count as not mentioning it.
std::unordered_set<std::string> meetings_mentioning(sqlite::Db& db, const std::vector<std::string>& candidates,
                                                    const std::string& like, const std::string& speaker,
                                                    const std::string& joined_like) {
  std::unordered_set<std::string> out;
  for (std::size_t from = 0; from < candidates.size(); from += sqlite::IN_LIST_BATCH) {
    const auto batch = std::span(candidates).subspan(from, std::min(sqlite::IN_LIST_BATCH, candidates.size() - from));
    // `joined_like` (empty: none) finds the name written whole or split, the blanks and hyphens
    // between its words taken out of the sentence.
    auto st = db.prepare(
        "SELECT DISTINCT meeting_id FROM sentence_index WHERE (LOWER(text) LIKE ?1 ESCAPE '\\' OR LOWER(speaker_id) = ?2 OR "
        "(?3 <> '' AND REPLACE(REPLACE(LOWER(text), ' ', ''), '-', '') LIKE ?3 ESCAPE '\\')) AND meeting_id IN (" +
        sqlite::numbered_placeholders(4, batch.size()) + ")");
    if (!st || !st->bind(1, like) || !st->bind(2, speaker) || !st->bind(3, joined_like) || !st->bind_each(4, batch))
      continue;
    std::vector<std::string> found;
    bool failed = false;
    for (;;) {
      auto row = st->step();
      if (!row) {
        failed = true;
        break;
      }
      if (!*row) break;
      if (auto m = st->text(0)) found.push_back(std::move(*m));
    }
    if (!failed) out.insert(found.begin(), found.end());
  }
  return out;
}

std::vector<std::string> coarse_filter_with(const Pivot& pivot, QuestionKeywordHits& question_hits, sqlite::Db& db,
                                            const std::filesystem::path& root);
std::vector<std::string> manifest_ranking_with(const std::vector<std::string>& candidates, const Pivot& pivot,
                                               QuestionKeywordHits& question_hits, sqlite::Db& db,
                                               const std::filesystem::path& root, std::string_view anchor);

}  // namespace

std::vector<std::string> coarse_filter(const Pivot& pivot, std::string_view question, sqlite::Db& db,
                                       const std::filesystem::path& root) {
  QuestionKeywordHits hits(db, question);
  return coarse_filter_with(pivot, hits, db, root);
}

std::vector<std::string> manifest_ranking(const std::vector<std::string>& candidates, const Pivot& pivot,
                                          std::string_view question, sqlite::Db& db, const std::filesystem::path& root,
                                          std::string_view anchor) {
  QuestionKeywordHits hits(db, question);
  return manifest_ranking_with(candidates, pivot, hits, db, root, anchor);
}

namespace {

std::vector<std::string> coarse_filter_with(const Pivot& pivot, QuestionKeywordHits& question_hits, sqlite::Db& db,
                                            const std::filesystem::path& root) {
  std::vector<std::string> ids;
  if (pivot.kind == PivotKind::Name && pivot.name) {
    // The page path comes from brain.db: it is read only when it is a page path of the store.
    const bool page_ok = pivot.engram_path && hippocampus::check_page_path(*pivot.engram_path).has_value();
    if (page_ok) {
      const auto page = recall_pages::read_page(root, root / *pivot.engram_path);
      if (page.usable && page.has_sources)
        for (const auto& m : page.sources) add_unique(ids, m);
    }
    for (const auto& m : fts_meeting_ids(db, *pivot.name)) add_unique(ids, m);
    // "North Wind" is also said "Northwind", one word to the full-text index.
    if (const std::string joined = joined_name(*pivot.name); joined != lower(*pivot.name) && text::code_points(joined).size() >= 5)
      for (const auto& m : fts_meeting_ids(db, joined)) add_unique(ids, m);
    if (pivot.engram_path && ids.size() < kMaxCandidates) {
      std::string_view slug = *pivot.engram_path;
      if (slug.starts_with("person/"))
        slug.remove_prefix(7);
      else if (slug.starts_with("topic/"))
        slug.remove_prefix(6);
      if (slug.ends_with(".md")) slug.remove_suffix(3);
      // The meetings whose sentences name the entity, and those in which it speaks: a person's
      // own turns never say their name. A sentence keeps the canonical names it names (a JSON
      // list), so the name is looked for as one of its items beside the page's slug.
      json::Writer quoted;
      quoted.string(*pivot.name);
      if (auto st = db.prepare(
              "SELECT DISTINCT meeting_id FROM sentence_index WHERE entity_refs LIKE ?1 ESCAPE '\\' OR "
              "instr(entity_refs, ?3) > 0 OR LOWER(speaker_id) = ?2");
          st && st->bind_all(sqlite::like_containing(slug), lower(*pivot.name), quoted.take()))
        while (true) {
          auto row = st->step();
          if (!row || !*row) break;
          if (auto m = st->text(0)) add_unique(ids, *m);
        }
    }
    if (!ids.empty()) return ids;
  }
  for (const auto& m : question_hits.ids()) add_unique(ids, m);
  if (auto st = db.prepare("SELECT DISTINCT meeting_id FROM sentence_index"))
    while (ids.size() < kMaxCandidates) {
      auto row = st->step();
      if (!row || !*row) break;
      if (auto m = st->text(0)) add_unique(ids, *m);
    }
  return ids;
}

std::vector<std::string> manifest_ranking_with(const std::vector<std::string>& candidates, const Pivot& pivot,
                                               QuestionKeywordHits& question_hits, sqlite::Db& db,
                                               const std::filesystem::path& root, std::string_view anchor) {
  if (candidates.empty()) return {};
  std::unordered_map<std::string, std::size_t> keyword;
  std::size_t most = 0;
  for (const auto& m : question_hits.ids()) most = std::max(most, ++keyword[m]);
  if (most == 0) most = 1;

  // The candidates' dates and confirmations, from brain.db's page table; every meeting page read
  // when it cannot be used.
  recall_pages::MeetingFacts facts;
  std::expected<recall_pages::MeetingFacts, std::string> from_table = std::unexpected(std::string());
  if (auto synced = recall_pages::sync(db, root); synced) from_table = recall_pages::meeting_facts(db, candidates);
  if (from_table) {
    facts = std::move(*from_table);
  } else if (auto listing = fsutil::read_dir(root / "meeting")) {
    for (const auto& file : *listing) {
      if (file.extension() != ".md") continue;
      const auto f = recall_pages::read_page(root, file);
      if (!f.usable || !f.meeting_id) continue;
      if (f.date) facts.dates[*f.meeting_id] = *f.date;
      if (f.confirmed) facts.confirmed.insert(*f.meeting_id);
    }
  }
  const auto& dates = facts.dates;
  const auto& confirmed = facts.confirmed;
  const std::int64_t anchor_day = parse_ymd(anchor).value_or(0);
  const bool name_pivot = pivot.kind == PivotKind::Name && pivot.name;
  std::unordered_set<std::string> mentioned;
  if (name_pivot) {
    const std::string joined = joined_name(*pivot.name);
    // The name is the question's words or a name the meetings said: its "%" and "_" are letters.
    mentioned = meetings_mentioning(db, candidates, sqlite::like_containing(lower(*pivot.name)), lower(*pivot.name),
                                    text::code_points(joined).size() >= 5 ? sqlite::like_containing(joined) : std::string());
  }

  std::vector<std::pair<double, std::string>> scored;
  for (const auto& m : candidates) {
    double r = 0.3;
    if (auto it = dates.find(m); it != dates.end())
      if (auto day = parse_ymd(it->second))
        r = std::exp(-static_cast<double>(std::max<std::int64_t>(anchor_day - *day, 0)) / 30.0);
    const double k = static_cast<double>(keyword.count(m) ? keyword[m] : 0) / static_cast<double>(most);
    const double c = confirmed.count(m) ? 0.12 : 0.0;
    double score;
    if (name_pivot) {
      const double w = mentioned.count(m) ? 0.5 : 0.15;
      score = 0.3 * r + w + 0.2 * k + c;
    } else {
      score = 0.2 * r + 0.8 * k + c;
    }
    scored.emplace_back(score, m);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < scored.size() && i < kRanked; ++i) out.push_back(scored[i].second);
  return out;
}

// The meetings of the days a question names, and how many of their sentences lead the hits.
struct NamedDaysMeetings {
  std::vector<std::string> ids;
  std::size_t hits = 0;
};

// The meetings of the days a question names ("on December 8", "last week"), read against the
// anchor: the ranking weighs recency from the anchor, so a day named in the question with another
// anchor would not reach the synthesis on its own. One day: its latest meetings, at most five. A
// span of days: every day of it that holds a meeting, in date order, the first meeting of each
// day before any day's second, at most eight meetings, with a sentence of each day's first at least.
NamedDaysMeetings meetings_of_named_days(std::string_view question, std::string_view anchor,
                                         const std::filesystem::path& root, sqlite::Db& db) {
  const auto anchor_day = civil::ymd_days(anchor);
  const auto span = civil::named_days(question, anchor_day ? *anchor_day : *civil::ymd_days(civil::today_utc()));
  if (!span || !span->exists) return {};
  // The meeting pages' dates from brain.db's page table; every meeting page read when it cannot
  // be used.
  std::vector<std::pair<std::string, std::string>> dated;  // date, meeting id
  std::expected<std::vector<std::pair<std::string, std::string>>, std::string> from_table = std::unexpected(std::string());
  // A real date of the span reads, as text, between the span's first and last day: only those
  // pages are looked at (every page when the span is outside the four-digit years).
  std::optional<std::pair<std::string, std::string>> within;
  if (const auto a = civil::ymd_text(span->first), b = civil::ymd_text(span->last);
      a.size() == 10 && b.size() == 10 && a >= "1000" && b <= "9999-12-31")
    within = std::pair{a, b};
  if (auto synced = recall_pages::sync(db, root); synced) from_table = recall_pages::meeting_dates(db, within);
  if (from_table) {
    dated = std::move(*from_table);
  } else if (auto listing = fsutil::read_dir(root / "meeting")) {
    for (const auto& file : *listing) {
      if (file.extension() != ".md") continue;
      auto f = recall_pages::read_page(root, file);
      if (f.usable && f.meeting_id && f.date) dated.emplace_back(std::move(*f.date), std::move(*f.meeting_id));
    }
  }
  std::vector<std::pair<std::string, std::string>> found;  // date, meeting id
  for (auto& [date, id] : dated)
    if (auto day = civil::ymd_days(date); day && *day >= span->first && *day <= span->last) found.emplace_back(std::move(date), std::move(id));
  constexpr std::size_t kDaysHits = kMaxHits - 4;
  NamedDaysMeetings out;
  if (span->first == span->last) {
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [date, id] : found)
      if (out.ids.size() < kRanked && std::find(out.ids.begin(), out.ids.end(), id) == out.ids.end()) out.ids.push_back(id);
    out.hits = kDaysHits;
    return out;
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  std::vector<std::vector<std::string>> days;  // each day's meetings, in date order
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i == 0 || found[i].first != found[i - 1].first) days.emplace_back();
    days.back().push_back(found[i].second);
  }
  constexpr std::size_t kSpanMeetings = kMaxHits - 2;
  for (std::size_t round = 0; out.ids.size() < kSpanMeetings; ++round) {
    bool any = false;
    for (const auto& day : days)
      if (round < day.size() && out.ids.size() < kSpanMeetings) {
        any = true;
        if (std::find(out.ids.begin(), out.ids.end(), day[round]) == out.ids.end()) out.ids.push_back(day[round]);
      }
    if (!any) break;
  }
  out.hits = std::max(kDaysHits, std::min(kSpanMeetings, days.size()));
  return out;
}

// The named days' sentences lead the hits, a meeting's in the order they were said and the
// meetings taken in turn, so that every one of them reaches the synthesis; then the ranked hits,
// which keep four places at least (two when a span's days need them): a date in a question may be
// what was said ("opens in March").
std::vector<QueryHit> with_named_days(std::vector<QueryHit> hits, const NamedDaysMeetings& named, sqlite::Db& db,
                                      std::span<const float> vec) {
  const std::vector<std::string>& days_meetings = named.ids;
  const std::size_t days_hits = std::min(named.hits, kMaxHits);
  if (days_meetings.empty()) return hits;
  std::vector<std::vector<raptor::RaptorCandidate>> per(days_meetings.size());
  for (std::size_t m = 0; m < days_meetings.size(); ++m)
    if (auto found = raptor::meeting_sentences(db, {days_meetings[m]}, vec)) per[m] = std::move(*found);
  std::vector<raptor::RaptorCandidate> turns;
  for (std::size_t i = 0; turns.size() < days_hits; ++i) {
    bool any = false;
    for (auto& list : per)
      if (i < list.size() && turns.size() < days_hits) {
        any = true;
        turns.push_back(list[i]);
      }
    if (!any) break;
  }
  std::vector<QueryHit> out = raptor::spoken_hits(turns, days_hits);
  for (auto& h : hits) {
    if (out.size() >= kMaxHits) break;
    if (std::none_of(out.begin(), out.end(), [&](const QueryHit& o) { return o.excerpt == h.excerpt && o.meeting_id == h.meeting_id; }))
      out.push_back(std::move(h));
  }
  return out;
}

// The words of the index that sound like a word of the question no sentence says, the recogniser
// having misheard it or the question mistyping it ("descents" for "desks"): for each of at most
// three such words of four letters or more, the nearest alike word of the index (`text::sounds_alike`).
// Nothing when the index's words cannot be listed.
std::vector<std::string> said_instead(sqlite::Db& db, std::string_view question) {
  std::vector<std::string> missing;
  {
    std::string cur;
    auto flush = [&] {
      const std::string w = lower(cur);
      cur.clear();
      static const std::unordered_set<std::string_view> asking = {"many", "much", "tell", "said", "happened"};
      if (w.size() < 4 || w.size() > 32 || asking.count(w) ||
          std::find(raptor::STOPWORDS.begin(), raptor::STOPWORDS.end(), w) != raptor::STOPWORDS.end() ||
          std::find(missing.begin(), missing.end(), w) != missing.end())
        return;
      missing.push_back(w);
    };
    for (char c : question) {
      if (std::isalpha(static_cast<unsigned char>(c))) cur += c;
      else flush();
    }
    flush();
  }
  if (missing.empty()) return {};
  auto found = memory::index_words::look_up(db, missing);
  if (!found) return {};
  std::vector<std::string> alike;
  for (std::size_t i = 0; i < missing.size(); ++i)
    if (!found->said[i]) alike.push_back(std::move(found->alike[i]));
  // Said somewhere, or too many unknown words to be a mishearing.
  if (alike.empty() || alike.size() > 3) return {};
  std::erase_if(alike, [](const std::string& w) { return w.empty(); });
  return alike;
}

// The sentences that say the words said instead of the question's lead the hits (at most four),
// then the ranked hits: the tree walks to sentences like the question, and a misheard word makes
// the sentence that answers unlike it.
std::vector<QueryHit> with_words_said_instead(std::vector<QueryHit> hits, const std::vector<std::string>& alike,
                                              sqlite::Db& db, std::vector<std::string>& ranked) {
  constexpr std::size_t kAlikeHits = 4;
  std::vector<raptor::RaptorCandidate> found;
  for (const auto& w : alike)
    if (auto c = raptor::fts5_search(db, w))
      for (auto& x : *c)
        if (std::none_of(found.begin(), found.end(), [&](const raptor::RaptorCandidate& f) { return f.id == x.id; }))
          found.push_back(std::move(x));
  std::vector<QueryHit> out = raptor::spoken_hits(found, kAlikeHits);
  for (const auto& h : out)
    if (h.meeting_id && std::find(ranked.begin(), ranked.end(), *h.meeting_id) == ranked.end()) ranked.push_back(*h.meeting_id);
  for (auto& h : hits) {
    if (out.size() >= kMaxHits) break;
    if (std::none_of(out.begin(), out.end(), [&](const QueryHit& o) { return o.excerpt == h.excerpt && o.meeting_id == h.meeting_id; }))
      out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// ---- restricted query ----

namespace {

// The tree walk's sentences for a question's vector, kept to the allowed meetings (all when none
// are given), falling back to keyword search; best first.
MemoryResult<std::vector<raptor::RaptorCandidate>> restricted_candidates(std::string_view question, std::span<const float> vec,
                                                                         const std::vector<std::string>& allowed,
                                                                         sqlite::Db& db) {
  auto cands = raptor::raptor_query(db, vec);
  if (!cands) return memory_error("raptor_query_restricted: raptor_query: ", cands.error());
  auto keep = [&](std::vector<raptor::RaptorCandidate>& v) {
    if (allowed.empty()) return;
    std::erase_if(v, [&](const raptor::RaptorCandidate& c) {
      return std::find(allowed.begin(), allowed.end(), c.meeting_id) == allowed.end();
    });
  };
  keep(*cands);
  if (cands->empty()) {
    auto kw = raptor::fts5_search(db, question);
    if (!kw) return memory_error("raptor_query_restricted: fts5: ", kw.error());
    *cands = std::move(*kw);
    keep(*cands);
  } else if (!allowed.empty()) {
    // The walk follows only the two branches most like the question, so the sentence of a ranked
    // meeting that answers it ("The board meeting is on January twelfth") may sit under a branch
    // it left: the ranked meetings' own sentences join the walk's, each once, best match first.
    if (auto own = raptor::meeting_sentences(db, allowed, vec)) {
      std::unordered_set<std::string> taken;
      for (const auto& c : *cands) taken.insert(c.id);
      for (auto& c : *own)
        if (taken.insert(c.id).second) cands->push_back(std::move(c));
    }
  }
  std::stable_sort(cands->begin(), cands->end(),
                   [](const raptor::RaptorCandidate& a, const raptor::RaptorCandidate& b) { return a.score > b.score; });
  return std::move(*cands);
}

// A question about a person: the sentences of the ranked meetings (the meetings their page cites,
// that name them or that they speak in) that they speak (by the sentence's speaker) or that say
// their name come first, best match to the question first; then the tree's sentences together
// with the other sentences of those meetings, best match first, since a sentence opened by
// someone else may hold a turn of theirs. The tree alone walks to the sentences most like the
// question, and what someone promised is seldom worded like "what did they promise". A sentence
// is taken once.
std::vector<raptor::RaptorCandidate> with_persons_sentences(std::vector<raptor::RaptorCandidate> tree,
                                                            const std::string& name, std::span<const float> vec,
                                                            const std::vector<std::string>& ranked, sqlite::Db& db) {
  if (ranked.empty() || name.empty()) return tree;
  auto found = raptor::meeting_sentences(db, ranked, vec);
  if (!found) return tree;  // the tree's sentences stay
  const std::string who = lower(name);
  std::vector<raptor::RaptorCandidate> own, rest;
  for (auto& c : *found) {
    const bool speaks = c.speaker_id && lower(raptor::plain_speaker(*c.speaker_id)) == who;
    (speaks || names_variant(c.text, name) ? own : rest).push_back(std::move(c));
  }
  auto best_first = [](const raptor::RaptorCandidate& a, const raptor::RaptorCandidate& b) { return a.score > b.score; };
  std::stable_sort(own.begin(), own.end(), best_first);
  tree.insert(tree.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  std::stable_sort(tree.begin(), tree.end(), best_first);
  std::unordered_set<std::string> taken;
  std::vector<raptor::RaptorCandidate> out;
  for (auto* list : {&own, &tree})
    for (auto& c : *list)
      if (taken.insert(c.id).second) out.push_back(std::move(c));
  return out;
}

// The question's vector for the restricted tree query: its text with the query prefix, embedded.
MemoryResult<raptor::Vector> embed_question(std::string_view question, const raptor::EmbedFn& embed) {
  auto vecs = embed({"query: " + std::string(question)});
  if (!vecs) return memory_error(MemoryFailure::EmbedderFailed, "raptor_query_restricted: embed: " + vecs.error());
  if (vecs->empty()) return memory_error(MemoryFailure::EmbedderFailed, "raptor_query_restricted: embed returned empty");
  return std::move(vecs->front());
}

}  // namespace

MemoryResult<std::vector<QueryHit>> raptor_query_restricted(std::string_view question, const std::vector<std::string>& allowed,
                                                            sqlite::Db& db, const raptor::EmbedFn& embed) {
  auto vec = embed_question(question, embed);
  if (!vec) return std::unexpected(vec.error());
  auto cands = restricted_candidates(question, *vec, allowed, db);
  if (!cands) return std::unexpected(cands.error());
  return raptor::spoken_hits(*cands, kMaxHits);
}

// ---- pipeline ----

std::string build_working_memory(const std::filesystem::path& root, std::string_view anchor) {
  const auto anchor_day = parse_ymd(anchor);
  std::vector<std::string> blocks;
  std::size_t total = 0;
  if (auto persona = fsutil::read_page_text(root, root / "persona.md")) {
    blocks.push_back("## Persona\n" + *persona);
    total = blocks.back().size();
  }
  if (auto table = recent_page_blocks(root, anchor_day, total)) {
    for (auto& b : *table) blocks.push_back(std::move(b));
  } else {
    for (auto& p : walk_recent_pages(root, anchor_day)) {
      if (total + p.whole.size() > kWorkingMemoryBytes) break;
      total += p.whole.size();
      blocks.push_back(std::move(p.whole));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += "\n\n---\n\n";
    out += blocks[i];
  }
  if (out.size() > kWorkingMemoryBytes) out = first_chars(out, kWorkingMemoryBytes);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

MemoryResult<RecallResult> recall(std::string_view question, std::string_view anchor, const RecallDeps& deps) {
  const auto t_total = Clock::now();
  const std::filesystem::path root = storage::memory_root();
  std::vector<StageLatency> stages;

  auto t = Clock::now();
  (void)build_working_memory(root, anchor);
  stages.emplace_back("stage_0_working_memory", ms_since(t));

  const std::filesystem::path path = storage::app_support_dir() / "brain.db";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return memory_error(MemoryFailure::NotFound,
                        fmt::format("recall: brain.db not found at {}; run rebuild_brain_db first", path.string()));
  auto db = storage::open_brain_db(path);
  if (!db) return memory_error(MemoryFailure::IndexFailed, "recall: open brain.db: " + db.error().text());
  db->busy_timeout(5000);
  if (auto w = hippocampus::enable_wal(*db); !w) return memory_error(MemoryFailure::IndexFailed, "recall: WAL: " + w.error().text());

  t = Clock::now();
  const Pivot pivot = resolve_pivot(question, *db);
  stages.emplace_back("stage_0_5_pivot", ms_since(t));

  QuestionKeywordHits question_hits(*db, question);
  t = Clock::now();
  const auto candidates = coarse_filter_with(pivot, question_hits, *db, root);
  stages.emplace_back("stage_1_coarse_filter", ms_since(t));

  t = Clock::now();
  auto ranked = manifest_ranking_with(candidates, pivot, question_hits, *db, root, anchor);
  stages.emplace_back("stage_2_manifest_ranking", ms_since(t));

  t = Clock::now();
  auto embed = deps.make_embedder();
  if (!embed) return memory_error(MemoryFailure::EmbedderUnavailable, "recall: embedder fallback also failed");
  // The question is embedded once: the tree query and the named days' sentences are scored
  // against the same vector (each embedding is a call to a sidecar).
  const auto question_vec = embed_question(question, *embed);
  if (!question_vec) return std::unexpected(question_vec.error());
  const std::span<const float> vec = *question_vec;
  auto cands = restricted_candidates(question, vec, ranked, *db);
  if (!cands) return std::unexpected(cands.error());
  std::vector<QueryHit> hits;
  if (pivot.kind == PivotKind::Name && pivot.name && pivot.engram_path &&
      (pivot.engram_path->starts_with("person/") || pivot.engram_path->starts_with("topic/"))) {
    // A person or a subject named: the same tree query, with the sentences they speak or that
    // name them. The subject's page name is the words as said ("North Wind"), where the question
    // may write them otherwise ("Northwind"), so its words alone would find none of them.
    hits = raptor::spoken_hits(with_persons_sentences(std::move(*cands), *pivot.name, vec, ranked, *db), kMaxHits);
  } else {
    hits = raptor::spoken_hits(*cands, kMaxHits);
  }
  // A word of the question that no sentence says: the sentences saying the word that sounds like
  // it reach the synthesis, which answers from the best partial match and says so.
  if (const auto alike = said_instead(*db, question); !alike.empty()) hits = with_words_said_instead(std::move(hits), alike, *db, ranked);
  const auto days_meetings = meetings_of_named_days(question, anchor, root, *db);
  if (!days_meetings.ids.empty()) {
    hits = with_named_days(std::move(hits), days_meetings, *db, vec);
    for (const auto& m : days_meetings.ids)
      if (std::find(ranked.begin(), ranked.end(), m) == ranked.end()) ranked.push_back(m);
  }
  stages.emplace_back("stage_3_raptor_query", ms_since(t));

  t = Clock::now();
  auto llm = deps.make_llm();
  if (!llm) return memory_error(MemoryFailure::EngineUnavailable, "recall: llm client: " + llm.error());
  auto syn = synthesize(question, pivot, hits, *llm, anchor);
  if (!syn) return std::unexpected(syn.error());
  stages.emplace_back("stage_4_synthesis", ms_since(t));
  stages.emplace_back("total", ms_since(t_total));

  RecallResult r;
  r.pivot = std::string(pivot_kind_text(pivot.kind));
  r.scope_description = fmt::format("{} meeting(s) in scope", ranked.size());
  r.themes = std::move(syn->themes);
  r.dossier_card = std::move(syn->card);
  for (std::size_t i = 0; i < hits.size() && i < 5; ++i) r.fragments.push_back(first_chars(hits[i].excerpt, 200));
  for (const auto& th : r.themes) {
    if (!r.synthesis.empty()) r.synthesis += ' ';
    r.synthesis += fmt::format("**{}** — {}", th.headline, th.body);
  }
  if (r.themes.empty()) r.synthesis = fmt::format("No grounded synthesis available for '{}'.", question);
  r.telemetry.pivot_type = r.pivot;
  r.telemetry.pivot_confidence = pivot.confidence;
  r.telemetry.candidate_count = candidates.size();
  r.telemetry.recall_at_5 = ranked.size();
  r.telemetry.grounding_rate = syn->grounding_rate;
  r.telemetry.stage_latencies_ms = std::move(stages);
  return r;
}

MemoryResult<RecallResult> recall(std::string_view question, std::string_view anchor) {
  return recall(question, anchor, sidecar_deps());
}

}  // namespace memory::recall
