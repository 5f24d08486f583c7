#include "memory/raptor.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bytes.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/dot.h"
#include "memory/dot_lanes.h"
#include "memory/index_words.h"
#include "memory/vector_scan.h"
#include "simd/simd.h"
#include "sqlite/sqlite.h"
#include "text/ascii.h"
#include "text/sentence_ends.h"
#include "text/text.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace memory::raptor {
namespace {

constexpr std::string_view kRaptorTarget = "quorvane::memory::raptor";

std::string err_text(const sqlite::Error& e) { return e.text(); }

}  // namespace

void real_sleep(std::chrono::seconds s) { std::this_thread::sleep_for(s); }

// ---- column forms ----

std::vector<std::uint8_t> floats_to_blob(std::span<const float> v) {
  std::vector<std::uint8_t> out;
  out.reserve(v.size() * 4);
  for (float x : v) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    bytes::put_le32(out, bits);
  }
  return out;
}

Vector blob_to_floats(std::span<const std::uint8_t> blob) {
  if (blob.size() % 4 != 0) return {};
  Vector out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = bytes::le32(blob.data() + i * 4);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

float dot(std::span<const float> a, std::span<const float> b) {
  return dot::product(a.data(), b.data(), std::min(a.size(), b.size()));
}

std::string string_list_json(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return w.take();
}

std::vector<std::string> parse_string_list(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// ---- sentence index ----

const std::vector<std::string_view> STOPWORDS = {
    "a",       "an",      "the",   "is",      "are",   "was",     "were",  "be",     "been",  "being", "am",
    "has",     "have",    "had",   "do",      "does",  "did",     "and",   "or",     "but",   "if",    "of",
    "to",      "in",      "on",    "at",      "by",    "for",     "with",  "about",  "against", "between", "into",
    "through", "during",  "before", "after",  "above", "below",   "from",  "up",     "down",  "out",   "off",
    "over",    "under",   "again", "further", "then",  "once",    "what",  "which",  "who",   "whom",  "this",
    "that",    "these",   "those", "i",       "me",    "my",      "we",    "our",    "you",   "your",  "he",
    "him",     "his",     "she",   "her",     "it",    "its",     "they",  "them",   "their", "as",    "across",
    "all",     "any",     "both",  "each",    "few",   "more",    "most",  "other",  "some",  "such",  "no",
    "nor",     "not",     "only",  "own",     "so",    "than",    "too",   "very",   "can",   "will",  "just",
    "should",  "now",     "there", "here",    "when",  "where",   "why",   "how",
};

namespace {

struct Unit {
  std::optional<double> ts;
  std::string text;
  std::optional<std::string> speaker;
};

// A decimal number as the whole part ("5", "02", "3.25", "+1"); none for anything else.
std::optional<double> read_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> read_stamp(std::string_view inner) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t c = inner.find(':', start);
    parts.push_back(inner.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  std::vector<double> v;
  for (auto p : parts) {
    auto n = read_number(p);
    if (!n) return std::nullopt;
    v.push_back(*n);
  }
  if (v.size() == 2) return v[0] * 60 + v[1];
  if (v.size() == 3) return v[0] * 3600 + v[1] * 60 + v[2];
  return std::nullopt;
}

void split_sentences(std::string_view text, const std::optional<double>& ts, const std::optional<std::string>& speaker,
                     std::vector<Unit>& units) {
  std::size_t start = 0;
  auto add = [&](std::string_view s) {
    std::string t = text::trim(s);
    if (!t.empty()) units.push_back(Unit{ts, std::move(t), speaker});
  };
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const char c = text[i];
    // "Mr. Dashwood", "e.g. loans", "10 a.m. today": a short form's full stop ends no sentence.
    if ((c == '.' || c == '!' || c == '?') && text[i + 1] == ' ' && !text::short_form_dot(text, i)) {
      add(text.substr(start, i + 1 - start));
      start = i + 2;
      ++i;
    }
  }
  if (start <= text.size()) add(text.substr(start));
}

// "#" to "######" followed by a blank (or nothing): a Markdown heading, not a spoken line.
bool is_heading(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return n >= 1 && n <= 6 && (n == line.size() || line[n] == ' ' || line[n] == '\t');
}

}  // namespace

std::string spoken_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) break;  // an unclosed opener is text
    out += text.substr(pos, open - pos);
    pos = close + 3;
  }
  out += text.substr(pos);
  return text::trim(out);
}

std::string plain_speaker(std::string_view label) {
  std::string s = text::trim(label);
  for (std::string_view mark : {"**", "__", "*", "_"})
    if (s.size() > 2 * mark.size() && s.starts_with(mark) && s.ends_with(mark)) {
      s = text::trim(std::string_view(s).substr(mark.size(), s.size() - 2 * mark.size()));
      break;
    }
  return s;
}

std::vector<SentenceChunk> sentence_chunk(std::string_view transcript, std::string_view meeting_id,
                                          double duration_seconds) {
  std::vector<Unit> units;
  std::size_t pos = 0;
  while (pos <= transcript.size()) {
    std::size_t nl = transcript.find('\n', pos);
    if (nl == std::string_view::npos) nl = transcript.size();
    const std::string line = text::trim(transcript.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || is_heading(line)) continue;
    std::optional<double> ts;
    std::optional<std::string> speaker;
    std::string body = line;
    const std::size_t close = line.find(']');
    if (line[0] == '[' && close != std::string::npos) {
      ts = read_stamp(std::string_view(line).substr(1, close - 1));
      std::string_view rest = std::string_view(line).substr(close + 1);
      while (!rest.empty() && (rest[0] == ':' || rest[0] == ' ')) rest.remove_prefix(1);
      body = std::string(rest);
      const std::size_t colon = rest.find(':');
      if (colon != std::string_view::npos) {
        std::string cand = text::trim(rest.substr(0, colon));
        if (cand.size() <= 39 && cand.find_first_of(".!?") == std::string::npos) {
          std::string_view said = rest.substr(colon + 1);
          // "**Name:** text": the closing emphasis after the colon belongs to the name.
          if (cand.starts_with("**") && !cand.ends_with("**") && said.starts_with("**")) {
            cand += "**";
            said.remove_prefix(2);
          }
          speaker = plain_speaker(cand);
          body = text::trim(said);
        }
      }
    }
    split_sentences(spoken_text(body), ts, speaker, units);
  }

  std::vector<SentenceChunk> out;
  const std::size_t n = units.size();
  for (std::size_t s = 0, ord = 0; s < n; s += 3, ++ord) {
    const std::size_t e = std::min(s + 3, n);
    SentenceChunk c;
    c.id = fmt::format("{}_chunk_{:04}", meeting_id, ord);
    c.meeting_id = std::string(meeting_id);
    for (std::size_t i = s; i < e; ++i) {
      if (i > s) c.text += ' ';
      c.text += units[i].text;
    }
    c.ts_start = units[s].ts ? *units[s].ts : duration_seconds * static_cast<double>(s) / static_cast<double>(n);
    c.ts_end = units[e - 1].ts ? *units[e - 1].ts + 30.0
                               : duration_seconds * static_cast<double>(e) / static_cast<double>(n);
    c.speaker_id = units[s].speaker;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// An entity's name and aliases lower-cased once, for the scan of many texts. An empty name or
// alias is left out: it would be "found" in every text.
struct LoweredEntity {
  const std::string* name;
  std::vector<std::string> needles;  // the name first, then the aliases
};

std::vector<LoweredEntity> lowered_lookup(const EntityLookup& lookup) {
  std::vector<LoweredEntity> out;
  out.reserve(lookup.size());
  for (const auto& [name, aliases] : lookup) {
    LoweredEntity e{&name, {}};
    if (!name.empty()) e.needles.push_back(text::to_lower(name));
    for (const auto& a : aliases)
      if (!a.empty()) e.needles.push_back(text::to_lower(a));
    out.push_back(std::move(e));
  }
  return out;
}

// The pairs of neighbouring bytes a text holds, one bit each: a name can only be in a text that
// holds every pair of the name's own, so most names are turned away without a search. The bits
// set for one text are cleared after it, so the table is made once for many texts.
class BytePairs {
 public:
  void fill(std::string_view t) {
    for (std::size_t i = 0; i + 1 < t.size(); ++i) set(key(t[i], t[i + 1]));
  }
  void clear() {
    for (std::uint32_t k : set_) bits_[k >> 6] &= ~(std::uint64_t(1) << (k & 63));
    set_.clear();
  }
  bool may_hold(std::string_view needle) const {
    for (std::size_t i = 0; i + 1 < needle.size(); ++i)
      if (!(bits_[key(needle[i], needle[i + 1]) >> 6] >> (key(needle[i], needle[i + 1]) & 63) & 1)) return false;
    return true;
  }

 private:
  static std::uint32_t key(char a, char b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
  }
  void set(std::uint32_t k) {
    std::uint64_t& w = bits_[k >> 6];
    const std::uint64_t bit = std::uint64_t(1) << (k & 63);
    if (!(w & bit)) set_.push_back(k);
    w |= bit;
  }
  std::vector<std::uint64_t> bits_ = std::vector<std::uint64_t>(65536 / 64, 0);
  std::vector<std::uint32_t> set_;
};

std::vector<std::string> scan_lowered_entity_refs(std::string_view text_in, const std::vector<LoweredEntity>& lookup,
                                                  BytePairs& pairs) {
  const std::string lower = text::to_lower(text_in);
  pairs.fill(lower);
  std::vector<std::string> out;
  for (const auto& e : lookup) {
    bool hit = false;
    for (std::size_t i = 0; !hit && i < e.needles.size(); ++i)
      hit = pairs.may_hold(e.needles[i]) && lower.find(e.needles[i]) != std::string::npos;
    if (hit && std::find(out.begin(), out.end(), *e.name) == out.end()) out.push_back(*e.name);
  }
  pairs.clear();
  return out;
}


}  // namespace

std::vector<std::string> scan_entity_refs(std::string_view text_in, const EntityLookup& lookup) {
  BytePairs pairs;
  return scan_lowered_entity_refs(text_in, lowered_lookup(lookup), pairs);
}

std::expected<EntityLookup, std::string> load_entity_lookup(sqlite::Db& db) {
  auto st = db.prepare("SELECT canonical_name, aliases FROM entity_index");
  if (!st) return std::unexpected("load_entity_lookup: prepare: " + err_text(st.error()));
  EntityLookup out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected("load_entity_lookup: query: " + err_text(row.error()));
    if (!*row) break;
    auto name = st->text(0);
    if (!name) return std::unexpected("load_entity_lookup: row: " + err_text(name.error()));
    auto aliases = st->optional_text(1);
    out.emplace_back(std::move(*name), parse_string_list(aliases && *aliases ? std::optional<std::string_view>(**aliases)
                                                                            : std::nullopt));
  }
  return out;
}

