/*
 * Replaces a phrase in a meeting's transcript or summary, or in the transcript stored with a
 * whisper. find_matches yields byte ranges, ignoring case and respecting word borders, and apply
 * rebuilds the text from them, taking either all matches or the one with a given running number.
 * The public functions check the request, read, replace, and write only if the text changed. In a
 * meeting transcript only the spoken part of each turn is searched; a changed summary heading is
 * also carried over to the title in meta.md.
 */
#include "commands/library/transcript_replace.h"

#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <utf8proc.h>

#include "commands/library/text_patterns.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "storage/whispers.h"
#include "text/text.h"

namespace commands::transcript_replace {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kTranscriptReplaceTarget = "quorvane::commands::transcript_replace";

// Used to judge word borders: a match is refused when the character next to it has the same class
// as the match's own edge. "cat" is therefore not found in "cats", but it is found in "cat5". CJK
// edges are exempt, as that text is written without spaces between words.
enum class CharClass { cjk, word, digit, other };

// The order of the tests matters. Ideographs and kana are alphabetic in Unicode too, so they must
// be caught as cjk before the alphabetic test would call them word.
CharClass class_of(char32_t c) {
  if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
      (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
      (c >= 0x20000 && c <= 0x2FA1F))
    return CharClass::cjk;
  // The underscore joins words, as in regular expressions. Beyond ASCII the first alphabetic
  // character is U+00AA, so nothing below it needs the property lookup.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return CharClass::word;
  // utf8proc has no Alphabetic property (letters plus the marks some scripts count as letters).
  if (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return CharClass::word;
  if (c >= '0' && c <= '9') return CharClass::digit;
  // U+00B2, the superscript two, is the first numeric character beyond ASCII.
  if (c >= 0xB2) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO) return CharClass::digit;
  }
  return CharClass::other;
}

// The code point starting at `at` (the text is valid UTF-8 from our readers; a stray byte counts
// as itself).
char32_t decode_at(std::string_view s, std::size_t at) {
  // Needs `at` to be inside the text, because the fallback reads that byte.
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                  static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  return n > 0 ? static_cast<char32_t>(cp) : static_cast<unsigned char>(s[at]);
}
// Needs `end` above 0. It steps back over continuation bytes (10xxxxxx) to the lead byte: for the
// two bytes C3 A9 it goes from A9 to C3 and decodes there.
char32_t decode_before(std::string_view s, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return decode_at(s, at);
}

// The code point starting at byte `at`, replaced by its simple case folding, and its length in
// bytes; a byte that starts no valid sequence stands for itself outside the code point range, so
// it equals only itself.
std::pair<char32_t, std::size_t> folded_at(std::string_view s, std::size_t at) {
  if (const auto b = static_cast<unsigned char>(s[at]); b < 0x80)  // ASCII folds to lower case
    return {b >= 'A' && b <= 'Z' ? b + 32 : b, 1};
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                  static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  // 0x110000 is one past the last code point, so a stray byte FF becomes 0x1100FF and cannot be
  // taken for U+00FF.
  if (n <= 0) return {0x110000 + static_cast<unsigned char>(s[at]), 1};
  // Simple folding never changes the number of code points, so "ß" does not match "ss".
  return {static_cast<char32_t>(u_foldCase(cp, U_FOLD_CASE_DEFAULT)), static_cast<std::size_t>(n)};
}

// Serves the ids shown in error messages as well as the title value written to meta.md.
std::string json_quoted(std::string_view s) {
  json::Writer w(false);
  w.string(s);
  return w.take();
}

// Matches a turn such as "[00:01:02] **Ana**: hello" and captures time, speaker and speech. The
// speaker may hold no asterisk and the speech may not be empty. The pattern is compiled once, on
// first use.
const RE2& turn_line() {
  static const RE2 re(text_patterns::unicode_classes(R"(^\[(\d{2}:\d{2}:\d{2}(?:\.\d+)?)\] \*\*([^*]+)\*\*: (.+)$)"));
  return re;
}

// An id is joined to a root folder as a single path component, so separators and parent references
// are refused. The test for ".." is broad: "a..b" fails as well.
bool bad_id(std::string_view id) {
  return id.empty() || id == "." || id.find('/') != std::string_view::npos || id.find("..") != std::string_view::npos ||
         id.find('\0') != std::string_view::npos;
}

