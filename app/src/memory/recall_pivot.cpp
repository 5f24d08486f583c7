// The pivot of a question: whom or what it is about (a person or topic of the memory, a day, or
// a concept), from the names brain.db knows and the words of the question.
#include "memory/recall_pivot.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "log/log.h"
#include "memory/index_words.h"
#include "memory/names.h"
#include "memory/raptor.h"
#include "sqlite/sqlite.h"
#include "text/text.h"

namespace memory::recall {

std::string_view pivot_kind_text(PivotKind k) {
  switch (k) {
    case PivotKind::Name: return "name";
    case PivotKind::Date: return "date";
    case PivotKind::Concept: return "concept";
    default: return "unknown";
  }
}


// Searched for as substrings of the lower-cased question, so entries must be lower case. The space
// at the end of "last " keeps "lasting" from matching.
const std::vector<std::string_view> DATE_WORDS = {
    "last ",   "yesterday", "this week", "this morning", "today",   "this month", "last week", "last month",
    "monday",  "tuesday",   "wednesday", "thursday",     "friday",  "saturday",   "sunday",    "january",
    "february", "march",    "april",     "june",         "july",    "august",     "september", "october",
    "november", "december", "q1",        "q2",           "q3",      "q4",
};
const std::vector<std::string_view> DATE_WORDS_ZH = {"昨天", "上周", "本周", "今天", "上月", "本月", "今年", "周一",
                                                     "周二", "周三", "周四", "周五", "周六", "周日", "星期", "月份"};

// Reads year, month and day as whole integers; text left over after a number, as in
// "2024-03-01T09", makes the result empty. One leading plus is accepted per part and a minus never
// is. Ranges are not checked: a month outside 1 to 12 adds no days instead of being refused.
std::optional<std::int64_t> parse_ymd(std::string_view s) {
  std::int64_t v[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dash = s.find('-', start);
    if ((i < 2) != (dash != std::string_view::npos)) return std::nullopt;  // exactly three parts
    std::string_view part = s.substr(start, i < 2 ? dash - start : std::string_view::npos);
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    if (part.empty() || part[0] == '-' || part[0] == '+') return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v[i]);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    start = dash + 1;
  }
  static constexpr std::int64_t kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const std::int64_t month_days = v[1] >= 1 && v[1] <= 12 ? kBefore[v[1] - 1] : 0;
  // Absurd years give absurd, but defined, numbers: the sum is taken wide and wrapped.
  const __int128 y = v[0];
  // 719050 is 1970 * 365, so 1970-01-01 comes out as 1, and (y - 1969) / 4 adds a day for each
  // leap year already finished. Example: 2023-03-01 gives 738395 + 13 + 1 + 59 - 719050 = 19418.
  const __int128 day = y * 365 + (y - 1969) / 4 + v[2] + month_days - 719050;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<unsigned __int128>(day)));
}

// Keeps two rows of the distance table instead of the whole of it. A result of limit + 1 means
// only "more than limit", so callers must compare with the limit and not read it as a distance.
// The limit must be below the largest size_t, or the cap wraps to 0.
std::size_t unicode_edit_distance(std::string_view a_text, std::string_view b_text, std::size_t limit) {
  const std::u32string a = text::code_points(a_text), b = text::code_points(b_text);
  const std::size_t cap = limit + 1;
  const std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // Each missing character costs at least one edit, so the difference in length is already a lower
  // bound.
  if (diff > limit) return cap;
  if (a.empty()) return std::min(b.size(), cap);
  if (b.empty()) return std::min(a.size(), cap);
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    // No later cell can fall below the smallest of this row, so the final distance is beyond the
    // limit too.
    if (row_min > limit) return cap;
    std::swap(prev, cur);
  }
  // The swap left the last finished row in prev.
  return std::min(prev[b.size()], cap);
}