namespace {

// Tells the external-content full-text table to forget the entry of one sentence row, with
// the values it was indexed with.
sqlite::Result<void> fts_delete(sqlite::Db& db, std::int64_t rowid, const std::string& meeting_id,
                                const std::string& text_value) {
  auto r = db.execute("INSERT INTO meeting_fts(meeting_fts, rowid, meeting_id, text) VALUES('delete', ?1, ?2, ?3)",
                      rowid, meeting_id, text_value);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::expected<std::size_t, std::string> insert_sentence_chunks(sqlite::Db& db, std::vector<SentenceChunk>& chunks,
                                                               const EmbedFn& embed) {
  if (chunks.empty()) return 0;
  auto lookup = load_entity_lookup(db);
  if (!lookup) return std::unexpected(lookup.error());
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  const auto lowered = lowered_lookup(*lookup);
  BytePairs pairs;
  for (auto& c : chunks) {
    c.entity_refs = scan_lowered_entity_refs(c.text, lowered, pairs);
    texts.push_back(c.text);
  }
  auto vectors = embed(texts);
  if (!vectors) return std::unexpected("insert_sentence_chunks: embed: " + vectors.error());

  // Inside a caller's transaction (a meeting's delete and insert commit together) no own one.
  std::optional<sqlite::Transaction> tx;
  if (sqlite3_get_autocommit(db.raw()) != 0) {
    auto t = sqlite::Transaction::begin(db);
    if (!t) return std::unexpected("insert_sentence_chunks: begin tx: " + err_text(t.error()));
    tx.emplace(std::move(*t));
  }
  // The kept words of the index follow what is added here (a replaced row may take words away:
  // then they are read again when next asked).
  const auto words_before = index_words::state(db);
  bool replaced = false;
  auto old_row = db.prepare("SELECT rowid, meeting_id, text FROM sentence_index WHERE id = ?1");
  auto ins = db.prepare(
      "INSERT OR REPLACE INTO sentence_index (id, meeting_id, ts_start, ts_end, speaker_id, text, embedding, "
      "entity_refs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  auto fts = db.prepare(
      "INSERT OR REPLACE INTO meeting_fts (rowid, meeting_id, text) VALUES ((SELECT rowid FROM sentence_index WHERE id "
      "= ?1), ?2, ?3)");
  const std::size_t k = std::min(chunks.size(), vectors->size());
  for (std::size_t i = 0; i < k; ++i) {
    const auto& c = chunks[i];
    if (!old_row || !ins || !fts) {
      const auto& e = !old_row ? old_row.error() : !ins ? ins.error() : fts.error();
      return std::unexpected(fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, err_text(e)));
    }
    // A row about to be replaced first leaves the full-text index.
    auto old = sqlite::query_row(
        *old_row,
        [](const sqlite::Statement& s) -> sqlite::Result<std::tuple<std::int64_t, std::string, std::string>> {
          auto id = s.int64(0);
          auto m = s.text(1);
          auto t = s.text(2);
          if (!id || !m || !t) return std::unexpected(!id ? id.error() : !m ? m.error() : t.error());
          return std::tuple{*id, std::move(*m), std::move(*t)};
        },
        c.id);
    if (old) {
      replaced = true;
      if (auto d = fts_delete(db, std::get<0>(*old), std::get<1>(*old), std::get<2>(*old)); !d)
        return std::unexpected(fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, err_text(d.error())));
    } else if (!old.error().no_rows()) {
      return std::unexpected(fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, err_text(old.error())));
    }
    const auto blob = floats_to_blob((*vectors)[i]);
    ins->reset();
    auto b = ins->bind_all(c.id, c.meeting_id, c.ts_start, c.ts_end, c.speaker_id, c.text,
                           sqlite::Blob{std::span<const std::uint8_t>(blob)}, string_list_json(c.entity_refs));
    if (b) b = ins->run();
    if (!b) return std::unexpected(fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, err_text(b.error())));
    fts->reset();
    auto f = fts->bind_all(c.id, c.meeting_id, c.text);
    if (f) f = fts->run();
    if (!f) return std::unexpected(fmt::format("insert_sentence_chunks: fts INSERT {}: {}", c.id, err_text(f.error())));
  }
  old_row = sqlite::Result<sqlite::Statement>();
  ins = sqlite::Result<sqlite::Statement>();
  fts = sqlite::Result<sqlite::Statement>();
  if (!replaced) {
    std::vector<std::string> said;
    said.reserve(2 * k);
    for (std::size_t i = 0; i < k; ++i) {
      said.push_back(chunks[i].meeting_id);
      said.push_back(chunks[i].text);
    }
    index_words::note_indexed(db, words_before, said);
  }
  if (tx)
    if (auto c = tx->commit(); !c) return std::unexpected("insert_sentence_chunks: commit: " + err_text(c.error()));
  return chunks.size();
}

std::expected<void, std::string> delete_meeting_sentences(sqlite::Db& db, std::string_view meeting_id) {
  const bool own_tx = sqlite3_get_autocommit(db.raw()) != 0;
  std::optional<sqlite::Transaction> tx;
  if (own_tx) {
    auto t = sqlite::Transaction::begin(db);
    if (!t) return std::unexpected("delete_meeting_sentences: begin tx: " + err_text(t.error()));
    tx.emplace(std::move(*t));
  }
  {
    auto st = db.prepare("SELECT rowid, meeting_id, text FROM sentence_index WHERE meeting_id = ?1");
    if (!st) return std::unexpected("delete_meeting_sentences: prepare: " + err_text(st.error()));
    if (auto b = st->bind_all(meeting_id); !b) return std::unexpected("delete_meeting_sentences: " + err_text(b.error()));
    std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected("delete_meeting_sentences: query: " + err_text(row.error()));
      if (!*row) break;
      auto id = st->int64(0);
      auto m = st->text(1);
      auto t = st->text(2);
      if (!id || !m || !t)
        return std::unexpected("delete_meeting_sentences: row: " + err_text(!id ? id.error() : !m ? m.error() : t.error()));
      rows.emplace_back(*id, std::move(*m), std::move(*t));
    }
    for (const auto& [rowid, m, t] : rows)
      if (auto d = fts_delete(db, rowid, m, t); !d)
        return std::unexpected("delete_meeting_sentences: fts delete: " + err_text(d.error()));
  }
  if (auto d = db.execute("DELETE FROM sentence_index WHERE meeting_id = ?1", meeting_id); !d)
    return std::unexpected("delete_meeting_sentences: DELETE: " + err_text(d.error()));
  if (tx)
    if (auto c = tx->commit(); !c) return std::unexpected("delete_meeting_sentences: commit: " + err_text(c.error()));
  return {};
}

std::expected<void, std::string> rebuild_fts(sqlite::Db& db) {
  if (auto r = db.exec("INSERT INTO meeting_fts(meeting_fts) VALUES('rebuild');"); !r)
    return std::unexpected("rebuild_fts: " + err_text(r.error()));
  return {};
}

std::expected<std::vector<SentenceRow>, std::string> load_all_sentence_chunks(sqlite::Db& db) {
  auto st = db.prepare("SELECT id, text, embedding FROM sentence_index");
  if (!st) return std::unexpected("load_all_sentence_chunks: prepare: " + err_text(st.error()));
  std::vector<SentenceRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected("load_all_sentence_chunks: query: " + err_text(row.error()));
    if (!*row) break;
    auto id = st->text(0);
    auto t = st->text(1);
    if (!id || !t) return std::unexpected("load_all_sentence_chunks: row: " + err_text(!id ? id.error() : t.error()));
    // The blob read straight from the statement, with no copy of its bytes.
    Vector v;
    if (sqlite3_column_type(st->raw(), 2) == SQLITE_BLOB) {
      const void* p = sqlite3_column_blob(st->raw(), 2);
      const int n = sqlite3_column_bytes(st->raw(), 2);
      v = blob_to_floats(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)));
    } else {
      auto b = st->blob(2);
      if (!b) return std::unexpected("load_all_sentence_chunks: row: " + err_text(b.error()));
      v = blob_to_floats(*b);
    }
    out.push_back(SentenceRow{std::move(*id), std::move(*t), std::move(v)});
  }
  return out;
}

std::string fts5_match_expression(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  std::string cur;
  auto flush = [&] {
    // Repeating a term adds nothing to either form of the expression.
    if (cur.size() >= 2 && seen.insert(cur).second) terms.push_back(cur);
    cur.clear();
  };
  for (char32_t cp : text::code_points(query)) {
    if (text::is_white_space(cp)) {
      flush();
    } else if (text::is_alphanumeric(cp)) {
      text::append_utf8(cur, cp);
    }
  }
  flush();
  std::vector<const std::string*> kept;
  for (const auto& t : terms) {
    const std::string low = text::to_lower(t);
    if (std::find(STOPWORDS.begin(), STOPWORDS.end(), low) == STOPWORDS.end()) kept.push_back(&t);
  }
  std::string out;
  if (!kept.empty()) {
    for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? " OR \"" : "\"") + *kept[i] + "\"";
  } else {
    for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? " \"" : "\"") + terms[i] + "\"";
  }
  return out;
}

std::expected<std::vector<RaptorCandidate>, std::string> fts5_search(sqlite::Db& db, std::string_view query) {
  const std::string expr = fts5_match_expression(query);
  std::vector<RaptorCandidate> out;
  if (expr.empty()) return out;  // nothing to look for
  auto st = db.prepare(
      "SELECT s.id, s.meeting_id, s.ts_start, s.ts_end, s.speaker_id, s.text, s.embedding, s.entity_refs FROM "
      "meeting_fts f JOIN sentence_index s ON s.rowid = f.rowid WHERE meeting_fts MATCH ?1 LIMIT 10");
  if (!st) return std::unexpected("fts5_search: prepare: " + err_text(st.error()));
  if (auto b = st->bind_all(expr); !b) return std::unexpected("fts5_search: query: " + err_text(b.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected("fts5_search: query: " + err_text(row.error()));
    if (!*row) break;
    RaptorCandidate c;
    auto id = st->text(0);
    auto m = st->text(1);
    auto a = st->real(2);
    auto b = st->real(3);
    auto sp = st->optional_text(4);
    auto t = st->text(5);
    auto refs = st->optional_text(7);
    if (!id || !m || !a || !b || !sp || !t || !refs) {
      const sqlite::Error e = !id ? id.error() : !m ? m.error() : !a ? a.error() : !b ? b.error()
                            : !sp ? sp.error() : !t ? t.error() : refs.error();
      logging::warn(kRaptorTarget, "fts5_search: skipping bad row", {{"error", e.text()}});
      continue;
    }
    c.id = std::move(*id);
    c.meeting_id = std::move(*m);
    c.ts_start = *a;
    c.ts_end = *b;
    c.speaker_id = std::move(*sp);
    c.text = std::move(*t);
    c.entity_refs = parse_string_list(*refs ? std::optional<std::string_view>(**refs) : std::nullopt);
    out.push_back(std::move(c));
  }
  return out;
}

// ---- k-means ----

std::size_t cluster_count(std::size_t n) {
  if (n < 9) return 1;
  return std::min((n + 7) / 8, n / 2);
}

namespace {

// Every dot product below is summed the same way whatever the position of its two vectors in a
// block, so equal inputs give equal sums, which the tie rules of the clustering rely on.

#if defined(__x86_64__)
// The eight sums of eight accumulators, each added in the same order:
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
__attribute__((target("avx2,fma"))) inline __m256 reduce8(__m256 a0, __m256 a1, __m256 a2, __m256 a3, __m256 a4,
                                                          __m256 a5, __m256 a6, __m256 a7) {
  const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
  const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
  return _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
}

// Dots of two vectors against four centroids: out[r * 4 + c]. Every dot of the assignment goes
// through here (edges are padded), so all of them are summed alike.
__attribute__((target("avx2,fma"))) void dots_2x4(const float* a0, const float* a1, const float* c0, const float* c1,
                                                  const float* c2, const float* c3, std::size_t d, float* out) {
  __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    const __m256 x0 = _mm256_loadu_ps(a0 + j), x1 = _mm256_loadu_ps(a1 + j);
    __m256 y = _mm256_loadu_ps(c0 + j);
    s00 = _mm256_fmadd_ps(x0, y, s00);
    s10 = _mm256_fmadd_ps(x1, y, s10);
    y = _mm256_loadu_ps(c1 + j);
    s01 = _mm256_fmadd_ps(x0, y, s01);
    s11 = _mm256_fmadd_ps(x1, y, s11);
    y = _mm256_loadu_ps(c2 + j);
    s02 = _mm256_fmadd_ps(x0, y, s02);
    s12 = _mm256_fmadd_ps(x1, y, s12);
    y = _mm256_loadu_ps(c3 + j);
    s03 = _mm256_fmadd_ps(x0, y, s03);
    s13 = _mm256_fmadd_ps(x1, y, s13);
  }
  _mm256_storeu_ps(out, reduce8(s00, s01, s02, s03, s10, s11, s12, s13));
  if (j < d) {
    const float* as[2] = {a0, a1};
    const float* cs[4] = {c0, c1, c2, c3};
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 4; ++c)
        for (std::size_t t = j; t < d; ++t) out[x * 4 + c] = std::fma(as[x][t], cs[c][t], out[x * 4 + c]);
  }
}

