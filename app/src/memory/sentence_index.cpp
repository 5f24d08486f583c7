/*
 * Cuts meeting transcripts into chunks of up to three sentences, stores them with their embeddings
 * and entity names, and finds them again by keyword or by meeting. sentence_chunk makes the
 * chunks; insert_sentence_chunks tags, embeds and writes them; fts5_search and meeting_sentences
 * read them back as candidates, which spoken_hits turns into query hits. The tables sentence_index
 * and meeting_fts are tied by rowid and must change together: a full-text entry has to be deleted
 * with its old values before its sentence row is replaced or removed.
 */
#include "memory/sentence_index.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "bytes.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/dot.h"
#include "memory/index_words.h"
#include "sqlite/sqlite.h"
#include "text/ascii.h"
#include "text/sentence_ends.h"
#include "text/text.h"

namespace memory::raptor {
namespace {

constexpr std::string_view kSentenceIndexTarget = "quorvane::memory::raptor";

std::string sentence_err_text(const sqlite::Error& e) { return e.text(); }

}  // namespace

// ---- column forms ----

std::vector<std::uint8_t> floats_to_blob(std::span<const float> v) {
  std::vector<std::uint8_t> out;
  out.reserve(v.size() * 4);
  for (float x : v) {
    std::uint32_t bits;
    // Copying the bits through an integer lets put_le32 fix the byte order: 1.0f is 0x3F800000 and
    // is stored as 00 00 80 3F.
    std::memcpy(&bits, &x, 4);
    bytes::put_le32(out, bits);
  }
  return out;
}

Vector blob_to_floats(std::span<const std::uint8_t> blob) {
  // A length that is no multiple of four cannot be whole floats and gives an empty vector, the
  // same result as an empty blob.
  if (blob.size() % 4 != 0) return {};
  Vector out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t bits = bytes::le32(blob.data() + i * 4);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

std::string string_list_json(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  return w.take();
}

// Lenient on purpose of its result type, which has no error: null, invalid JSON and a value that
// is no array all give an empty list, and elements that are not strings are dropped, so ["a", 3,
// "b"] gives a and b.
std::vector<std::string> parse_string_list(std::optional<std::string_view> text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto v = json::parse(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_string()) out.push_back(e.as_string());
  return out;
}

// Scores only the length both sides have: four question floats against a 12-byte blob use the
// first three. A null blob or a broken length scores 0, so such a row still gets a score instead
// of an error.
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

// One sentence with the stamp and speaker of the transcript line it came from; all sentences of a
// line share both.
struct Unit {
  std::optional<double> ts;
  std::string text;
  std::optional<std::string> speaker;
};

// A decimal number as the whole part ("5", "02", "3.25", "+1"); none for anything else.
std::optional<double> read_number(std::string_view s) {
  // std::from_chars accepts a minus but no plus, so a leading plus is taken off first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Anything left over after the number makes the whole part invalid, so "5s" is not read as 5.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads minutes:seconds or hours:minutes:seconds: "02:05" gives 125 and "1:02:05" gives 3725. One
// part, more than three, or a part that is no number gives none; "5:" fails because its second
// part is empty. The parts have no upper bound, so "75:00" is 4500.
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

// Cuts after a full stop, exclamation or question mark that a space follows, and leaves the mark
// with its sentence: "Yes. We agreed" gives "Yes." and "We agreed". A mark with no space after it,
// as in "3.5", does not cut.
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
      // The next sentence begins past the space. The extra ++i and the loop's own bring i to that
      // same place.
      start = i + 2;
      ++i;
    }
  }
  // What follows the last cut counts as a sentence even without an end mark. If the text stops
  // right after a cut, start equals its size and add drops the empty rest.
  if (start <= text.size()) add(text.substr(start));
}

// "#" to "######" followed by a blank (or nothing): a Markdown heading, not a spoken line.
bool is_heading(std::string_view line) {
  // The blank matters: "# Notes" is a heading, while "#5 was approved" stays a spoken line, as
  // does a line with seven or more marks.
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return n >= 1 && n <= 6 && (n == line.size() || line[n] == ' ' || line[n] == '\t');
}

}  // namespace