// Replaces the matches of `text` whose running number (starting at `counter`) is chosen.
std::string apply(std::string_view text, const std::vector<Match>& matches, std::string_view replacement, bool one,
                  std::uint64_t index, std::uint64_t& counter, std::uint64_t& replaced) {
  std::string out;
  std::size_t pos = 0;
  for (const Match& m : matches) {
    const bool take = !one || counter == index;
    ++counter;
    // The position stays put, so the skipped match is copied along with the next stretch of text.
    if (!take) continue;
    out.append(text.substr(pos, m.first - pos));
    out.append(replacement);
    pos = m.second;
    ++replaced;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// Gives whisper ids the same test as meeting ids.
bool bad_id_for_whisper(std::string_view id) { return bad_id(id); }
std::string quoted_text(std::string_view s) { return json_quoted(s); }

// Returns byte ranges, end exclusive, in ascending order. "Cat" in "cat concat cats" gives only 0
// to 3: the second hit follows a letter and the third is followed by one.
std::vector<Match> find_matches(std::string_view hay, std::string_view needle) {
  std::vector<Match> out;
  if (needle.empty()) return out;
  // A literal, case-insensitive search by simple case folding, as a regular expression of the
  // escaped needle would do, but in one pass over the text whatever the needle holds: both sides
  // are folded code point by code point (simple folding keeps one code point one code point, so
  // every match has the needle's length) and the folded text is searched with Knuth-Morris-Pratt.
  std::vector<char32_t> pattern;
  for (std::size_t at = 0; at < needle.size();) {
    const auto [c, n] = folded_at(needle, at);
    pattern.push_back(c);
    at += n;
  }
  const std::size_t m = pattern.size();
  // fail[i] is the length of the longest proper prefix that also ends at i; for "abab" it is 0, 0,
  // 1, 2. After a mismatch the search falls back to that length instead of reading text again.
  std::vector<std::size_t> fail(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }
  // The needle's own edge characters fix the border rule for every match. Both calls rely on the
  // needle not being empty, which was checked above.
  const CharClass first = class_of(decode_at(needle, 0));
  const CharClass last = class_of(decode_before(needle, needle.size()));
  // The text is folded as it is read; the byte offsets of its last m code points are kept in a
  // ring, so a match's start is known without holding the whole folded text.
  std::vector<std::size_t> starts(m);
  // Here k is the number of pattern code points matched so far and i counts code points of the
  // text, while `at` counts bytes.
  std::size_t k = 0, i = 0;
  for (std::size_t at = 0; at < hay.size(); ++i) {
    const auto [c, n] = folded_at(hay, at);
    // Overwrites the offset from m code points ago, which no match still in progress can need.
    starts[i % m] = at;
    at += n;
    while (k > 0 && c != pattern[k]) k = fail[k - 1];
    if (c == pattern[k]) ++k;
    if (k < m) continue;
    // Matches never overlap, and a dropped one is not searched again from inside: the search
    // goes on after its end either way.
    k = 0;
    // A match ending at code point i began at i - m + 1, which falls in the same slot as i + 1.
    // With m = 3 and i = 4 it began at code point 2, and 5 % 3 is 2.
    const std::size_t start = starts[(i + 1) % m], end = at;
    // The edge of the text is tested first because there is no character to decode beyond it.
    const bool left = start == 0 || first == CharClass::cjk || class_of(decode_before(hay, start)) != first;
    const bool right = end == hay.size() || last == CharClass::cjk || class_of(decode_at(hay, end)) != last;
    if (left && right) out.emplace_back(start, end);
  }
  return out;
}

// The index counts from 0. If it lies past the last match, the text comes back unchanged with a
// count of 0.
std::pair<std::string, std::uint64_t> replace_occurrences(std::string_view text, std::string_view needle,
                                                          std::string_view replacement, bool one, std::uint64_t index) {
  const auto matches = find_matches(text, needle);
  std::uint64_t counter = 0, replaced = 0;
  if (matches.empty()) return {std::string(text), 0};
  std::string out = apply(text, matches, replacement, one, index, counter, replaced);
  return {std::move(out), replaced};
}

// The first line starting with "# " decides, after any indent; "## " does not qualify. If that
// heading is empty the result is none, even when another heading follows.
std::optional<std::string> summary_title(std::string_view summary) {
  while (!summary.empty()) {
    const std::size_t nl = summary.find('\n');
    std::string_view line = summary.substr(0, nl);
    summary = nl == std::string_view::npos ? std::string_view() : summary.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("# ")) {
      std::string t = text::trim(line.substr(2));
      if (t.empty()) return std::nullopt;
      return t;
    }
  }
  return std::nullopt;
}

// Replaces the title line and leaves all other bytes as they were. Having no title line in the
// front matter is an error, and none is added.
std::expected<void, std::string> sync_meta_title(const fsys::path& folder, std::string_view title) {
  const fsys::path path = folder / "meta.md";
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected("read meta.md: " + bytes.error());
  const std::string& text = *bytes;
  // Only the front matter: a "title:" line in the body is the user's text, not the record.
  std::size_t pos = 0;
  bool inside = false;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    // A view into the text, with pos staying at the line's start. When a trailing CR is dropped
    // from it, the splice below resumes at that CR, so the line ending survives.
    std::string_view line(text.data() + pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line) == "---") {
      if (inside) break;
      inside = true;
    } else if (inside && line.starts_with("title:")) {
      // Quoting keeps a title with a colon or a hash sign a single YAML value.
      const std::string replacement = "title: " + json_quoted(title);
      if (line == replacement) return {};
      std::string out = text.substr(0, pos) + replacement + text.substr(pos + line.size());
      if (auto w = storage::meetings::atomic_write(path, out); !w) return std::unexpected("write meta.md: " + w.error());
      return {};
    }
    pos = end + 1;
  }
  return std::unexpected(std::string("meta.md has no `title:` line"));
}