// The AVX2 kernels serve the avx512 path too: sixteen lanes would add in another order.
bool raptor_have_avx2() { return simd::active() != simd::Path::plain; }
#endif

// dots_2x4's sum without vector code: eight lanes of fused multiply-adds, added as reduce8 adds
// them, then the leftover coordinates, so every path gives the same bits.
float dot_reduce8_order(const float* a, const float* c, std::size_t d) {
  float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8)
    for (int t = 0; t < 8; ++t) l[t] = std::fma(a[j + t], c[j + t], l[t]);
  float s = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  for (; j < d; ++j) s = std::fma(a[j], c[j], s);
  return s;
}

// Keeps the best centroid so far: a later one wins on an equal dot product.
inline void consider(float s, std::size_t c, float& best, std::size_t& idx) {
  if (s >= best) {
    best = s;
    idx = c;
  }
}

// ---- farthest-point start ----
//
// The start's distances are 1 - dot::product(centroid, vector), and the lazy form below must reach
// the very floats the plain form reaches, so its blocked kernel sums each pair exactly as
// dot::product does (eight lanes of fused multiply-adds, lane_sum, then the leftover coordinates).

#if defined(__x86_64__)
// Two vectors against four centroids: out[r * 4 + q] = dot::product(c[q], v[r]) bit for bit.
__attribute__((target("avx2,fma"))) void start_dots_2x4(const float* v0, const float* v1, const float* const* c,
                                                        std::size_t d, float* out) {
  __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    const __m256 x0 = _mm256_loadu_ps(v0 + j), x1 = _mm256_loadu_ps(v1 + j);
    __m256 y = _mm256_loadu_ps(c[0] + j);
    s00 = _mm256_fmadd_ps(y, x0, s00);
    s10 = _mm256_fmadd_ps(y, x1, s10);
    y = _mm256_loadu_ps(c[1] + j);
    s01 = _mm256_fmadd_ps(y, x0, s01);
    s11 = _mm256_fmadd_ps(y, x1, s11);
    y = _mm256_loadu_ps(c[2] + j);
    s02 = _mm256_fmadd_ps(y, x0, s02);
    s12 = _mm256_fmadd_ps(y, x1, s12);
    y = _mm256_loadu_ps(c[3] + j);
    s03 = _mm256_fmadd_ps(y, x0, s03);
    s13 = _mm256_fmadd_ps(y, x1, s13);
  }
  const __m256 acc[8] = {s00, s01, s02, s03, s10, s11, s12, s13};
  const float* vs[2] = {v0, v1};
  for (int r = 0; r < 2; ++r)
    for (int q = 0; q < 4; ++q) {
      float s = dot::lane_sum(acc[r * 4 + q]);
      for (std::size_t t = j; t < d; ++t) s = std::fma(c[q][t], vs[r][t], s);
      out[r * 4 + q] = s;
    }
}
#endif

// The vectors of one block of the lazy start share the centroids they have been compared with.
constexpr std::size_t kStartBlock = 256;

inline void start_lower(float dist, float& nearest) {
  // The minimum ignores NaN, as a NaN distance never makes a centroid nearer.
  if (!std::isnan(dist) && dist < nearest) nearest = dist;
}

// Every vector taken at the width of the first: the rare other width is padded with zeros or
// cut (copies kept in `fixed`), which gives the same dot products as comparing over the shorter.
std::vector<const Vector*> start_common_width(std::span<const Vector* const> in, std::vector<Vector>& fixed) {
  std::vector<const Vector*> vecs(in.begin(), in.end());
  if (vecs.empty()) return vecs;
  const std::size_t dim = vecs[0]->size();
  for (std::size_t i = 0; i < vecs.size(); ++i)
    if (vecs[i]->size() != dim) {
      if (fixed.capacity() == 0) fixed.reserve(vecs.size());  // the pointers into it stay valid
      Vector v(dim, 0.0f);
      std::copy_n(vecs[i]->begin(), std::min(dim, vecs[i]->size()), v.begin());
      fixed.push_back(std::move(v));
      vecs[i] = &fixed.back();
    }
  return vecs;
}