// Takes HTML comments out and trims what is left. Nothing is put in their place, so "a<!-- x -->b"
// becomes "ab"; a text that is only a comment becomes empty, which spoken_hits relies on to drop
// it.
std::string spoken_text(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find("<!--", pos);
    if (open == std::string_view::npos) break;
    // The search starts after the opener's four characters, so the dashes of "<!-->" cannot also
    // serve as the closer.
    const std::size_t close = text.find("-->", open + 4);
    if (close == std::string_view::npos) break;  // an unclosed opener is text
    out += text.substr(pos, open - pos);
    pos = close + 3;
  }
  out += text.substr(pos);
  return text::trim(out);
}

// Takes one layer of Markdown emphasis off a speaker label. The double marks are tried before the
// single ones because the loop stops at the first match: with "*" first, "**Name**" would end as
// "*Name*". The size test keeps opening and closing marks from overlapping, so a label that is
// just "**" stays as it is.
std::string plain_speaker(std::string_view label) {
  std::string s = text::trim(label);
  for (std::string_view mark : {"**", "__", "*", "_"})
    if (s.size() > 2 * mark.size() && s.starts_with(mark) && s.ends_with(mark)) {
      s = text::trim(std::string_view(s).substr(mark.size(), s.size() - 2 * mark.size()));
      break;
    }
  return s;
}

// Works in two passes: lines become sentence units, then the units are grouped by threes across
// line borders. A chunk can therefore mix speakers, and it carries the speaker of its first
// sentence.
std::vector<SentenceChunk> sentence_chunk(std::string_view transcript, std::string_view meeting_id,
                                          double duration_seconds) {
  std::vector<Unit> units;
  std::size_t pos = 0;
  // With <= the last line is read even without a newline; pos then becomes size + 1 and ends the
  // loop. A transcript that ends in a newline gives one more empty line, which is skipped.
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
      // The bracket leaves the body whether or not it holds a readable time; without one, ts stays
      // empty and the chunk's time is worked out from its position below.
      ts = read_stamp(std::string_view(line).substr(1, close - 1));
      std::string_view rest = std::string_view(line).substr(close + 1);
      while (!rest.empty() && (rest[0] == ':' || rest[0] == ' ')) rest.remove_prefix(1);
      body = std::string(rest);
      const std::size_t colon = rest.find(':');
      if (colon != std::string_view::npos) {
        std::string cand = text::trim(rest.substr(0, colon));
        // Tells a speaker label from a colon inside speech: at most 39 bytes and no sentence mark.
        // In "[00:05] We agreed. Next: costs" the part before the colon holds a full stop, so the
        // line has no speaker and keeps its whole text.
        if (cand.size() <= 39 && cand.find_first_of(".!?") == std::string::npos) {
          std::string_view said = rest.substr(colon + 1);
          // "**Name:** text": the closing emphasis after the colon belongs to the name.
          if (cand.starts_with("**") && !cand.ends_with("**") && said.starts_with("**")) {
            // For "**Name:** hello" the colon splits the text into "**Name" and "** hello". Moving
            // the marks over gives "**Name**", which plain_speaker can strip, and leaves "hello"
            // as the speech.
            cand += "**";
            said.remove_prefix(2);
          }
          speaker = plain_speaker(cand);
          body = text::trim(said);
        }
      }
    }
    // Comments go before the split, so a full stop inside one cannot end a sentence, and a line
    // that held only a comment adds no unit.
    split_sentences(spoken_text(body), ts, speaker, units);
  }

  std::vector<SentenceChunk> out;
  const std::size_t n = units.size();
  // Seven units give the chunks 0-2, 3-5 and 6, with ids ending in _chunk_0000 to _chunk_0002. The
  // ids depend only on the meeting and the order, so chunking a meeting again produces the same
  // ids from the start and insert_sentence_chunks replaces the rows that have them.
  for (std::size_t s = 0, ord = 0; s < n; s += 3, ++ord) {
    const std::size_t e = std::min(s + 3, n);
    SentenceChunk c;
    c.id = fmt::format("{}_chunk_{:04}", meeting_id, ord);
    c.meeting_id = std::string(meeting_id);
    for (std::size_t i = s; i < e; ++i) {
      if (i > s) c.text += ' ';
      c.text += units[i].text;
    }
    // Without a stamp the time is the sentence's share of the duration: with 8 units in 800
    // seconds, the chunk of units 3 to 5 runs from 300 to 600. With stamps it ends 30 seconds
    // after the stamp of its last sentence. Start and end are chosen separately, so one chunk can
    // use both ways.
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
  // Points into the EntityLookup that lowered_lookup was given, so that lookup must outlive this
  // entry and must not be changed meanwhile.
  const std::string* name;
  std::vector<std::string> needles;  // the name first, then the aliases
};