namespace {

struct EntityRow {
  std::string name;
  std::vector<std::string> aliases;
  std::string path;
};

// Never fails towards the caller: a query that cannot be prepared gives an empty list, and an
// error midway keeps the rows read so far. The question then resolves against fewer names, or as a
// date or concept.
std::vector<EntityRow> load_entity_rows(sqlite::Db& db) {
  std::vector<EntityRow> out;
  auto st = db.prepare("SELECT canonical_name, aliases, engram_path FROM entity_index");
  if (!st) {
    logging::debug(kRecallTarget, fmt::format("load_entity_rows: {}", st.error().text()));
    return out;
  }
  for (;;) {
    auto row = st->step();
    if (!row) {
      logging::debug(kRecallTarget, fmt::format("load_entity_rows: query: {}", row.error().text()));
      break;
    }
    if (!*row) break;
    auto name = st->text(0);
    auto aliases = st->optional_text(1);
    auto path = st->text(2);
    if (!name || !aliases || !path) break;  // an unreadable row ends the list
    out.push_back(EntityRow{std::move(*name),
                            raptor::parse_string_list(*aliases ? std::optional<std::string_view>(**aliases) : std::nullopt),
                            std::move(*path)});
  }
  return out;
}

// The Chinese words are sought in the question as written, since they have no case to fold.
bool has_date_word(std::string_view question, const std::string& lowered) {
  for (auto w : DATE_WORDS)
    if (lowered.find(w) != std::string::npos) return true;
  for (auto w : DATE_WORDS_ZH)
    if (question.find(w) != std::string_view::npos) return true;
  return false;
}

// ASCII only, so testing a UTF-8 text byte by byte never cuts a character in two. A hyphen does
// not separate: "north-wind" stays one token.
bool is_separator(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '.': case ',': case '!': case '?': case ';':
    case ':': case '\'': case '"': case '(': case ')': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// The words of a text, lower-cased letters and digits, to ask whether a run of one to three of
// them spells a name joined ("north wind" for "Northwind", "Northwind" for "North Wind"); names
// shorter than five letters never match so.
class JoinedWords {
 public:
  explicit JoinedWords(std::string_view said) {
    std::string cur;
    for (char32_t c : text::code_points(text::to_lower(said))) {
      if (text::is_alphanumeric(c)) {
        text::append_utf8(cur, c);
      } else if (!cur.empty()) {
        words_.push_back(std::move(cur));
        cur.clear();
      }
    }
    if (!cur.empty()) words_.push_back(std::move(cur));
  }
  bool spell(std::string_view name) const {
    const std::string want = joined_name(name);
    if (text::code_points(want).size() < 5) return false;
    // Matches whole words only. With "call North Wind today" and "northwind", the run from "call"
    // grows to "callnorth", as long as the name, and stops; the run from "north" becomes
    // "northwind" and matches.
    for (std::size_t i = 0; i < words_.size(); ++i) {
      std::string run;
      for (std::size_t j = i; j < words_.size() && j < i + 3 && run.size() < want.size(); ++j) {
        run += words_[j];
        if (run == want) return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::string> words_;
};

}  // namespace

// The letters and digits of a name, lower-cased, without what stands between its words: the
// recogniser writes a name it does not know whole or split ("Northwind", "North Wind", "north-wind").
std::string joined_name(std::string_view name) {
  std::string out;
  for (char32_t c : text::code_points(text::to_lower(name)))
    if (text::is_alphanumeric(c)) text::append_utf8(out, c);
  return out;
}

bool names_variant(std::string_view said, std::string_view name) {
  // An empty name would be found in every text.
  if (name.empty()) return false;
  return lower(said).find(lower(name)) != std::string::npos || JoinedWords(said).spell(name);
}

// Tries three ways in order, each only when the one before found nothing: the name as written, the
// name joined or split, then a near spelling. In the first two the earliest row wins. `found`
// points into `entities`, which must stay unchanged until the pivot is filled.
Pivot resolve_pivot(std::string_view question, sqlite::Db& db) {
  const std::string q = lower(question);
  const auto entities = load_entity_rows(db);
  const EntityRow* found = nullptr;
  for (const auto& e : entities) {
    std::vector<const std::string*> names{&e.name};
    for (const auto& a : e.aliases) names.push_back(&a);
    for (const std::string* n : names) {
      if (n->size() < 2) continue;
      const std::size_t pos = q.find(lower(*n));
      if (pos == std::string::npos) continue;
      const char before = pos ? q[pos - 1] : ' ';
      // The name must not start inside an ASCII word, but its end is free, so "Northwinds" still
      // finds "Northwind". A preceding byte of a non-ASCII character counts as a boundary, which
      // lets names match in Chinese text written without spaces.
      if (pos == 0 || !((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9'))) {
        found = &e;
        break;
      }
    }
    if (found) break;
  }
  // A name the question writes whole where the page writes it split, or the other way round.
  const JoinedWords asked(question);
  for (std::size_t i = 0; !found && i < entities.size(); ++i) {
    if (asked.spell(entities[i].name)) found = &entities[i];
    for (const auto& a : entities[i].aliases)
      if (!found && asked.spell(a)) found = &entities[i];
  }
  if (!found) {
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : question) {
      if (is_separator(c)) {
        if (!cur.empty()) tokens.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) tokens.push_back(std::move(cur));
    std::size_t best = SIZE_MAX;
    for (const auto& e : entities) {
      std::vector<const std::string*> names{&e.name};
      for (const auto& a : e.aliases) names.push_back(&a);
      for (const std::string* n : names) {
        const std::size_t nl = text::code_points(*n).size();
        if (nl < 4) continue;
        for (const auto& t : tokens) {
          const std::size_t tl = text::code_points(t).size();
          // The limit below is at most 2, so a larger difference in length can be dropped before
          // any distance is computed.
          if (tl < 4 || (tl > nl ? tl - nl : nl - tl) > 2) continue;
          // Short words allow one edit, since two would change too much of them. "Micheal" for
          // "Michael" is two edits at seven letters and passes; "Jonh" for "John" is also two, but
          // at four letters it fails.
          const std::size_t limit = std::min(tl, nl) < 6 ? 1 : 2;
          const std::size_t d = unicode_edit_distance(lower(t), lower(*n), limit);
          // Strictly less, so among equal distances the first row stays.
          if (d <= limit && d < best) {
            best = d;
            found = &e;
          }
        }
      }
    }
  }
  // A name outranks a date word, which then only lowers the confidence.
  const bool dated = has_date_word(question, q);
  Pivot p;
  if (found) {
    p.kind = PivotKind::Name;
    // The canonical name, also when an alias matched.
    p.name = found->name;
    p.engram_path = found->path;
    p.confidence = dated ? 0.9f : 1.0f;
  } else if (dated) {
    p.kind = PivotKind::Date;
    p.confidence = 0.7f;
  } else {
    p.kind = PivotKind::Concept;
    p.confidence = 0.5f;
  }
  return p;
}

}  // namespace memory::recall