// Brings the nearest distances of vectors [lo, hi) up to date with centroid rows [from, to).
void start_refresh(std::span<const Vector* const> vecs, std::size_t lo, std::size_t hi, const float* centroids,
                   std::size_t from, std::size_t to, std::size_t dim, float* nearest) {
#if defined(__x86_64__)
  if (raptor_have_avx2()) {
    float tile[8];
    for (std::size_t c0 = from; c0 < to; c0 += 4) {
      // A short last group repeats its last centroid, which cannot change a minimum twice.
      const float* c[4];
      for (std::size_t q = 0; q < 4; ++q) c[q] = centroids + std::min(c0 + q, to - 1) * dim;
      for (std::size_t i = lo; i < hi; i += 2) {
        const bool pair = i + 1 < hi;
        start_dots_2x4(vecs[i]->data(), vecs[pair ? i + 1 : i]->data(), c, dim, tile);
        for (int q = 0; q < 4; ++q) start_lower(1.0f - tile[q], nearest[i]);
        if (pair)
          for (int q = 0; q < 4; ++q) start_lower(1.0f - tile[4 + q], nearest[i + 1]);
      }
    }
    return;
  }
#endif
  for (std::size_t c = from; c < to; ++c)
    for (std::size_t i = lo; i < hi; ++i)
      start_lower(1.0f - dot::product(centroids + c * dim, vecs[i]->data(), dim), nearest[i]);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> pairs_at_least(std::span<const Vector* const> vectors, float threshold) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = vectors.size();
  if (n < 2) return out;
  const std::size_t d = vectors[0]->size();
  bool same = true;
  for (const Vector* v : vectors) same &= v->size() == d;
  if (!same || d == 0) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (dot(*vectors[i], *vectors[j]) >= threshold) out.emplace_back(i, j);
    return out;
  }
  auto row = [&](std::size_t i) { return vectors[std::min(i, n - 1)]->data(); };  // edges padded
  // Column blocks that stay in cache while every row above them passes by.
  constexpr std::size_t kCols = 256;
  float tile[16];
  for (std::size_t c0 = 0; c0 < n; c0 += kCols) {
    const std::size_t c1 = std::min(n, c0 + kCols);
    for (std::size_t i = 0; i + 1 < c1; i += 4) {
      const std::size_t j_start = std::max(c0, (i + 1) / 4 * 4);
      for (std::size_t j = j_start; j < c1; j += 4) {
        const float* a[4] = {row(i), row(i + 1), row(i + 2), row(i + 3)};
        const float* b[4] = {row(j), row(j + 1), row(j + 2), row(j + 3)};
#if defined(__x86_64__)
        if (raptor_have_avx2()) {
          dots_2x4(a[0], a[1], b[0], b[1], b[2], b[3], d, tile);
          dots_2x4(a[2], a[3], b[0], b[1], b[2], b[3], d, tile + 8);
        } else
#endif
        {
          for (int r = 0; r < 4; ++r)
            for (int q = 0; q < 4; ++q) tile[r * 4 + q] = dot_reduce8_order(a[r], b[q], d);
        }
        for (std::size_t r = 0; r < 4 && i + r < n; ++r)
          for (std::size_t q = 0; q < 4 && j + q < c1; ++q)
            if (j + q > i + r && tile[r * 4 + q] >= threshold) out.emplace_back(i + r, j + q);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void assign_nearest(std::span<const Vector* const> vectors, const std::vector<float>& centroids, std::size_t k,
                    std::size_t dim, std::vector<std::size_t>& out) {
  out.assign(vectors.size(), 0);
  std::vector<const float*> points(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) points[i] = vectors[i]->data();
  scan::best_centroids(points, std::span<const float>(centroids).first(std::min(centroids.size(), k * dim)), k, dim, out);
}

std::vector<std::size_t> farthest_point_picks_plain(std::span<const Vector* const> vectors, std::size_t k) {
  std::vector<std::size_t> picks;
  const std::size_t n = vectors.size();
  if (n == 0 || k == 0) return picks;
  std::vector<Vector> fixed;
  const std::vector<const Vector*> vecs = start_common_width(vectors, fixed);
  const std::size_t dim = vecs[0]->size();
  picks.push_back(0);
  std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
  while (picks.size() < k) {
    const float* last = vecs[picks.back()]->data();
    std::size_t pick = 0;
    float far = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      start_lower(1.0f - dot::product(last, vecs[i]->data(), dim), nearest[i]);
      if (nearest[i] > far) {
        far = nearest[i];
        pick = i;
      }
    }
    picks.push_back(pick);
  }
  return picks;
}

// The plain start compares every vector with every new centroid, k passes over all vectors that
// are bound by memory bandwidth. Here each block of vectors remembers how many centroids it has
// been compared with and its farthest member as of then (its key: the largest distance, the
// lowest index on equal ones). A distance only falls as centroids come, so a stale key is an
// upper bound of the block's true one. The block with the greatest key is brought up to date
// (one blocked product against every centroid it missed); once the greatest key belongs to an
// up-to-date block, no other vector can be farther, and its member is the pick the plain pass
// makes. Blocks whose vectors are all near a centroid fall behind and are never compared again.
std::vector<std::size_t> farthest_point_picks(std::span<const Vector* const> vectors, std::size_t k) {
  std::vector<std::size_t> picks;
  const std::size_t n = vectors.size();
  if (n == 0 || k == 0) return picks;
  std::vector<Vector> fixed;
  const std::vector<const Vector*> vecs = start_common_width(vectors, fixed);
  const std::size_t dim = vecs[0]->size();
  picks.reserve(k);
  picks.push_back(0);
  std::vector<float> centroids;
  centroids.reserve(k * dim);
  centroids.insert(centroids.end(), vecs[0]->begin(), vecs[0]->end());
  const std::size_t blocks = (n + kStartBlock - 1) / kStartBlock;
  std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
  std::vector<std::size_t> seen(blocks, 0);  // centroids each block has been compared with
  std::vector<float> key_dist(blocks, std::numeric_limits<float>::infinity());
  std::vector<std::size_t> key_index(blocks);
  for (std::size_t b = 0; b < blocks; ++b) key_index[b] = b * kStartBlock;
  while (picks.size() < k) {
    for (;;) {
      // Blocks hold ascending index ranges, so the first block with the greatest distance also
      // holds the lowest index among equal ones.
      std::size_t top = 0;
      for (std::size_t b = 1; b < blocks; ++b)
        if (key_dist[b] > key_dist[top]) top = b;
      if (seen[top] == picks.size()) {
        picks.push_back(key_index[top]);
        centroids.insert(centroids.end(), vecs[key_index[top]]->begin(), vecs[key_index[top]]->end());
        break;
      }
      const std::size_t lo = top * kStartBlock, hi = std::min(n, lo + kStartBlock);
      start_refresh(vecs, lo, hi, centroids.data(), seen[top], picks.size(), dim, nearest.data());
      seen[top] = picks.size();
      float far = -std::numeric_limits<float>::infinity();
      std::size_t at = lo;
      for (std::size_t i = lo; i < hi; ++i)
        if (nearest[i] > far) {
          far = nearest[i];
          at = i;
        }
      key_dist[top] = far;
      key_index[top] = at;
    }
  }
  return picks;
}

namespace {

std::vector<std::size_t> kmeans_direct(std::span<const Vector* const> vectors_in, std::size_t k,
                                       std::vector<float>* centroids_out = nullptr, bool bounds = true);

// Above this many vectors the clustering goes in two stages: its cost grows with the vectors
// times the clusters, and a tree's clusters grow with its sentences.
constexpr std::size_t kDirectLimit = 16384;
// The size of a first-stage group.
constexpr std::size_t kGroupSize = 4096;

// Each group's share of k clusters by the largest remainder, at least one cluster per non-empty
// group and never more clusters than members.
std::vector<std::size_t> group_shares(const std::vector<std::size_t>& sizes, std::size_t k) {
  const std::size_t groups = sizes.size();
  std::size_t n = 0;
  for (std::size_t s : sizes) n += s;
  std::vector<std::size_t> share(groups, 0);
  std::vector<std::pair<double, std::size_t>> rest;
  std::size_t given = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    if (sizes[g] == 0) continue;
    const double exact = static_cast<double>(k) * static_cast<double>(sizes[g]) / static_cast<double>(n);
    share[g] = std::clamp<std::size_t>(static_cast<std::size_t>(exact), 1, sizes[g]);
    given += share[g];
    rest.emplace_back(exact - static_cast<double>(share[g]), g);
  }
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t r = 0; given < k && !rest.empty(); r = (r + 1) % rest.size()) {
    const std::size_t g = rest[r].second;
    if (share[g] < sizes[g]) {
      ++share[g];
      ++given;
    } else if (std::all_of(rest.begin(), rest.end(), [&](const auto& e) { return share[e.second] >= sizes[e.second]; })) {
      break;
    }
  }
  return share;
}

// Two stages: the vectors into groups of about kGroupSize (k-means with that few centroids), then
// each group into its share of the k clusters, so every vector is compared with the centroids of
// its own group only. Clusters never span two groups; a group's clusters are numbered after those
// of the groups before it.
std::vector<std::size_t> kmeans_in_groups(std::span<const Vector* const> vectors, std::size_t k) {
  const std::size_t n = vectors.size();
  const std::size_t groups = (n + kGroupSize - 1) / kGroupSize;
  const auto coarse = kmeans_direct(vectors, groups);
  std::vector<std::vector<std::size_t>> members(groups);
  for (std::size_t i = 0; i < n; ++i) members[coarse[i]].push_back(i);
  for (const auto& m : members)
    if (m.size() == n) return kmeans_direct(vectors, k);  // nothing to split along
  std::vector<std::size_t> sizes(groups);
  for (std::size_t g = 0; g < groups; ++g) sizes[g] = members[g].size();
  const std::vector<std::size_t> share = group_shares(sizes, k);
  std::vector<std::size_t> assign(n, 0);
  std::size_t first = 0;
  std::vector<const Vector*> sub;
  for (std::size_t g = 0; g < groups; ++g) {
    if (members[g].empty()) continue;
    sub.clear();
    for (std::size_t i : members[g]) sub.push_back(vectors[i]);
    const auto inner = kmeans(std::span<const Vector* const>(sub), share[g]);
    for (std::size_t j = 0; j < inner.size(); ++j) assign[members[g][j]] = first + inner[j];
    first += share[g];
  }
  return assign;
}

}  // namespace

std::vector<std::size_t> kmeans(std::span<const Vector* const> vectors_in, std::size_t k) {
  if (vectors_in.size() > kDirectLimit && k > 1 && k < vectors_in.size()) return kmeans_in_groups(vectors_in, k);
  return kmeans_direct(vectors_in, k);
}