std::vector<LoweredEntity> lowered_lookup(const EntityLookup& lookup) {
  std::vector<LoweredEntity> out;
  out.reserve(lookup.size());
  for (const auto& [name, aliases] : lookup) {
    // An entity with no usable name or alias still gets an entry, but with no needles it can never
    // be found.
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
  // Sets the bits for every neighbouring pair: "anna" holds "an", "nn" and "na". Call clear before
  // the next text, or the pairs of both are mixed.
  void fill(std::string_view t) {
    for (std::size_t i = 0; i + 1 < t.size(); ++i) set(key(t[i], t[i + 1]));
  }
  void clear() {
    // set_ lists the bits that are on, so the cost follows the number of different pairs in the
    // text and not the size of the table.
    for (std::uint32_t k : set_) bits_[k >> 6] &= ~(std::uint64_t(1) << (k & 63));
    set_.clear();
  }
  // False is certain, true is not: a text with "ab" in one place and "bc" in another passes for
  // "abc", so the caller must still search. A needle of one byte has no pair and passes.
  bool may_hold(std::string_view needle) const {
    for (std::size_t i = 0; i + 1 < needle.size(); ++i)
      if (!(bits_[key(needle[i], needle[i + 1]) >> 6] >> (key(needle[i], needle[i + 1]) & 63) & 1)) return false;
    return true;
  }

 private:
  // The casts to unsigned char keep bytes above 127 from becoming negative. "ab" is 0x6162, or
  // 24930, which is bit 34 of word 389.
  static std::uint32_t key(char a, char b) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
  }
  void set(std::uint32_t k) {
    std::uint64_t& w = bits_[k >> 6];
    const std::uint64_t bit = std::uint64_t(1) << (k & 63);
    // Listing a pair only when its bit is new keeps set_ free of duplicates however long the text
    // is.
    if (!(w & bit)) set_.push_back(k);
    w |= bit;
  }
  std::vector<std::uint64_t> bits_ = std::vector<std::uint64_t>(65536 / 64, 0);
  std::vector<std::uint32_t> set_;
};

// Returns the canonical names whose name or an alias occurs in the text, in lookup order. The
// match is on any run of bytes and not on whole words, so "art" is found in "start". Both sides
// are lower-cased by the same function, which the pair test needs as much as the search does.
std::vector<std::string> scan_lowered_entity_refs(std::string_view text_in, const std::vector<LoweredEntity>& lookup,
                                                  BytePairs& pairs) {
  const std::string lower = text::to_lower(text_in);
  pairs.fill(lower);
  std::vector<std::string> out;
  for (const auto& e : lookup) {
    bool hit = false;
    for (std::size_t i = 0; !hit && i < e.needles.size(); ++i)
      hit = pairs.may_hold(e.needles[i]) && lower.find(e.needles[i]) != std::string::npos;
    // Two rows may carry the same canonical name; it is listed once.
    if (hit && std::find(out.begin(), out.end(), *e.name) == out.end()) out.push_back(*e.name);
  }
  // Bits left over would let more needles through to the search for the next text: the results
  // would stay right, but the saving would shrink.
  pairs.clear();
  return out;
}


}  // namespace

std::vector<std::string> scan_entity_refs(std::string_view text_in, const EntityLookup& lookup) {
  BytePairs pairs;
  return scan_lowered_entity_refs(text_in, lowered_lookup(lookup), pairs);
}