// Returns the number of replacements, where 0 is a valid result and not an error. The phrases are
// checked before the id or the disk is looked at, so an equal pair returns 0 for any meeting.
std::expected<std::uint64_t, std::string> replace_transcript_text(const types::ReplaceTextRequest& req) {
  const std::string from = text::trim(req.from);
  const std::string to = text::trim(req.to);
  if (from.empty()) return std::unexpected(std::string("`from` must be non-empty"));
  // The limit is in code points, so accented or CJK text is not charged for its extra bytes.
  if (text::code_points(from).size() > kMaxPhraseChars)
    return std::unexpected(fmt::format("replace_transcript_text: the phrase is longer than {} characters", kMaxPhraseChars));
  if (from == to) return 0;
  if (bad_id(req.meeting_id)) return std::unexpected("invalid meeting_id: " + json_quoted(req.meeting_id));
  const fsys::path folder = storage::meetings::meeting_root() / req.meeting_id;
  std::error_code ec;
  // With the error code overload a failed lookup reads as "not a directory" instead of throwing.
  if (!fsys::is_directory(folder, ec)) return std::unexpected("meeting dir not found: " + folder.string());
  const bool one = req.scope == types::ReplaceScope::one;
  if (one && !req.occurrence_index) return std::unexpected(std::string("one scope requires occurrence_index"));
  // The 0 is only a filler for the all scope, where apply ignores the index.
  const std::uint64_t index = req.occurrence_index.value_or(0);
  const bool summary = req.target == types::ReplaceTarget::summary;
  const std::string name = summary ? "summary.md" : "transcript.md";
  const fsys::path path = folder / name;
  if (!fsys::is_regular_file(path, ec)) return std::unexpected(fmt::format("{} missing: {}", name, path.string()));
  auto old = fs::read_file(path);
  if (!old) return std::unexpected(fmt::format("read {}: {}", name, old.error()));

  std::string updated;
  std::uint64_t count = 0;
  if (summary) {
    std::tie(updated, count) = replace_occurrences(*old, from, to, one, index);
  } else {
    // Declared outside the loop so that occurrence_index counts through the whole transcript. Hits
    // in lines that are not turns, or in a time or speaker, are not counted.
    std::uint64_t counter = 0;
    std::string_view rest = *old;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl);
      // The newline and the CR are held apart from the line and put back unchanged, so mixed
      // endings survive and a last line without a newline does not gain one.
      std::string_view ending = nl == std::string_view::npos ? std::string_view() : rest.substr(nl, 1);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      std::string_view cr;
      if (line.ends_with('\r')) {
        cr = line.substr(line.size() - 1);
        line.remove_suffix(1);
      }
      // These are views into the file text read above, which stays untouched until the loop is
      // done.
      re2::StringPiece time, speaker, said;
      if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), turn_line(), &time, &speaker, &said)) {
        updated.append(line).append(cr).append(ending);
        continue;
      }
      const std::string_view said_view(said.data(), said.size());
      // Only the speech is searched: replacing "Ana" changes what was said, not who said it.
      const auto matches = find_matches(said_view, from);
      if (matches.empty()) {
        updated.append(line).append(cr).append(ending);
        continue;
      }
      const std::string new_said = apply(said_view, matches, to, one, index, counter, count);
      // Restores the fixed characters that the pattern matched around its three groups.
      updated += fmt::format("[{}] **{}**: {}", std::string_view(time.data(), time.size()),
                             std::string_view(speaker.data(), speaker.size()), new_said);
      updated.append(cr).append(ending);
    }
  }
  // The count can be above 0 here: turning "cat" into "Cat" where the text already has "Cat"
  // matches once but changes nothing, so no write is made.
  if (updated == *old) return count;
  if (auto w = storage::meetings::atomic_write(path, updated); !w) return std::unexpected(fmt::format("write {}: {}", name, w.error()));
  if (summary) {
    // The summary is already on disk at this point, so a failed title update is only logged and
    // the count is still returned. With a heading missing on either side there is nothing to carry
    // over.
    auto before = summary_title(*old), after = summary_title(updated);
    if (before && after && *before != *after) {
      if (auto s = sync_meta_title(folder, *after); !s)
        logging::warn(kTranscriptReplaceTarget, "summary replace: meta.md title sync skipped (summary.md updated)",
                      {{"meeting_id", req.meeting_id}, {"error", s.error()}});
    }
  }
  return count;
}

}  // namespace commands::transcript_replace