namespace {

// Element by element, four lanes at a time: each coordinate is summed (or divided) exactly as the
// one-at-a-time loop does it, so the centroids come out bit for bit the same, only sooner.
inline void add_into(float* __restrict c, const float* __restrict v, std::size_t d) {
  std::size_t j = 0;
#if defined(__x86_64__)
  for (; j + 4 <= d; j += 4) _mm_storeu_ps(c + j, _mm_add_ps(_mm_loadu_ps(c + j), _mm_loadu_ps(v + j)));
#endif
  for (; j < d; ++j) c[j] += v[j];
}

inline void divide_by(float* p, float by, std::size_t d) {
  std::size_t j = 0;
#if defined(__x86_64__)
  const __m128 q = _mm_set1_ps(by);
  for (; j + 4 <= d; j += 4) _mm_storeu_ps(p + j, _mm_div_ps(_mm_loadu_ps(p + j), q));
#endif
  for (; j < d; ++j) p[j] /= by;
}

// The nearest centroid of every vector, as assign_nearest finds it, for the iterations of one
// k-means. A pass that compares a vector with every centroid keeps the products; when centroid c
// has since moved by D_c in all, a vector of length |x| gains at most |x| D_c on it
// (Cauchy-Schwarz), plus the rounding of the products. A vector whose product with its own
// centroid, less its rounding, still exceeds every other bound keeps its centroid without being
// compared again; the rest are compared with every centroid as assign_nearest does (a product
// does not depend on the other vectors of its pass). So each assignment is the one a full pass
// gives, bit for bit, and once most clusters have settled a pass costs little more than one
// product a vector. The products take a float per vector and centroid: above kBoundsLimit of
// them every pass is a full one.
constexpr std::size_t kBoundsLimit = std::size_t(1) << 25;

// The largest of p[c] + x * grow[c] over c in [from, to).
float grown_max_plain(const float* p, const float* grow, float x, std::size_t from, std::size_t to, float m) {
  for (std::size_t c = from; c < to; ++c) {
    const float v = std::fma(x, grow[c], p[c]);
    m = v > m ? v : m;
  }
  return m;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float grown_max_avx2(const float* p, const float* grow, float x, std::size_t from,
                                                         std::size_t to, float m) {
  std::size_t c = from;
  if (to - from >= 8) {
    const __m256 vx = _mm256_set1_ps(x);
    __m256 vm = _mm256_set1_ps(m);
    for (; c + 8 <= to; c += 8) vm = _mm256_max_ps(vm, _mm256_fmadd_ps(vx, _mm256_loadu_ps(grow + c), _mm256_loadu_ps(p + c)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vm);
    for (float l : lanes) m = l > m ? l : m;
  }
  return grown_max_plain(p, grow, x, c, to, m);
}
#endif

float grown_max(const float* p, const float* grow, float x, std::size_t from, std::size_t to, float m) {
#if defined(__x86_64__)
  if (raptor_have_avx2()) return grown_max_avx2(p, grow, x, from, to, m);
#endif
  return grown_max_plain(p, grow, x, from, to, m);
}

class NearestWithBounds {
 public:
  NearestWithBounds(const std::vector<const Vector*>& vecs, std::size_t dim, std::size_t k, bool bounds)
      : vecs_(vecs), dim_(dim), k_(k), bounded_(bounds && k > 1 && vecs.size() * k <= kBoundsLimit) {
    if (!bounded_) return;
    norm_.resize(vecs.size());
    for (std::size_t i = 0; i < vecs.size(); ++i) {
      double s = 0;
      for (std::size_t j = 0; j < dim; ++j) s += double((*vecs[i])[j]) * (*vecs[i])[j];
      norm_[i] = std::sqrt(s);  // not finite for a vector that is not: it is then always compared
    }
    products_.resize(vecs.size() * k);
    pass_of_.assign(vecs.size(), 0);
    travel_.assign(1, std::vector<double>(k, 0.0));
  }

  // The first pass, every vector compared with every centroid.
  void first(const std::vector<float>& centroids, std::vector<std::size_t>& out) {
    out.assign(vecs_.size(), 0);
    if (bounded_) note_longest(centroids);
    std::vector<std::size_t> all(vecs_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    compare(all, centroids, out);
  }

  // A later pass: `before` the centroids of the previous one, whose assignment is `assigned`.
  void again(const std::vector<float>& before, const std::vector<float>& centroids, const std::vector<std::size_t>& assigned,
             std::vector<std::size_t>& out) {
    out = assigned;
    if (!bounded_) {
      assign_nearest(vecs_, centroids, k_, dim_, out);
      return;
    }
    // Each centroid's way since the first pass, summed pass by pass.
    std::vector<double> travel = travel_.back();
    bool sound = note_longest(centroids);
    for (std::size_t c = 0; c < k_; ++c) {
      double d2 = 0;
      for (std::size_t j = 0; j < dim_; ++j) {
        const double a = centroids[c * dim_ + j], b = before[c * dim_ + j];
        d2 += (a - b) * (a - b);
      }
      if (!std::isfinite(d2)) sound = false;
      travel[c] += std::sqrt(d2) * (1 + 1e-9);
    }
    travel_.push_back(std::move(travel));
    const std::size_t pass = travel_.size() - 1;
    if (!sound) {
      first(centroids, out);
      return;
    }
    // What each centroid has moved since each earlier pass, rounded up to a float.
    std::vector<std::vector<float>> since(pass);
    double farthest = 0;
    for (std::size_t t = 0; t < pass; ++t) {
      since[t].resize(k_);
      for (std::size_t c = 0; c < k_; ++c) {
        const double d = travel_[pass][c] - travel_[t][c];
        float up = static_cast<float>(d);
        if (double(up) < d) up = std::nextafter(up, std::numeric_limits<float>::infinity());
        since[t][c] = up;
        farthest = std::max(farthest, double(up));
      }
    }
    // A float product of `dim` terms summed in order lies within dim * 2^-24 * |x| |c| of the
    // exact one; four times that is the margin of a product, and the float sums of the bounds
    // (each within 2^-24 of its size) get a margin of their own.
    const double rounding = 4.0 * static_cast<double>(dim_) * 0x1p-24 * (longest_ + 1e-6);
    const double bound_rounding = 0x1p-20 * (longest_ + farthest + 2 * rounding + 1e-6);
    std::vector<std::size_t> recompare;
    for (std::size_t i = 0; i < vecs_.size(); ++i) {
      const double x = norm_[i];
      const std::size_t own = assigned[i];
      const std::uint32_t t = pass_of_[i];
      const float* p = products_.data() + i * k_;
      const float xf = std::nextafter(static_cast<float>(x), std::numeric_limits<float>::infinity());
      float m = -std::numeric_limits<float>::infinity();
      m = grown_max(p, since[t].data(), xf, 0, own, m);
      m = grown_max(p, since[t].data(), xf, own + 1, k_, m);
      const double others = double(m) + 2 * rounding * x + bound_rounding * x;
      // The product with its own centroid, in floats: within one more margin of the exact one.
      const double with_own = dot::product(vecs_[i]->data(), centroids.data() + own * dim_, dim_);
      if (!(with_own - 2 * rounding * x > others)) recompare.push_back(i);  // also for anything not a number
    }
    if (!recompare.empty()) compare(recompare, centroids, out);
  }

 private:
  // The longest centroid so far (false when one is not finite).
  bool note_longest(const std::vector<float>& centroids) {
    bool sound = true;
    for (std::size_t c = 0; c < k_; ++c) {
      double l2 = 0;
      for (std::size_t j = 0; j < dim_; ++j) l2 += double(centroids[c * dim_ + j]) * centroids[c * dim_ + j];
      if (!std::isfinite(l2)) sound = false;
      else longest_ = std::max(longest_, std::sqrt(l2));
    }
    return sound;
  }

  // Compares the vectors `which` with every centroid: their nearest into `out`, their products kept.
  void compare(const std::vector<std::size_t>& which, const std::vector<float>& centroids, std::vector<std::size_t>& out) {
    std::vector<const float*> points(which.size());
    for (std::size_t w = 0; w < which.size(); ++w) points[w] = vecs_[which[w]]->data();
    const auto cents = std::span<const float>(centroids).first(std::min(centroids.size(), k_ * dim_));
    std::vector<std::size_t> got(which.size());
    if (!bounded_) {
      scan::best_centroids(points, cents, k_, dim_, got);
    } else if (which.size() == vecs_.size()) {
      // Every vector, in order (`which` ascends): the products go straight to where they are kept.
      scan::best_centroids(points, cents, k_, dim_, got, products_);
      std::fill(pass_of_.begin(), pass_of_.end(), static_cast<std::uint32_t>(travel_.size() - 1));
    } else {
      std::vector<float> products(which.size() * k_);
      scan::best_centroids(points, cents, k_, dim_, got, products);
      const auto pass = static_cast<std::uint32_t>(travel_.size() - 1);
      for (std::size_t w = 0; w < which.size(); ++w) {
        std::copy_n(products.data() + w * k_, k_, products_.data() + which[w] * k_);
        pass_of_[which[w]] = pass;
      }
    }
    for (std::size_t w = 0; w < which.size(); ++w) out[which[w]] = got[w];
  }

  const std::vector<const Vector*>& vecs_;
  std::size_t dim_, k_;
  bool bounded_;
  double longest_ = 0;
  std::vector<double> norm_;
  std::vector<float> products_;              // vector i's products at its last comparison, at i * k + c
  std::vector<std::uint32_t> pass_of_;       // the pass of that comparison
  std::vector<std::vector<double>> travel_;  // per pass, how far each centroid has moved since the first
};

std::vector<std::size_t> kmeans_direct(std::span<const Vector* const> vectors_in, std::size_t k,
                                       std::vector<float>* centroids_out, bool bounds) {
  const std::size_t n = vectors_in.size();
  std::vector<std::size_t> assign(n, 0);
  if (n == 0 || k == 0) return assign;
  if (k >= n) {
    for (std::size_t i = 0; i < n; ++i) assign[i] = i % k;
    return assign;
  }
  const std::size_t dim = vectors_in[0]->size();
  std::vector<Vector> fixed;
  const std::vector<const Vector*> vecs = start_common_width(vectors_in, fixed);
  if (dim == 0) return assign;
  std::vector<float> centroids;
  centroids.reserve(k * dim);
  for (std::size_t p : farthest_point_picks(vecs, k)) centroids.insert(centroids.end(), vecs[p]->begin(), vecs[p]->end());

  std::vector<std::size_t> next;
  std::vector<std::size_t> counts;
  NearestWithBounds nearest(vecs, dim, k, bounds);
  std::vector<float> before;
  for (int iter = 0; iter < 20; ++iter) {
    if (iter == 0) nearest.first(centroids, next);
    else nearest.again(before, centroids, assign, next);
    const bool changed = next != assign;
    assign.swap(next);
    if (!changed) break;
    before = centroids;
    // New centroids: the members' mean, scaled to unit length when it is not (nearly) zero.
    std::fill(centroids.begin(), centroids.end(), 0.0f);
    counts.assign(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      float* c = centroids.data() + assign[i] * dim;
      const float* v = vecs[i]->data();
      add_into(c, v, dim);
      ++counts[assign[i]];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;
      float* p = centroids.data() + c * dim;
      divide_by(p, static_cast<float>(counts[c]), dim);
      float norm2 = 0;
      for (std::size_t j = 0; j < dim; ++j) norm2 += p[j] * p[j];
      const float norm = std::sqrt(norm2);
      if (norm > 1e-9f) divide_by(p, norm, dim);
    }
  }
  if (centroids_out) *centroids_out = std::move(centroids);
  return assign;
}

}  // namespace

std::vector<std::size_t> kmeans_plain(std::span<const Vector* const> vectors, std::size_t k) {
  return kmeans_direct(vectors, k, nullptr, false);
}

std::vector<std::size_t> kmeans(const std::vector<Vector>& vectors, std::size_t k) {
  std::vector<const Vector*> ptrs;
  ptrs.reserve(vectors.size());
  for (const auto& v : vectors) ptrs.push_back(&v);
  return kmeans(std::span<const Vector* const>(ptrs), k);
}

// ---- summaries ----

namespace {

bool retryable(const std::string& error) {
  constexpr std::string_view kTransport = "TransportError: ";
  if (!error.starts_with(kTransport)) return false;
  const std::string low = text::ascii_lower(std::string_view(error).substr(kTransport.size()));
  return low.find("cold-boot wedge") != std::string::npos || low.find("retryable") != std::string::npos ||
         low.find("in_queue") != std::string::npos;
}

std::string summary_of_reply(const std::string& reply) {
  if (auto v = json::parse(reply); v && v->is_object())
    if (const json::Value* s = v->find("summary"); s && s->is_string()) return s->as_string();
  return text::trim(reply);
}

std::string join_parts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {

std::string summarize_task(const std::vector<std::string>& texts) {
  json::Writer w;
  w.begin_object();
  w.key("task");
  w.string("raptor_summarize");
  w.key("passages");
  w.string(join_parts(texts, "\n\n"));
  w.end_object();
  return w.take();
}

// The summary from the first attempt's reply: a retryable failure is tried again (twice at most,
// 5 seconds apart) through `llm`.
std::expected<std::string, std::string> settle_summary(const std::string& task, std::expected<std::string, std::string> reply,
                                                       const LlmFn& llm, const SleepFn& sleep) {
  for (int retries = 0;; ++retries) {
    if (reply) return summary_of_reply(*reply);
    if (retries < 2 && retryable(reply.error())) {
      logging::warn(kRaptorTarget, "raptor summarize_cluster: retryable LLM error (cold-boot-wedge-shaped) — retrying",
                    {{"attempt", retries + 1}, {"max_attempts", 3}, {"error", reply.error()}, {"sleep_secs", 5}});
      sleep(std::chrono::seconds(5));
      reply = llm(task);
      continue;
    }
    return std::unexpected("summarize_cluster: LLM call: " + reply.error());
  }
}

}  // namespace

std::expected<std::string, std::string> summarize_cluster(const std::vector<std::string>& texts, const LlmFn& llm,
                                                          const SleepFn& sleep) {
  if (texts.empty()) return std::string();
  const std::string task = summarize_task(texts);
  return settle_summary(task, llm(task), llm, sleep);
}

namespace {

// The most summaries one embedding request carries.
constexpr std::size_t kSummaryEmbedBatch = 2048;

// The nodes' summary embeddings, many summaries to a request: a sidecar start per summary was
// most of a large tree's time. A request that fails or does not answer one vector per summary
// is made again one summary at a time, where a summary that embeds to nothing gets 384 zeros and
// the first error ends the build. A text's vector does not depend on the others in its request.
std::expected<void, std::string> embed_node_summaries(std::vector<RaptorNode>& nodes, const EmbedFn& embed) {
  for (std::size_t from = 0; from < nodes.size(); from += kSummaryEmbedBatch) {
    const std::size_t to = std::min(nodes.size(), from + kSummaryEmbedBatch);
    if (to - from > 1) {
      std::vector<std::string> texts;
      texts.reserve(to - from);
      for (std::size_t i = from; i < to; ++i) texts.push_back(nodes[i].summary);
      if (auto e = embed(texts); e && e->size() == texts.size()) {
        for (std::size_t i = from; i < to; ++i) nodes[i].embedding = std::move((*e)[i - from]);
        continue;
      }
    }
    for (std::size_t i = from; i < to; ++i) {
      auto e = embed({nodes[i].summary});
      if (!e) return std::unexpected(e.error());
      nodes[i].embedding = e->empty() ? Vector(kEmbeddingDim, 0.0f) : std::move(e->front());
    }
  }
  return {};
}

// Clusters the given vectors and makes one node per non-empty cluster, in cluster order.
std::expected<std::vector<RaptorNode>, std::string> build_level(
    std::span<const Vector* const> vectors, const std::vector<std::string>& texts, const std::vector<std::string>& ids,
    std::int64_t level, const LlmFn& llm, const EmbedFn& embed, const SleepFn& sleep, std::string_view embed_error) {
  const auto assign = kmeans(vectors, cluster_count(vectors.size()));
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < assign.size(); ++i) groups[assign[i]].push_back(i);
  std::vector<RaptorNode> nodes;
  nodes.reserve(groups.size());
  for (const auto& [cluster, members] : groups) {
    std::vector<std::string> member_texts;
    RaptorNode node;
    for (std::size_t i : members) {
      member_texts.push_back(texts[i]);
      node.child_ids.push_back(ids[i]);
    }
    auto summary = summarize_cluster(member_texts, llm, sleep);
    if (!summary) return std::unexpected(summary.error());
    node.id = fmt::format("raptor_l{}_root_{:04}", level, nodes.size());
    node.summary = std::move(*summary);
    node.level = level;
    nodes.push_back(std::move(node));
  }
  if (auto e = embed_node_summaries(nodes, embed); !e) return std::unexpected(fmt::format("{}: {}", embed_error, e.error()));
  return nodes;
}

}  // namespace

std::expected<std::vector<RaptorNode>, std::string> cluster_and_summarize(const std::vector<SentenceRow>& rows,
                                                                          const LlmFn& llm, const EmbedFn& embed,
                                                                          const SleepFn& sleep) {
  // A stored vector of another width can only come from a damaged file: it takes no part.
  std::vector<const Vector*> vecs;
  std::vector<std::string> texts, ids;
  std::size_t skipped = 0;
  for (const auto& r : rows) {
    if (r.embedding.size() != kEmbeddingDim) {
      ++skipped;
      continue;
    }
    vecs.push_back(&r.embedding);
    texts.push_back(r.text);
    ids.push_back(r.id);
  }
  if (skipped)
    logging::warn(kRaptorTarget, "raptor: skipping sentence rows whose embedding is not 384 wide",
                  {{"skipped", skipped}, {"rows", rows.size()}});
  if (vecs.empty()) return std::vector<RaptorNode>{};
  return build_level(vecs, texts, ids, 1, llm, embed, sleep, "cluster_and_summarize: embed summary");
}

std::expected<std::vector<RaptorNode>, std::string> cluster_and_summarize_raptor(const std::vector<RaptorNode>& nodes,
                                                                                 std::int64_t level, const LlmFn& llm,
                                                                                 const EmbedFn& embed,
                                                                                 const SleepFn& sleep) {
  if (nodes.empty()) return std::vector<RaptorNode>{};
  std::vector<const Vector*> vecs;
  std::vector<std::string> texts, ids;
  for (const auto& n : nodes) {
    vecs.push_back(&n.embedding);
    texts.push_back(n.summary);
    ids.push_back(n.id);
  }
  return build_level(vecs, texts, ids, level, llm, embed, sleep, "cluster_and_summarize_raptor: embed");
}

void link_parents(std::vector<RaptorNode>& children, const std::vector<RaptorNode>& parents) {
  std::unordered_map<std::string, std::string> parent_of;
  for (const auto& p : parents)
    for (const auto& c : p.child_ids) parent_of[c] = p.id;
  for (auto& c : children)
    if (auto it = parent_of.find(c.id); it != parent_of.end()) c.parent_id = it->second;
}

std::expected<void, std::string> write_raptor_nodes(sqlite::Db& db, const std::vector<RaptorNode>& nodes) {
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected("write_raptor_nodes: begin tx: " + err_text(tx.error()));
  if (auto d = db.exec("DELETE FROM raptor_nodes"); !d)
    return std::unexpected("write_raptor_nodes: delete raptor_nodes: " + err_text(d.error()));
  {
    auto st = db.prepare(
        "INSERT OR REPLACE INTO raptor_nodes (id, parent_id, level, summary, embedding, child_ids) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)");
    for (const auto& n : nodes) {
      if (!st) return std::unexpected(fmt::format("write_raptor_nodes: INSERT {}: {}", n.id, err_text(st.error())));
      const auto blob = floats_to_blob(n.embedding);
      st->reset();
      auto r = st->bind_all(n.id, n.parent_id, n.level, n.summary, sqlite::Blob{std::span<const std::uint8_t>(blob)},
                            string_list_json(n.child_ids));
      if (r) r = st->run();
      if (!r) return std::unexpected(fmt::format("write_raptor_nodes: INSERT {}: {}", n.id, err_text(r.error())));
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected("write_raptor_nodes: commit: " + err_text(c.error()));
  return {};
}

namespace {

// Where one level's items live: the sentence rows (level 1) or the themes of the level below,
// made by this build and waiting in its temporary table. Items are named by their rowid.
struct LevelSource {
  std::string table;   // "main.sentence_index" or "temp.raptor_build"
  std::string filter;  // the rows of this level, an SQL condition
  std::string text;    // the column summarised: "text" or "summary"
};

// Themes summarised together, and embedded, per call of the sidecar.
constexpr std::size_t kThemeBatch = 512;
// Rows read per step when every vector of a large level is passed once.
constexpr std::size_t kScanChunk = 8192;

std::string tree_sql_err(std::string_view op, const sqlite::Error& e) { return fmt::format("{}: {}", op, err_text(e)); }

// The rowids of the level's items, in rowid order; at level 1 only rows whose embedding is
// 384 wide take part (another width can only come from a damaged file).
std::expected<std::vector<std::int64_t>, std::string> level_keys(sqlite::Db& db, const LevelSource& src, bool only_full) {
  auto st = db.prepare(fmt::format("SELECT rowid, length(embedding), typeof(embedding) FROM {} WHERE {} ORDER BY rowid",
                                   src.table, src.filter));
  if (!st) return std::unexpected(tree_sql_err("load_all_sentence_chunks: prepare", st.error()));
  std::vector<std::int64_t> keys;
  std::size_t skipped = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(tree_sql_err("load_all_sentence_chunks: query", row.error()));
    if (!*row) break;
    const std::int64_t key = sqlite3_column_int64(st->raw(), 0);
    const std::int64_t bytes = sqlite3_column_int64(st->raw(), 1);
    const bool blob = sqlite3_column_type(st->raw(), 2) == SQLITE_TEXT &&
                      std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), 2))) == "blob";
    if (only_full && (!blob || bytes != static_cast<std::int64_t>(kEmbeddingDim * 4))) {
      ++skipped;
      continue;
    }
    keys.push_back(key);
  }
  if (skipped)
    logging::warn(kRaptorTarget, "raptor: skipping sentence rows whose embedding is not 384 wide",
                  {{"skipped", skipped}, {"rows", keys.size() + skipped}});
  return keys;
}

Vector column_vector(sqlite::Statement& st, int col) {
  if (sqlite3_column_type(st.raw(), col) != SQLITE_BLOB) {
    auto b = st.blob(col);
    return b ? blob_to_floats(*b) : Vector{};
  }
  const void* p = sqlite3_column_blob(st.raw(), col);
  const int n = sqlite3_column_bytes(st.raw(), col);
  return blob_to_floats(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)));
}