// Reads all entities at once, so that insert_sentence_chunks can scan its whole batch against one
// lookup. A name that cannot be read fails the load, because a reference is stored under that
// name.
MemoryResult<EntityLookup> load_entity_lookup(sqlite::Db& db) {
  auto st = db.prepare("SELECT canonical_name, aliases FROM entity_index");
  if (!st) return memory_error(MemoryFailure::IndexFailed, "load_entity_lookup: prepare: " + sentence_err_text(st.error()));
  EntityLookup out;
  for (;;) {
    auto row = st->step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, "load_entity_lookup: query: " + sentence_err_text(row.error()));
    if (!*row) break;
    auto name = st->text(0);
    if (!name) return memory_error(MemoryFailure::IndexFailed, "load_entity_lookup: row: " + sentence_err_text(name.error()));
    // Aliases are optional: a null, unreadable or malformed column leaves the entity with its name
    // alone.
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
  // With external content, FTS5 works out which tokens to remove from the values passed here. They
  // must be exactly the ones that were indexed, or entries of the old text stay behind.
  auto r = db.execute("INSERT INTO meeting_fts(meeting_fts, rowid, meeting_id, text) VALUES('delete', ?1, ?2, ?3)",
                      rowid, meeting_id, text_value);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Fills in entity_refs on the caller's chunks, gets their vectors, then writes each chunk to
// sentence_index and meeting_fts. An id that already exists is replaced. The vectors are matched
// to the chunks by position, so embed must return them in the order of the texts.
MemoryResult<std::size_t> insert_sentence_chunks(sqlite::Db& db, std::vector<SentenceChunk>& chunks,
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
  // Embedding runs before any transaction of this function begins, so a slow embedder does not
  // prolong one and a failed one leaves both tables as they were.
  auto vectors = embed(texts);
  if (!vectors) return memory_error(MemoryFailure::EmbedderFailed, "insert_sentence_chunks: embed: " + vectors.error());

  // Inside a caller's transaction (a meeting's delete and insert commit together) no own one.
  std::optional<sqlite::Transaction> tx;
  // sqlite3_get_autocommit returns nonzero only when no transaction is open. SQLite does not nest
  // BEGIN, so beginning one inside the caller's would fail.
  if (sqlite3_get_autocommit(db.raw()) != 0) {
    auto t = sqlite::Transaction::begin(db);
    if (!t) return memory_error(MemoryFailure::IndexFailed, "insert_sentence_chunks: begin tx: " + sentence_err_text(t.error()));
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
    // Failed prepares are reported from inside the loop, so the message can name the chunk that
    // was to be written.
    if (!old_row || !ins || !fts) {
      const auto& e = !old_row ? old_row.error() : !ins ? ins.error() : fts.error();
      return memory_error(MemoryFailure::IndexFailed, fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, sentence_err_text(e)));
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
    // INSERT OR REPLACE deletes the old row and inserts another, possibly with a new rowid. The
    // full-text entry has to go now, while the old rowid and text can still be read.
    if (old) {
      replaced = true;
      if (auto d = fts_delete(db, std::get<0>(*old), std::get<1>(*old), std::get<2>(*old)); !d)
        return memory_error(MemoryFailure::IndexFailed, fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, sentence_err_text(d.error())));
    } else if (!old.error().no_rows()) {
      // Having no old row is the normal case for a new chunk; any other error stops the insert.
      return memory_error(MemoryFailure::IndexFailed, fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, sentence_err_text(old.error())));
    }
    const auto blob = floats_to_blob((*vectors)[i]);
    ins->reset();
    auto b = ins->bind_all(c.id, c.meeting_id, c.ts_start, c.ts_end, c.speaker_id, c.text,
                           sqlite::Blob{std::span<const std::uint8_t>(blob)}, string_list_json(c.entity_refs));
    if (b) b = ins->run();
    if (!b) return memory_error(MemoryFailure::IndexFailed, fmt::format("insert_sentence_chunks: INSERT {}: {}", c.id, sentence_err_text(b.error())));
    // This statement looks the rowid up by chunk id, so the sentence row must be written first. It
    // must also come after the replacement, to pick up the new rowid and not the old one.
    fts->reset();
    auto f = fts->bind_all(c.id, c.meeting_id, c.text);
    if (f) f = fts->run();
    if (!f) return memory_error(MemoryFailure::IndexFailed, fmt::format("insert_sentence_chunks: fts INSERT {}: {}", c.id, sentence_err_text(f.error())));
  }
  // Assigning empty statements lets go of the three prepared ones before the words are noted and
  // the transaction commits.
  old_row = sqlite::Result<sqlite::Statement>();
  ins = sqlite::Result<sqlite::Statement>();
  fts = sqlite::Result<sqlite::Statement>();
  // One replaced row is enough to leave the whole batch unreported. The meeting ids are passed
  // along with the texts because meeting_fts has a column for each.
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
    if (auto c = tx->commit(); !c) return memory_error(MemoryFailure::IndexFailed, "insert_sentence_chunks: commit: " + sentence_err_text(c.error()));
  return chunks.size();
}