namespace commands::whispers {

// A whisper keeps its transcript as one field of its metadata, so the whole text is searched at
// once and no turn format applies.
std::expected<std::uint64_t, std::string> replace_whisper_transcript(std::string_view whisper_id, std::string_view from_raw,
                                                                     std::string_view to_raw, std::string_view scope,
                                                                     std::optional<std::uint64_t> occurrence_index) {
  namespace tr = commands::transcript_replace;
  const std::string from = text::trim(from_raw);
  const std::string to = text::trim(to_raw);
  if (from.empty()) return std::unexpected(std::string("`from` must be non-empty"));
  if (from == to) return 0;
  if (tr::bad_id_for_whisper(whisper_id)) return std::unexpected("invalid whisper_id: " + tr::quoted_text(whisper_id));
  const std::filesystem::path folder = storage::whispers::whisper_root() / std::string(whisper_id);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected("whisper dir not found: " + folder.string());
  auto meta = storage::whispers::read_meta(folder);
  if (!meta) return std::unexpected("read_meta: " + meta.error());
  // No transcript means no matches, which is reported as 0 and not as an error.
  if (!meta->transcript || meta->transcript->empty()) return 0;
  bool one = false;
  if (scope == "one") {
    // An index is demanded only for a single replacement; "all" ignores one that is given.
    if (!occurrence_index) return std::unexpected(std::string("scope \"one\" requires occurrence_index"));
    one = true;
  } else if (scope != "all") {
    return std::unexpected("unknown scope: " + tr::quoted_text(scope) + "; expected \"all\" or \"one\"");
  }
  auto [updated, count] = tr::replace_occurrences(*meta->transcript, from, to, one, occurrence_index.value_or(0));
  // The metadata is written back as a whole, with the other fields as they were read, and only
  // when the transcript differs.
  if (updated != *meta->transcript) {
    meta->transcript = std::move(updated);
    if (auto w = storage::whispers::write_meta(folder, *meta); !w) return std::unexpected("write_meta: " + w.error());
  }
  return count;
}

}  // namespace commands::whispers