// Reads items of a level by rowid: their vectors, or their ids and texts.
class LevelReader {
 public:
  static std::expected<LevelReader, std::string> open(sqlite::Db& db, const LevelSource& src) {
    auto v = db.prepare(fmt::format("SELECT embedding FROM {} WHERE rowid = ?1", src.table));
    if (!v) return std::unexpected(tree_sql_err("load_all_sentence_chunks: prepare", v.error()));
    auto t = db.prepare(fmt::format("SELECT id, {} FROM {} WHERE rowid = ?1", src.text, src.table));
    if (!t) return std::unexpected(tree_sql_err("load_all_sentence_chunks: prepare", t.error()));
    return LevelReader(std::move(*v), std::move(*t));
  }
  std::expected<Vector, std::string> vector(std::int64_t key) {
    vec_.reset();
    if (auto b = vec_.bind(1, key); !b) return std::unexpected(tree_sql_err("load_all_sentence_chunks: query", b.error()));
    auto row = vec_.step();
    if (!row) return std::unexpected(tree_sql_err("load_all_sentence_chunks: query", row.error()));
    if (!*row) return std::unexpected(fmt::format("load_all_sentence_chunks: row {} went away during the build", key));
    return column_vector(vec_, 0);
  }
  std::expected<std::pair<std::string, std::string>, std::string> id_and_text(std::int64_t key) {
    text_.reset();
    if (auto b = text_.bind(1, key); !b) return std::unexpected(tree_sql_err("load_all_sentence_chunks: query", b.error()));
    auto row = text_.step();
    if (!row) return std::unexpected(tree_sql_err("load_all_sentence_chunks: query", row.error()));
    if (!*row) return std::unexpected(fmt::format("load_all_sentence_chunks: row {} went away during the build", key));
    auto id = text_.text(0);
    auto t = text_.text(1);
    if (!id || !t) return std::unexpected(tree_sql_err("load_all_sentence_chunks: row", !id ? id.error() : t.error()));
    return std::pair{std::move(*id), std::move(*t)};
  }

 private:
  LevelReader(sqlite::Statement v, sqlite::Statement t) : vec_(std::move(v)), text_(std::move(t)) {}
  sqlite::Statement vec_, text_;
};

// Takes the clusters of a level as they are found, summarises and embeds them a batch at a time
// and stores each made theme in the build's temporary table; links the level below to it.
class LevelWriter {
 public:
  LevelWriter(sqlite::Db& db, LevelReader& reader, const TreeBuild& build, std::int64_t level, std::size_t total,
              std::string_view embed_error)
      : db_(db), reader_(reader), build_(build), level_(level), total_(total), embed_error_(embed_error) {}

  std::expected<void, std::string> add(std::vector<std::int64_t> members) {
    pending_.push_back(std::move(members));
    if (pending_.size() >= kThemeBatch) return flush();
    return {};
  }

  std::expected<void, std::string> flush() {
    if (pending_.empty()) return {};
    std::vector<RaptorNode> nodes(pending_.size());
    std::vector<std::string> tasks(pending_.size());
    for (std::size_t c = 0; c < pending_.size(); ++c) {
      std::vector<std::string> texts;
      for (std::int64_t key : pending_[c]) {
        auto it = reader_.id_and_text(key);
        if (!it) return std::unexpected(it.error());
        nodes[c].child_ids.push_back(std::move(it->first));
        texts.push_back(std::move(it->second));
      }
      if (!texts.empty()) tasks[c] = summarize_task(texts);
    }
    std::vector<std::size_t> asked;  // clusters with members, whose tasks go out
    std::vector<std::string> out_tasks;
    for (std::size_t c = 0; c < tasks.size(); ++c)
      if (!tasks[c].empty()) {
        asked.push_back(c);
        out_tasks.push_back(tasks[c]);
      }
    std::vector<std::expected<std::string, std::string>> replies;
    if (build_.llm_many && out_tasks.size() > 1) replies = build_.llm_many(out_tasks);
    if (replies.size() != out_tasks.size()) {
      replies.clear();
      for (const auto& t : out_tasks) replies.push_back(build_.llm(t));
    }
    for (std::size_t a = 0; a < asked.size(); ++a) {
      auto summary = settle_summary(out_tasks[a], std::move(replies[a]), build_.llm, build_.sleep);
      if (!summary) return std::unexpected(summary.error());
      nodes[asked[a]].summary = std::move(*summary);
    }
    for (auto& n : nodes) {
      n.id = fmt::format("raptor_l{}_root_{:04}", level_, made_++);
      n.level = level_;
    }
    if (auto e = embed_node_summaries(nodes, build_.embed); !e)
      return std::unexpected(fmt::format("{}: {}", embed_error_, e.error()));
    if (auto w = store(nodes); !w) return w;
    pending_.clear();
    if (build_.progress) build_.progress(TreeProgress{level_, made_, std::max(total_, made_)});
    return {};
  }