// Removes a meeting from both tables, in a transaction of its own unless the caller has one open.
// The old values are read first, the full-text entries go next and the sentence rows last, since
// fts_delete needs what those rows held. A meeting without rows succeeds and changes nothing.
MemoryResult<void> delete_meeting_sentences(sqlite::Db& db, std::string_view meeting_id) {
  const bool own_tx = sqlite3_get_autocommit(db.raw()) != 0;
  std::optional<sqlite::Transaction> tx;
  if (own_tx) {
    auto t = sqlite::Transaction::begin(db);
    if (!t) return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: begin tx: " + sentence_err_text(t.error()));
    tx.emplace(std::move(*t));
  }
  {
    // The enclosing block ends this SELECT's life before the DELETE on the same table runs.
    auto st = db.prepare("SELECT rowid, meeting_id, text FROM sentence_index WHERE meeting_id = ?1");
    if (!st) return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: prepare: " + sentence_err_text(st.error()));
    if (auto b = st->bind_all(meeting_id); !b) return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: " + sentence_err_text(b.error()));
    // The rows are collected before the first write, so the full-text table does not change while
    // the SELECT is still being stepped.
    std::vector<std::tuple<std::int64_t, std::string, std::string>> rows;
    for (;;) {
      auto row = st->step();
      if (!row) return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: query: " + sentence_err_text(row.error()));
      if (!*row) break;
      auto id = st->int64(0);
      auto m = st->text(1);
      auto t = st->text(2);
      if (!id || !m || !t)
        return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: row: " + sentence_err_text(!id ? id.error() : !m ? m.error() : t.error()));
      rows.emplace_back(*id, std::move(*m), std::move(*t));
    }
    for (const auto& [rowid, m, t] : rows)
      if (auto d = fts_delete(db, rowid, m, t); !d)
        return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: fts delete: " + sentence_err_text(d.error()));
  }
  if (auto d = db.execute("DELETE FROM sentence_index WHERE meeting_id = ?1", meeting_id); !d)
    return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: DELETE: " + sentence_err_text(d.error()));
  if (tx)
    if (auto c = tx->commit(); !c) return memory_error(MemoryFailure::IndexFailed, "delete_meeting_sentences: commit: " + sentence_err_text(c.error()));
  return {};
}

// The FTS5 'rebuild' command discards the full-text index and builds it again from the content
// table, so it needs no old values, unlike fts_delete.
MemoryResult<void> rebuild_fts(sqlite::Db& db) {
  if (auto r = db.exec("INSERT INTO meeting_fts(meeting_fts) VALUES('rebuild');"); !r)
    return memory_error(MemoryFailure::IndexFailed, "rebuild_fts: " + sentence_err_text(r.error()));
  return {};
}