  std::size_t made() const { return made_; }

 private:
  std::expected<void, std::string> store(const std::vector<RaptorNode>& nodes) {
    auto ins = db_.prepare(
        "INSERT INTO temp.raptor_build (id, level, summary, embedding, child_ids) VALUES (?1, ?2, ?3, ?4, ?5)");
    auto link = db_.prepare("UPDATE temp.raptor_build SET parent_id = ?1 WHERE id = ?2 AND level = ?3");
    if (!ins || !link) return std::unexpected(tree_sql_err("raptor build: stage", !ins ? ins.error() : link.error()));
    for (const auto& n : nodes) {
      const auto blob = floats_to_blob(n.embedding);
      ins->reset();
      auto r = ins->bind_all(n.id, n.level, n.summary, sqlite::Blob{std::span<const std::uint8_t>(blob)},
                             string_list_json(n.child_ids));
      if (r) r = ins->run();
      if (!r) return std::unexpected(tree_sql_err("raptor build: stage " + n.id, r.error()));
      // The level below learns its parent; a later parent of the same child wins.
      if (level_ > 1)
        for (const auto& child : n.child_ids) {
          link->reset();
          auto l = link->bind_all(n.id, child, level_ - 1);
          if (l) l = link->run();
          if (!l) return std::unexpected(tree_sql_err("raptor build: link " + child, l.error()));
        }
    }
    return {};
  }

  sqlite::Db& db_;
  LevelReader& reader_;
  const TreeBuild& build_;
  std::int64_t level_;
  std::size_t total_;
  std::string embed_error_;
  std::vector<std::vector<std::int64_t>> pending_;
  std::size_t made_ = 0;
};

// Hands the clusters of an assignment (cluster indices from `first`) to the writer in cluster
// order, members in the given order.
std::expected<void, std::string> emit_clusters(const std::vector<std::size_t>& assign, const std::vector<std::int64_t>& keys,
                                               LevelWriter& out) {
  std::map<std::size_t, std::vector<std::int64_t>> groups;
  for (std::size_t i = 0; i < assign.size(); ++i) groups[assign[i]].push_back(keys[i]);
  for (auto& [cluster, members] : groups)
    if (auto a = out.add(std::move(members)); !a) return a;
  return {};
}

std::expected<std::vector<Vector>, std::string> read_vectors(LevelReader& reader, const std::vector<std::int64_t>& keys) {
  std::vector<Vector> out;
  out.reserve(keys.size());
  for (std::int64_t key : keys) {
    auto v = reader.vector(key);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<const Vector*> pointers(const std::vector<Vector>& v) {
  std::vector<const Vector*> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(&x);
  return out;
}

Vector at_width(Vector v, std::size_t dim) {
  v.resize(dim, 0.0f);
  return v;
}

// One level of the tree from its items: the number of themes made.
std::expected<std::size_t, std::string> build_level_streamed(sqlite::Db& db, const LevelSource& src, std::int64_t level,
                                                             const TreeBuild& build, std::string_view embed_error) {
  auto keys = level_keys(db, src, level == 1);
  if (!keys) return std::unexpected(keys.error());
  const std::size_t n = keys->size();
  if (n == 0) return 0;
  auto reader = LevelReader::open(db, src);
  if (!reader) return std::unexpected(reader.error());
  const std::size_t k = cluster_count(n);
  LevelWriter out(db, *reader, build, level, k, embed_error);

  if (n <= build.held_vectors) {
    // Small enough to hold: the very clustering of `kmeans` over every vector at once.
    auto vecs = read_vectors(*reader, *keys);
    if (!vecs) return std::unexpected(vecs.error());
    const auto assign = kmeans(std::span<const Vector* const>(pointers(*vecs)), k);
    vecs->clear();
    vecs->shrink_to_fit();
    if (auto e = emit_clusters(assign, *keys, out); !e) return std::unexpected(e.error());
  } else {
    // Groups of about kGroupSize: centroids from k-means over an even sample of the level, then
    // every vector, read once in chunks, goes to its nearest group centroid.
    const std::size_t groups = (n + build.group_size - 1) / build.group_size;
    const std::size_t samples = std::min(n, std::max<std::size_t>(std::min<std::size_t>(32768, build.held_vectors), groups * 16));
    std::vector<std::int64_t> sample_keys(samples);
    for (std::size_t i = 0; i < samples; ++i) sample_keys[i] = (*keys)[i * n / samples];
    auto sample = read_vectors(*reader, sample_keys);
    if (!sample) return std::unexpected(sample.error());
    const std::size_t dim = sample->front().size();
    if (dim == 0) return std::unexpected(std::string("raptor build: the level's first vector is empty"));
    for (auto& v : *sample) v = at_width(std::move(v), dim);
    std::vector<float> centroids;
    (void)kmeans_direct(std::span<const Vector* const>(pointers(*sample)), groups, &centroids);
    if (centroids.size() != groups * dim)
      return std::unexpected(fmt::format("raptor build: no {} group centroids from {} samples", groups, samples));
    sample->clear();
    sample->shrink_to_fit();
    std::vector<std::vector<std::int64_t>> members(groups);
    {
      // One pass over the level in rowid order, the items among its rows taken as they come.
      auto scan = db.prepare(fmt::format("SELECT rowid, embedding FROM {} WHERE {} ORDER BY rowid", src.table, src.filter));
      if (!scan) return std::unexpected(tree_sql_err("load_all_sentence_chunks: prepare", scan.error()));
      std::vector<Vector> chunk;
      std::vector<std::size_t> near;
      std::size_t next = 0;
      for (std::size_t from = 0; from < n; from += kScanChunk) {
        const std::size_t to = std::min(n, from + kScanChunk);
        chunk.clear();
        while (next < to) {
          auto row = scan->step();
          if (!row) return std::unexpected(tree_sql_err("load_all_sentence_chunks: query", row.error()));
          if (!*row) return std::unexpected(std::string("load_all_sentence_chunks: rows went away during the build"));
          if (sqlite3_column_int64(scan->raw(), 0) != (*keys)[next]) continue;  // not an item of this level
          chunk.push_back(at_width(column_vector(*scan, 1), dim));
          ++next;
        }
        assign_nearest(pointers(chunk), centroids, groups, dim, near);
        for (std::size_t i = from; i < to; ++i) members[near[i - from]].push_back((*keys)[i]);
      }
    }
    // A group too large to hold (vectors that k-means cannot tell apart) is cut in row order.
    std::vector<std::vector<std::int64_t>> parts;
    for (auto& m : members) {
      if (m.empty()) continue;
      for (std::size_t from = 0; from < m.size(); from += build.held_vectors)
        parts.emplace_back(m.begin() + static_cast<std::ptrdiff_t>(from),
                           m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), from + build.held_vectors)));
      std::vector<std::int64_t>().swap(m);
    }
    std::vector<std::size_t> sizes;
    for (const auto& p : parts) sizes.push_back(p.size());
    const auto share = group_shares(sizes, k);
    for (std::size_t g = 0; g < parts.size(); ++g) {
      auto vecs = read_vectors(*reader, parts[g]);
      if (!vecs) return std::unexpected(vecs.error());
      for (auto& v : *vecs) v = at_width(std::move(v), dim);
      const auto inner = kmeans(std::span<const Vector* const>(pointers(*vecs)), share[g]);
      vecs->clear();
      if (auto e = emit_clusters(inner, parts[g], out); !e) return std::unexpected(e.error());
      std::vector<std::int64_t>().swap(parts[g]);
    }
  }
  if (auto f = out.flush(); !f) return std::unexpected(f.error());
  return out.made();
}

// Ends the build's read snapshot and drops its temporary table, whatever happened.
struct BuildScope {
  sqlite::Db& db;
  bool open = false;
  ~BuildScope() {
    if (open) (void)db.exec("ROLLBACK");
    (void)db.exec("DROP TABLE IF EXISTS temp.raptor_build");
  }
};

}  // namespace

std::expected<std::size_t, std::string> raptor_rebuild(sqlite::Db& db, const TreeBuild& build) {
  BuildScope scope{db};
  (void)db.exec("DROP TABLE IF EXISTS temp.raptor_build");
  // One snapshot of sentence_index for the whole build, as one read of all rows would give.
  if (auto b = db.exec("BEGIN"); !b) return std::unexpected(tree_sql_err("load_all_sentence_chunks: query", b.error()));
  scope.open = true;
  if (auto c = db.exec("CREATE TEMP TABLE raptor_build (ord INTEGER PRIMARY KEY, id TEXT NOT NULL, level INTEGER NOT NULL, "
                       "summary TEXT NOT NULL, embedding BLOB NOT NULL, child_ids TEXT NOT NULL, parent_id TEXT);\n"
                       "CREATE INDEX temp.raptor_build_id ON raptor_build (id, level);");
      !c)
    return std::unexpected(tree_sql_err("raptor build: stage", c.error()));
  std::size_t below = 0;
  {
    auto l1 = build_level_streamed(db, {"main.sentence_index", "1", "text"}, 1, build, "cluster_and_summarize: embed summary");
    if (!l1) return std::unexpected(l1.error());
    below = *l1;
  }
  for (std::int64_t level = 2; level <= 3 && below >= 8; ++level) {
    auto made = build_level_streamed(db, {"temp.raptor_build", fmt::format("level = {}", level - 1), "summary"}, level, build,
                                     "cluster_and_summarize_raptor: embed");
    if (!made) return std::unexpected(made.error());
    below = *made;
  }
  if (auto c = db.exec("COMMIT"); !c) return std::unexpected(tree_sql_err("raptor build: end read", c.error()));
  scope.open = false;

  // Every node exists: raptor_nodes is replaced in one transaction, level by level in the
  // order the nodes were made.
  auto tx = sqlite::Transaction::begin(db);
  if (!tx) return std::unexpected("write_raptor_nodes: begin tx: " + err_text(tx.error()));
  if (auto d = db.exec("DELETE FROM raptor_nodes"); !d)
    return std::unexpected("write_raptor_nodes: delete raptor_nodes: " + err_text(d.error()));
  std::size_t written = 0;
  {
    auto from = db.prepare("SELECT id, parent_id, level, summary, embedding, child_ids FROM temp.raptor_build ORDER BY level, ord");
    auto st = db.prepare(
        "INSERT OR REPLACE INTO raptor_nodes (id, parent_id, level, summary, embedding, child_ids) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)");
    if (!from) return std::unexpected("write_raptor_nodes: read staged nodes: " + err_text(from.error()));
    for (;;) {
      auto row = from->step();
      if (!row) return std::unexpected("write_raptor_nodes: read staged nodes: " + err_text(row.error()));
      if (!*row) break;
      const std::string id = from->text(0).value_or("");
      if (!st) return std::unexpected(fmt::format("write_raptor_nodes: INSERT {}: {}", id, err_text(st.error())));
      auto parent = from->optional_text(1);
      auto level = from->int64(2);
      auto summary = from->text(3);
      auto blob = from->blob(4);
      auto kids = from->text(5);
      if (!parent || !level || !summary || !blob || !kids)
        return std::unexpected(fmt::format("write_raptor_nodes: INSERT {}: staged row unreadable", id));
      st->reset();
      auto r = st->bind_all(id, *parent, *level, *summary, sqlite::Blob{std::span<const std::uint8_t>(*blob)}, *kids);
      if (r) r = st->run();
      if (!r) return std::unexpected(fmt::format("write_raptor_nodes: INSERT {}: {}", id, err_text(r.error())));
      ++written;
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected("write_raptor_nodes: commit: " + err_text(c.error()));
  return written;
}

std::expected<std::size_t, std::string> raptor_rebuild(sqlite::Db& db, const EmbedFn& embed, const LlmFn& llm,
                                                       const SleepFn& sleep) {
  TreeBuild build;
  build.embed = embed;
  build.llm = llm;
  build.sleep = sleep;
  return raptor_rebuild(db, build);
}

// ---- tree query ----

namespace {

// The similarity of the question and a stored blob (its bytes copied as they are, no decoding); a
// blob whose length is not a multiple of 4 is an empty vector and scores 0.
float dot_with_blob(std::span<const float> q, const void* blob, std::size_t bytes) {
  if (bytes % 4 != 0 || blob == nullptr) return 0;
  const std::size_t n = std::min(q.size(), bytes / 4);
  static_assert(std::endian::native == std::endian::little, "blobs hold little-endian floats");
  // The blob need not be aligned for floats: its bytes go into a buffer this thread keeps.
  thread_local std::vector<float> x;
  x.resize(n);
  if (n > 0) std::memcpy(x.data(), blob, n * 4);
  return dot::product(q.data(), x.data(), n);
}

// A node of the walk: what is needed to go on from it.
struct WalkNode {
  std::string id;
  std::string child_ids;  // JSON text, parsed only for the two nodes whose sentences are read
  float score = 0;
};

// The two best nodes of a set read in order: a node displaces a kept one only by scoring strictly
// higher, so among equal scores the earlier stays first (as a stable sort keeps them).
struct BestTwo {
  std::vector<WalkNode> kept;
  void offer(WalkNode&& n) {
    if (kept.size() < 2) {
      const bool front = !kept.empty() && n.score > kept[0].score;
      kept.insert(front ? kept.begin() : kept.end(), std::move(n));
      return;
    }
    if (!(n.score > kept[1].score)) return;
    if (n.score > kept[0].score) {
      kept[1] = std::move(kept[0]);
      kept[0] = std::move(n);
    } else {
      kept[1] = std::move(n);
    }
  }
};

// Reads the statement's rows (id, level, summary, embedding, child_ids and, for children, parent_id),
// scoring each against the question as it comes and offering it to the set `pick` names for it;
// the highest level seen goes to `max_level`.
template <class Pick>
std::expected<void, std::string> walk_rows(sqlite::Statement& st, std::string_view op, std::span<const float> q,
                                           const Pick& pick, std::int64_t& max_level) {
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(fmt::format("{}: query: {}", op, err_text(row.error())));
    if (!*row) break;
    auto id = st.text(0);
    auto level = st.int64(1);
    auto kids = st.text(4);
    const bool blob = sqlite3_column_type(st.raw(), 3) == SQLITE_BLOB;
    if (!id || !level || !blob || !kids) {
      const sqlite::Error e = !id ? id.error() : !level ? level.error() : !blob ? st.blob(3).error() : kids.error();
      return std::unexpected(fmt::format("{}: row: {}", op, err_text(e)));
    }
    auto set = pick(st);
    if (!set) return std::unexpected(fmt::format("{}: row: {}", op, err_text(set.error())));
    max_level = std::max(max_level, *level);
    const float score = dot_with_blob(q, sqlite3_column_blob(st.raw(), 3),
                                      static_cast<std::size_t>(sqlite3_column_bytes(st.raw(), 3)));
    (*set)->offer(WalkNode{std::move(*id), std::move(*kids), score});
  }
  return {};
}

}  // namespace

std::expected<std::vector<RaptorCandidate>, std::string> raptor_query(sqlite::Db& db, std::span<const float> question) {
  // Each set of nodes is scored as its rows are read, and only its two best are kept: the walk
  // follows no other node, so nothing else of the set is decoded or held.
  BestTwo current;
  std::int64_t level = 0;
  {
    auto st = db.prepare("SELECT id, level, summary, embedding, child_ids FROM raptor_nodes WHERE parent_id IS NULL");
    if (!st) return std::unexpected("load_raptor_nodes: prepare: " + err_text(st.error()));
    const auto all = [&](const sqlite::Statement&) -> sqlite::Result<BestTwo*> { return &current; };
    if (auto r = walk_rows(*st, "load_raptor_nodes", question, all, level); !r) return std::unexpected(r.error());
  }
  if (current.kept.empty()) return std::vector<RaptorCandidate>{};
  if (level >= 2) {
    // The children of both kept nodes come from one statement, so a table without an index on
    // parent_id is scanned once a level rather than twice. Each child joins its own parent's
    // set, read in the database's order as a statement of its own would give it; the first
    // parent's set comes before the second's, so its two best are offered first.
    auto kids = db.prepare(
        "SELECT id, level, summary, embedding, child_ids, parent_id FROM raptor_nodes WHERE parent_id IN (?1, ?2)");
    if (!kids) return std::unexpected("load_raptor_children: prepare: " + err_text(kids.error()));
    for (; level >= 2; --level) {
      BestTwo of_first, of_second;
      const std::string first = current.kept[0].id;
      const std::string second = current.kept.size() > 1 ? current.kept[1].id : first;
      kids->reset();
      if (auto b = kids->bind_all(first, second); !b)
        return std::unexpected("load_raptor_children: query: " + err_text(b.error()));
      const auto parent_set = [&](const sqlite::Statement& st) -> sqlite::Result<BestTwo*> {
        auto parent = st.text(5);
        if (!parent) return std::unexpected(parent.error());
        return *parent == first ? &of_first : &of_second;
      };
      std::int64_t ignored = 0;
      if (auto r = walk_rows(*kids, "load_raptor_children", question, parent_set, ignored); !r)
        return std::unexpected(r.error());
      BestTwo next;
      for (auto* set : {&of_first, &of_second})
        for (auto& n : set->kept) next.offer(std::move(n));
      current = std::move(next);
    }
  }
  std::vector<std::string> ids;
  for (const auto& n : current.kept)
    for (auto& id : parse_string_list(n.child_ids))
      if (ids.size() < 20) ids.push_back(std::move(id));
  std::vector<RaptorCandidate> out;
  if (ids.empty()) return out;
  auto st = db.prepare(
      "SELECT meeting_id, ts_start, ts_end, speaker_id, text, embedding, entity_refs FROM sentence_index WHERE id = ?1");
  if (!st) return std::unexpected(fmt::format("load_sentence_chunks_by_ids: {}: {}", ids.front(), err_text(st.error())));
  for (const auto& id : ids) {
    auto c = sqlite::query_row(
        *st,
        [&](const sqlite::Statement& s) -> sqlite::Result<RaptorCandidate> {
          RaptorCandidate c;
          auto m = s.text(0);
          auto a = s.real(1);
          auto b = s.real(2);
          auto sp = s.optional_text(3);
          auto t = s.text(4);
          const bool blob = sqlite3_column_type(s.raw(), 5) == SQLITE_BLOB;
          auto refs = s.optional_text(6);
          if (!m || !a || !b || !sp || !t || !blob || !refs)
            return std::unexpected(!m ? m.error() : !a ? a.error() : !b ? b.error() : !sp ? sp.error()
                                   : !t ? t.error() : !blob ? s.blob(5).error() : refs.error());
          c.id = id;
          c.meeting_id = std::move(*m);
          c.ts_start = *a;
          c.ts_end = *b;
          c.speaker_id = std::move(*sp);
          c.text = std::move(*t);
          c.score = dot_with_blob(question, sqlite3_column_blob(s.raw(), 5),
                                  static_cast<std::size_t>(sqlite3_column_bytes(s.raw(), 5)));
          c.entity_refs = parse_string_list(*refs ? std::optional<std::string_view>(**refs) : std::nullopt);
          return c;
        },
        id);
    if (!c) {
      if (c.error().no_rows()) continue;  // deleted since the tree was built
      return std::unexpected(fmt::format("load_sentence_chunks_by_ids: {}: {}", id, err_text(c.error())));
    }
    out.push_back(std::move(*c));
  }
  std::stable_sort(out.begin(), out.end(), [](const RaptorCandidate& a, const RaptorCandidate& b) { return a.score > b.score; });
  return out;
}

std::expected<std::vector<RaptorCandidate>, std::string> meeting_sentences(sqlite::Db& db,
                                                                           const std::vector<std::string>& meeting_ids,
                                                                           std::span<const float> question) {
  std::vector<RaptorCandidate> out;
  if (meeting_ids.empty()) return out;
  const auto asked = std::span(meeting_ids).first(std::min(meeting_ids.size(), sqlite::IN_LIST_BATCH));
  auto st = db.prepare(
      "SELECT id, meeting_id, ts_start, ts_end, speaker_id, text, embedding FROM sentence_index WHERE meeting_id IN (" +
      sqlite::numbered_placeholders(1, asked.size()) + ")");
  if (!st) return std::unexpected("meeting_sentences: prepare: " + err_text(st.error()));
  if (auto b = st->bind_each(1, asked); !b) return std::unexpected("meeting_sentences: query: " + err_text(b.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected("meeting_sentences: query: " + err_text(row.error()));
    if (!*row) break;
    auto id = st->text(0);
    auto m = st->text(1);
    auto a = st->real(2);
    auto b = st->real(3);
    auto sp = st->optional_text(4);
    auto t = st->text(5);
    if (!id || !m || !a || !b || !sp || !t) continue;
    RaptorCandidate c;
    c.id = std::move(*id);
    c.meeting_id = std::move(*m);
    c.ts_start = *a;
    c.ts_end = *b;
    c.speaker_id = std::move(*sp);
    c.text = std::move(*t);
    if (sqlite3_column_type(st->raw(), 6) == SQLITE_BLOB)
      c.score = dot_with_blob(question, sqlite3_column_blob(st->raw(), 6),
                              static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 6)));
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<types::QueryHit> spoken_hits(const std::vector<RaptorCandidate>& candidates, std::size_t limit) {
  std::vector<types::QueryHit> out;
  for (const auto& c : candidates) {
    if (out.size() >= limit) break;
    types::QueryHit h = candidate_to_query_hit_pub(c);
    h.excerpt = spoken_text(h.excerpt);
    if (h.excerpt.empty()) continue;
    if (h.speaker) h.speaker = plain_speaker(*h.speaker);
    out.push_back(std::move(h));
  }
  return out;
}

types::QueryHit candidate_to_query_hit_pub(const RaptorCandidate& c) {
  types::QueryHit h;
  h.ts_range = std::pair{c.ts_start, c.ts_end};
  h.path = "meeting/" + c.meeting_id + ".md";
  h.excerpt = c.text;
  h.meeting_id = c.meeting_id;
  h.speaker = c.speaker_id;
  h.score = c.score;
  return h;
}

}  // namespace memory::raptor