// Reads the whole index into memory, in no set order. An unreadable id or text fails the load, but
// an embedding of a broken length only gives its row an empty vector.
MemoryResult<std::vector<SentenceRow>> load_all_sentence_chunks(sqlite::Db& db) {
  auto st = db.prepare("SELECT id, text, embedding FROM sentence_index");
  if (!st) return memory_error(MemoryFailure::IndexFailed, "load_all_sentence_chunks: prepare: " + sentence_err_text(st.error()));
  std::vector<SentenceRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, "load_all_sentence_chunks: query: " + sentence_err_text(row.error()));
    if (!*row) break;
    auto id = st->text(0);
    auto t = st->text(1);
    if (!id || !t) return memory_error(MemoryFailure::IndexFailed, "load_all_sentence_chunks: row: " + sentence_err_text(!id ? id.error() : t.error()));
    // The blob read straight from the statement, with no copy of its bytes.
    Vector v;
    // SQLite owns the bytes and keeps them only until the next step, so they are turned into
    // floats here. An empty blob comes back as a null pointer with size 0, which makes an empty
    // span and an empty vector.
    if (sqlite3_column_type(st->raw(), 2) == SQLITE_BLOB) {
      const void* p = sqlite3_column_blob(st->raw(), 2);
      const int n = sqlite3_column_bytes(st->raw(), 2);
      v = blob_to_floats(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)));
    } else {
      auto b = st->blob(2);
      if (!b) return memory_error(MemoryFailure::IndexFailed, "load_all_sentence_chunks: row: " + sentence_err_text(b.error()));
      v = blob_to_floats(*b);
    }
    out.push_back(SentenceRow{std::move(*id), std::move(*t), std::move(v)});
  }
  return out;
}

// Turns free text into an FTS5 query. Only letters and digits are kept and each term is put in
// quotes, so quotes, brackets and operators in the question cannot act as query syntax. "the
// budget for (March)" becomes "budget" OR "March".
std::string fts5_match_expression(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  std::string cur;
  // The minimum of two is in bytes: a single ASCII letter or digit is dropped, while a single
  // accented letter, two bytes in UTF-8, is kept.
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
  // Stopwords are compared in lower case, but the term goes into the query as it was typed.
  for (const auto& t : terms) {
    const std::string low = text::to_lower(t);
    if (std::find(STOPWORDS.begin(), STOPWORDS.end(), low) == STOPWORDS.end()) kept.push_back(&t);
  }
  std::string out;
  // With OR, one matching term is enough to find a sentence.
  if (!kept.empty()) {
    for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? " OR \"" : "\"") + *kept[i] + "\"";
  } else {
    // When every term is a stopword they are all used after all, joined by spaces, which FTS5
    // reads as AND: "who are they" finds only sentences with all three words. With no terms the
    // result is empty.
    for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? " \"" : "\"") + terms[i] + "\"";
  }
  return out;
}

namespace {

// The candidate of a row whose first six columns are id, meeting_id, ts_start, ts_end, speaker_id
// and text, as keyword search and a meeting's sentences both select them; the error is that of
// the first column that cannot be read.
sqlite::Result<RaptorCandidate> read_candidate(const sqlite::Statement& st) {
  // Leaves score and entity_refs untouched, since the two queries that share these columns differ
  // in what follows them. A new column must go after the sixth in both.
  auto id = st.text(0);
  auto m = st.text(1);
  auto a = st.real(2);
  auto b = st.real(3);
  auto sp = st.optional_text(4);
  auto t = st.text(5);
  if (!id || !m || !a || !b || !sp || !t)
    return std::unexpected(!id ? id.error() : !m ? m.error() : !a ? a.error() : !b ? b.error() : !sp ? sp.error() : t.error());
  RaptorCandidate c;
  c.id = std::move(*id);
  c.meeting_id = std::move(*m);
  c.ts_start = *a;
  c.ts_end = *b;
  c.speaker_id = std::move(*sp);
  c.text = std::move(*t);
  return c;
}

}  // namespace

// Returns up to ten matching sentences with their entity names. The query has no ORDER BY and sets
// no score, so neither the order nor the score says how good a match is.
MemoryResult<std::vector<RaptorCandidate>> fts5_search(sqlite::Db& db, std::string_view query) {
  const std::string expr = fts5_match_expression(query);
  std::vector<RaptorCandidate> out;
  if (expr.empty()) return out;  // nothing to look for
  auto st = db.prepare(
      "SELECT s.id, s.meeting_id, s.ts_start, s.ts_end, s.speaker_id, s.text, s.embedding, s.entity_refs FROM "
      "meeting_fts f JOIN sentence_index s ON s.rowid = f.rowid WHERE meeting_fts MATCH ?1 LIMIT 10");
  if (!st) return memory_error(MemoryFailure::IndexFailed, "fts5_search: prepare: " + sentence_err_text(st.error()));
  if (auto b = st->bind_all(expr); !b) return memory_error(MemoryFailure::IndexFailed, "fts5_search: query: " + sentence_err_text(b.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, "fts5_search: query: " + sentence_err_text(row.error()));
    if (!*row) break;
    auto c = read_candidate(*st);
    // Column 7, because the SELECT has the embedding at 6, which is not read here. The empty
    // result stands in when the candidate itself failed, whose error is then the one logged.
    auto refs = c ? st->optional_text(7) : sqlite::Result<std::optional<std::string>>(std::nullopt);
    if (!c || !refs) {
      logging::warn(kSentenceIndexTarget, "fts5_search: skipping bad row", {{"error", (!c ? c.error() : refs.error()).text()}});
      // A bad row costs only itself, but it has already counted towards the LIMIT, so the result
      // may be shorter than ten.
      continue;
    }
    c->entity_refs = parse_string_list(*refs ? std::optional<std::string_view>(**refs) : std::nullopt);
    out.push_back(std::move(*c));
  }
  return out;
}
// Returns the sentences of the given meetings, each scored by its dot product with the question.
// They are neither sorted nor cut to a number, and entity_refs stays empty because the column is
// not selected.
MemoryResult<std::vector<RaptorCandidate>> meeting_sentences(sqlite::Db& db,
                                                                           const std::vector<std::string>& meeting_ids,
                                                                           std::span<const float> question) {
  std::vector<RaptorCandidate> out;
  if (meeting_ids.empty()) return out;
  // One statement takes at most IN_LIST_BATCH ids, and those beyond that are not looked up. The
  // placeholders and the binding both use this same span, so their counts agree.
  const auto asked = std::span(meeting_ids).first(std::min(meeting_ids.size(), sqlite::IN_LIST_BATCH));
  auto st = db.prepare(
      "SELECT id, meeting_id, ts_start, ts_end, speaker_id, text, embedding FROM sentence_index WHERE meeting_id IN (" +
      sqlite::numbered_placeholders(1, asked.size()) + ")");
  if (!st) return memory_error(MemoryFailure::IndexFailed, "meeting_sentences: prepare: " + sentence_err_text(st.error()));
  if (auto b = st->bind_each(1, asked); !b) return memory_error(MemoryFailure::IndexFailed, "meeting_sentences: query: " + sentence_err_text(b.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return memory_error(MemoryFailure::IndexFailed, "meeting_sentences: query: " + sentence_err_text(row.error()));
    if (!*row) break;
    auto c = read_candidate(*st);
    if (!c) continue;
    // A row whose embedding is no blob keeps its default score and is still returned. The blob
    // pointer lasts only until the next step, so the score is computed at once.
    if (sqlite3_column_type(st->raw(), 6) == SQLITE_BLOB)
      c->score = dot_with_blob(question, sqlite3_column_blob(st->raw(), 6),
                               static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), 6)));
    out.push_back(std::move(*c));
  }
  return out;
}

// Makes hits for display, in candidate order, with comments and emphasis marks removed.
std::vector<types::QueryHit> spoken_hits(const std::vector<RaptorCandidate>& candidates, std::size_t limit) {
  std::vector<types::QueryHit> out;
  for (const auto& c : candidates) {
    // The limit counts hits that were kept: with limit 2 and three candidates of which the first
    // is only a comment, the second and third are returned.
    if (out.size() >= limit) break;
    types::QueryHit h = candidate_to_query_hit_pub(c);
    h.excerpt = spoken_text(h.excerpt);
    if (h.excerpt.empty()) continue;
    if (h.speaker) h.speaker = plain_speaker(*h.speaker);
    out.push_back(std::move(h));
  }
  return out;
}

// Carries the text and speaker over as stored, markup included; spoken_hits does the cleaning. The
// page path follows from the id alone, so meeting "m1" gives "meeting/m1.md", whether or not that
// page exists.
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
