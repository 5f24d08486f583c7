#include "commands/speakers/speaker_rename.h"

#include <fmt/format.h>
#include <cerrno>
#include <cstring>
#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "proc/proc.h"
#include "runtime/pool.h"

#include "commands/speakers/contacts.h"
#include "commands/books/people_index.h"
#include "commands/library/todos.h"
#include "fs/fs.h"
#include "log/log.h"
#include "storage/meeting_lock.h"
#include "storage/meetings.h"
#include "pipeline/sidecars.h"
#include "storage/user_config.h"
#include "text/text.h"
#include "yaml/node.h"
#include "yaml/writer.h"
#include "pipeline/pipeline_queue.h"

namespace commands::speaker_rename {
namespace {

constexpr std::string_view kSpeakerRenameTarget = "quorvane::commands::speaker_rename";
namespace fsys = std::filesystem;

// Guards both g_fault and g_rebuild_limit, which may be set from one thread while a rename or
// rebuild reads them on another.
std::mutex g_fault_lock;
// In milliseconds: 30 * 60 * 1000 is half an hour.
std::chrono::milliseconds g_rebuild_limit{30 * 60 * 1000};

std::chrono::milliseconds rebuild_time_limit() {
  std::lock_guard lock(g_fault_lock);
  return g_rebuild_limit;
}
// While this is empty, write_file goes straight to the real write.
WriteFault g_fault;

// `restore` tells the hook whether a write is a rollback (true) or a first write (false), so the
// two can be made to fail separately. It has no effect on the real write.
std::expected<void, std::string> write_file(const fsys::path& path, std::string_view text, bool restore) {
  // The hook is copied under the lock and called after the lock is released. Calling it with the
  // lock held would deadlock a hook that sets a new fault, since the mutex is not recursive.
  WriteFault fault;
  {
    std::lock_guard lock(g_fault_lock);
    fault = g_fault;
  }
  if (fault) {
    if (auto e = fault(path, restore)) return std::unexpected(*e);
  }
  return storage::meetings::atomic_write(path, text);
}

// Bad UTF-8 is refused here, because the callers write back text derived from what they read and
// the ICU macros below would see broken sequences as errors.
std::expected<std::string, std::string> read_utf8(const fsys::path& path) {
  auto t = storage::meetings::read_text_file(path);
  if (!t) return t;
  if (!text::valid_utf8(*t)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return t;
}

// Decodes UTF-8 so that lengths and comparisons count characters, not bytes. A malformed sequence
// becomes U+FFFD and does not stop the loop. Offsets are 32-bit because the ICU macros take them
// so, which bounds the input size.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// Han ideographs, kana, Hangul syllables and Hangul jamo. These scripts often run on without
// spaces, so is_word_char treats them as boundaries and task_owner refuses them.
bool is_cjk(UChar32 c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0x1100 && c <= 0x11FF);
}

bool is_alphabetic(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC); }

// Decides what may not touch a whole-word match: letters, numbers of the Unicode N categories and
// underscore. CJK characters do not count, so "Ana" is still found in "Ana说". A negative value,
// which ICU gives for malformed bytes, acts as a boundary too.
bool is_word_char(UChar32 c) {
  if (c < 0 || is_cjk(c)) return false;
  return c == '_' || is_alphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// Needs pos > 0, as there must be a character to step back over; replace_whole_word tests pos == 0
// first. The result is negative for a malformed sequence.
UChar32 char_before(std::string_view s, std::size_t pos) {
  std::int32_t i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, c);
  return c;
}

// Needs pos < s.size(); replace_whole_word tests for the end of the text first.
UChar32 char_at(std::string_view s, std::size_t pos) {
  std::int32_t i = static_cast<std::int32_t>(pos);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c;
}

bool is_white(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// A line without its ending, and the ending ("\n", "\r\n" or nothing) as it stood.
struct Line {
  std::string_view body;
  std::string_view ending;
};

// The views point into `text`, which must outlive the result. Joining bodies and endings in order
// gives back the input byte for byte, which lets the rewriters keep mixed line endings. "a\r\nb"
// gives {"a", "\r\n"} and {"b", ""}; empty text gives no lines, and a final newline adds no empty
// last line.
std::vector<Line> lines_with_endings(std::string_view text) {
  std::vector<Line> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view whole = text.substr(start, end - start);
    std::size_t cut = whole.size();
    if (cut > 0 && whole[cut - 1] == '\n') {
      --cut;
      // A '\r' belongs to the ending just when a '\n' follows it; elsewhere it stays in the body.
      if (cut > 0 && whole[cut - 1] == '\r') --cut;
    }
    out.push_back({whole.substr(0, cut), whole.substr(cut)});
    start = end;
  }
  return out;
}

// Matches a line such as `[00:01:05] **Ana**: hello`, with an optional fraction after the seconds.
// The name may not hold an asterisk and the text may not be empty. The static is built on first
// use, and C++ makes that initialisation thread-safe.
const RE2& tagged_line_re() {
  static const RE2 re(R"(^\[(\d{2}:\d{2}:\d{2}(?:\.\d+)?)\] \*\*([^*]+)\*\*: (.+)$)");
  return re;
}

struct Tagged {
  std::string time, name, text;
};

std::optional<Tagged> parse_tagged(std::string_view line) {
  Tagged t;
  if (!RE2::FullMatch(line, tagged_line_re(), &t.time, &t.name, &t.text)) return std::nullopt;
  return t;
}

// The pattern captures everything but its fixed punctuation, so a line put together from the parts
// differs from the original in the name alone.
std::string tagged_line(const Tagged& t, std::string_view name, std::string_view ending) {
  return fmt::format("[{}] **{}**: {}{}", t.time, name, t.text, ending);
}

// The trailing newline has to go because rewrite_meta appends the line's own ending; keeping both
// would put a blank line in the frontmatter.
std::string yaml_name(std::string_view name) {
  std::string s = yaml::display_name_to_string(name);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The id is joined to the meeting root as one folder name, so anything that could step out of that
// root is refused. The test for ".." looks at the whole id, so "a..b" fails as well.
std::expected<void, std::string> check_rename_meeting_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || !fs::check_component(id))
    return std::unexpected(fmt::format("invalid meeting_id: {}", text::quote_debug(id)));
  return {};
}

// u_iscntrl covers more than the ASCII controls: format characters such as the zero width joiner
// and the separators U+2028 and U+2029 count as well.
bool has_control(std::string_view s) {
  for (char32_t c : code_points(s))
    if (u_iscntrl(static_cast<UChar32>(c))) return true;
  return false;
}

// True for "Speaker " followed by one or more ASCII digits, such as "Speaker 12". "Speaker " alone
// and "speaker 1" are not generic labels here.
bool is_generic_label(std::string_view s) {
  if (s.size() <= 8 || s.substr(0, 8) != "Speaker ") return false;
  for (char c : s.substr(8))
    if (c < '0' || c > '9') return false;
  return true;
}

// True for exactly one substitution, insertion or deletion; equal inputs give false. It skips the
// common prefix, spends the one edit there and demands equal tails. For "anna" and "ana" the
// prefix is 2 long, the extra "n" of the longer is skipped, and "a" equals "a". Two swapped
// letters count as two edits.
bool one_edit_apart(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  const std::size_t la = a.size(), lb = b.size();
  if ((la > lb ? la - lb : lb - la) >= 2) return false;
  std::size_t p = 0;
  while (p < la && p < lb && a[p] == b[p]) ++p;
  if (la == lb) {
    if (p == la) return false;  // equal, no edit
    return std::equal(a.begin() + p + 1, a.end(), b.begin() + p + 1, b.end());
  }
  // Here p is at most the shorter length, so p + 1 stays within the longer one.
  const auto& longer = la > lb ? a : b;
  const auto& shorter = la > lb ? b : a;
  return std::equal(longer.begin() + p + 1, longer.end(), shorter.begin() + p, shorter.end());
}

// The task-item owner name of a summary line, when the line is a task item with one.
std::optional<std::string> task_owner(std::string_view line) {
  // For `- [ ] **Anna**: send notes` the steps below cut the bullet, the checkbox and the text
  // from the colon on, then the emphasis marks, and return "Anna".
  std::string rest = text::trim_start(line);
  std::string_view r = rest;
  if (!(r.starts_with("- ") || r.starts_with("* "))) return std::nullopt;
  std::string after = text::trim_start(r.substr(2));
  std::string_view a = after;
  if (a.size() < 3 || a[0] != '[' || (a[1] != ' ' && a[1] != 'x' && a[1] != 'X') || a[2] != ']') return std::nullopt;
  std::string item = text::trim_start(a.substr(3));
  std::size_t colon = item.find(':');
  // The limit of 60 is in bytes and keeps a colon deep inside a sentence from turning its opening
  // words into an owner.
  if (colon == std::string::npos || colon < 1 || colon > 60) return std::nullopt;
  std::string name = text::trim(std::string_view(item).substr(0, colon));
  std::string_view n = name;
  while (!n.empty() && (n.front() == '*' || n.front() == '_' || n.front() == '`')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == '*' || n.back() == '_' || n.back() == '`')) n.remove_suffix(1);
  std::string out = text::trim(n);
  if (out.empty()) return std::nullopt;
  // The minimum of three is counted in characters, not bytes. In shorter names one edit changes
  // half the word or more, too much for the matching in find_drifted_names.
  const auto cps = code_points(out);
  if (cps.size() < 3) return std::nullopt;
  // The bare word "Speaker" is a placeholder and no person's name, so it must not be matched
  // against the roster.
  if (text::to_lower(out) == "speaker" && out.size() == 7) {
    bool ascii = true;
    for (char c : out) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return std::nullopt;
  }
  if (!u_isUUppercase(static_cast<UChar32>(cps[0]))) return std::nullopt;
  // Whitespace, digits and punctuation all reject the name, so an owner is a single word; "Anna
  // Ruiz" gives nothing.
  for (char32_t c : cps) {
    if (is_white(c) || !is_alphabetic(static_cast<UChar32>(c)) || is_cjk(static_cast<UChar32>(c))) return std::nullopt;
  }
  return out;
}

// `count` is the number of display_name lines replaced.
struct MetaRewrite {
  std::string text;
  std::uint64_t count = 0;
};

// The key must be the first thing on its line after whitespace. The lazy value group leaves
// trailing whitespace to the closing `\s*`.
const RE2& display_line_re() {
  static const RE2 re(R"(^(?P<indent>\s*)display_name:\s*(?P<value>.+?)\s*$)");
  return re;
}

// Walks the lines with a small state machine and replaces display_name values between the first
// two `---` lines; other lines are copied byte for byte. Later `---` lines in the body have no
// effect. Missing fences are an error, which stops the caller before it has written a file.
std::expected<MetaRewrite, std::string> rewrite_meta(std::string_view meta, std::string_view from, std::string_view to) {
  enum { before, inside, after } state = before;
  MetaRewrite out;
  for (const Line& l : lines_with_endings(meta)) {
    const bool fence = text::trim(l.body) == "---";
    if (state == before) {
      if (fence) state = inside;
    } else if (state == inside) {
      if (fence) {
        state = after;
      } else {
        std::string indent, value;
        // The comparison is on the unquoted value, so `Ana`, `'Ana'` and `"Ana"` all match the
        // same name. The new value is quoted by yaml_name's rules, whatever the old quoting was.
        if (RE2::FullMatch(l.body, display_line_re(), &indent, &value) && unquote_yaml_scalar(value) == from) {
          out.text += fmt::format("{}display_name: {}{}", indent, yaml_name(to), l.ending);
          ++out.count;
          continue;
        }
      }
    }
    out.text += l.body;
    out.text += l.ending;
  }
  if (state == inside) return std::unexpected(std::string("meta.md: frontmatter never closed"));
  if (state == before) return std::unexpected(std::string("meta.md: no frontmatter opener `---` found"));
  return out;
}

// Collects the display names from the frontmatter in file order, duplicates included. It reports
// no error for an open frontmatter, as rewrite_meta has already refused such a file.
std::vector<std::string> roster_of(std::string_view meta) {
  static const RE2 re(R"(^\s*display_name:\s*(?P<value>.+?)\s*$)");
  std::vector<std::string> roster;
  int fences = 0;
  for (const Line& l : lines_with_endings(meta)) {
    if (text::trim(l.body) == "---") {
      if (++fences == 2) break;
      continue;
    }
    if (fences == 0) continue;
    std::string value;
    if (RE2::FullMatch(l.body, re, &value)) {
      std::string name = unquote_yaml_scalar(value);
      // A value of blanks or empty quotes passes the pattern but names nobody.
      if (!text::trim(name).empty()) roster.push_back(std::move(name));
    }
  }
  return roster;
}

// Keeps the write error that started the rollback in front and appends the files that could not be
// put back.
std::string restore_note(const std::string& error, const std::vector<fsys::path>& left) {
  if (left.empty()) return error;
  std::string files;
  for (const auto& p : left) {
    if (!files.empty()) files += ", ";
    files += p.string();
  }
  return fmt::format("{}; rollback incomplete: {}", error, files);
}

}  // namespace

// people_index_rebuild reads the limit once, after its child has started, so a change does not
// reach a wait already under way.
void set_rebuild_time_limit_for_testing(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_fault_lock);
  g_rebuild_limit = limit;
}

// The hook receives the path and the restore flag; a value it returns becomes the write's error.
// An empty hook turns fault injection off.
void set_write_fault_for_testing(WriteFault fault) {
  std::lock_guard lock(g_fault_lock);
  g_fault = std::move(fault);
}

// Replaces `from` where no word character touches it on either side: with "Ana" to "Eva", "Ana,
// Anabel" becomes "Eva, Anabel" with a count of 1. The match is case-sensitive.
std::pair<std::string, std::uint64_t> replace_whole_word(std::string_view text, std::string_view from,
                                                         std::string_view to) {
  // An empty needle is found at each position without moving `pos` forward, so the loop below
  // would not end.
  if (from.empty()) return {std::string(text), 0};
  std::string out;
  std::uint64_t count = 0;
  std::size_t copied = 0, pos = 0;
  // The search runs over the source text and not over `out`, so a new name that contains the old
  // one, as in "Ana" to "Ana Ruiz", is not replaced again.
  while ((pos = text.find(from, pos)) != std::string_view::npos) {
    const std::size_t end = pos + from.size();
    const bool left_ok = pos == 0 || !is_word_char(char_before(text, pos));
    const bool right_ok = end == text.size() || !is_word_char(char_at(text, end));
    if (left_ok && right_ok) {
      out.append(text.substr(copied, pos - copied));
      out.append(to);
      // A rejected hit leaves `copied` where it is; its text goes out later with the next chunk or
      // the tail.
      copied = end;
      ++count;
    }
    pos = end;
  }
  out.append(text.substr(copied));
  return {std::move(out), count};
}

// The pairs run in list order, each on the result of the one before. The total adds up the
// replacements of all pairs.
std::pair<std::string, std::uint64_t> apply_drift_pairs(std::string_view text, const DriftList& drift) {
  std::string cur(text);
  std::uint64_t total = 0;
  for (const auto& [drifted, word] : drift) {
    auto [next, n] = replace_whole_word(cur, drifted, word);
    cur = std::move(next);
    total += n;
  }
  return {std::move(cur), total};
}

// Double-quoted values go through the YAML parser, which resolves their escapes; if that fails,
// the text comes back with its quotes. Single-quoted values have just one escape, the doubled
// quote, so 'O''Brien' gives O'Brien. Plain values come back trimmed.
std::string unquote_yaml_scalar(std::string_view value) {
  std::string t = text::trim(value);
  // The length test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') {
    auto doc = yaml::Document::load(t);
    if (doc && doc->root() != nullptr && doc->root()->kind == yaml::NodeKind::Scalar) return doc->root()->value;
    return t;
  }
  if (t.size() > 1 && t.front() == '\'' && t.back() == '\'') {
    std::string out;
    std::string_view inner = std::string_view(t).substr(1, t.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  return t;
}

// Finds task owners in the summary that look like misspelt or shortened roster names and pairs
// them with the roster word. With "Daniel Ruiz" in the roster, the owner "Danial" is one edit from
// "Daniel" and gives {"Danial", "Daniel"}. Pairs come in the order the owners first appear.
// Generic labels are left out of the roster, as they are no spelling to correct towards.
DriftList find_drifted_names(std::string_view summary, const std::vector<std::string>& roster) {
  std::vector<std::string> names;
  for (const auto& r : roster) {
    std::string n = text::trim(r);
    if (!n.empty() && !is_generic_label(n)) names.push_back(std::move(n));
  }
  if (names.empty()) return {};
  // `words` and `lowered` run in parallel: index i is the same name word, as written and in lower
  // case.
  std::vector<std::string> words, lowered;
  std::vector<std::string> lowered_names;
  for (const auto& n : names) {
    lowered_names.push_back(text::to_lower(n));
    for (auto w : text::split_whitespace(n)) {
      words.emplace_back(w);
      lowered.push_back(text::to_lower(w));
    }
  }
  std::vector<std::string> candidates;
  for (const Line& l : lines_with_endings(summary)) {
    auto c = task_owner(l.body);
    if (c && std::find(candidates.begin(), candidates.end(), *c) == candidates.end()) candidates.push_back(*c);
  }
  DriftList drift;
  for (const auto& cand : candidates) {
    const std::string c = text::to_lower(cand);
    // An owner that already equals a roster word or a full name, ignoring case, has not drifted.
    if (std::find(lowered.begin(), lowered.end(), c) != lowered.end() ||
        std::find(lowered_names.begin(), lowered_names.end(), c) != lowered_names.end())
      continue;
    const auto ccp = code_points(c);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = lowered[i];
      const auto wcp = code_points(w);
      bool hit = w == c;
      // The first letters must agree; then one edit is enough, or the owner being a true prefix,
      // as "Dan" is of "Daniel".
      if (!hit && !wcp.empty() && !ccp.empty() && wcp[0] == ccp[0])
        hit = one_edit_apart(ccp, wcp) || (c.size() < w.size() && w.starts_with(c));
      if (!hit) continue;
      // Two people sharing a word, such as the same surname, must not make it look ambiguous, so
      // equal lowered words count once.
      bool seen = false;
      for (std::size_t m : matches) seen = seen || lowered[m] == w;
      if (!seen) matches.push_back(i);
    }
    // With more than one candidate word the owner stays as it is: "Dan" fits both "Daniel" and
    // "Dana", and a guess could hand a task to the wrong person.
    if (matches.size() != 1) continue;
    bool dup = false;
    for (const auto& p : drift) dup = dup || p.first == cand;
    if (!dup) drift.emplace_back(cand, words[matches[0]]);
  }
  for (const auto& [f, t] : drift)
    logging::info(kSpeakerRenameTarget, "rename_speaker: REQ-620 drifted name reconciled", {{"from", f}, {"to", t}});
  return drift;
}

// line_index is zero-based and counts tagged lines, not file lines; headings and blanks between
// them are copied and not counted. The file is written after the whole run has matched, so an
// error up to that point leaves it unchanged.
std::expected<RenameOutcome, std::string> relabel_transcript_run(const fsys::path& transcript, std::uint64_t line_index,
                                                                 std::uint64_t line_count, std::string_view from,
                                                                 std::string_view to) {
  auto text = read_utf8(transcript);
  if (!text) return std::unexpected(fmt::format("read transcript: {}", text.error()));
  // Tested by subtraction, since the sum itself would wrap around and make a bad range look small.
  if (line_count > UINT64_MAX - line_index) return std::unexpected(std::string("line_index + line_count overflows"));
  const std::uint64_t end = line_index + line_count;
  std::string out;
  out.reserve(text->size() + 64);
  std::uint64_t k = 0, count = 0;
  for (const Line& l : lines_with_endings(*text)) {
    auto t = parse_tagged(l.body);
    if (t && k >= line_index && k < end) {
      // A caller's line_index may be out of date; a different name there stops the edit before it
      // relabels someone else's words.
      if (t->name != from)
        return std::unexpected(fmt::format("speaker mismatch at line_index {}: expected {}, found {}", k,
                                           text::quote_debug(from), text::quote_debug(t->name)));
      out += tagged_line(*t, to, l.ending);
      ++count;
    } else {
      out += l.body;
      out += l.ending;
    }
    if (t) ++k;
  }
  if (count != line_count)
    return std::unexpected(fmt::format("line run [{}, {}) out of range (only {} tagged transcript lines, matched {})",
                                       line_index, end, k, count));
  if (auto w = write_file(transcript, out, false); !w) return std::unexpected(fmt::format("write transcript: {}", w.error()));
  return RenameOutcome{line_count, 0, 0};
}

// Puts back the old text of files the rename has written and returns those left unrestored. One
// failure does not stop the rest.
std::vector<fsys::path> rollback_writes(const BackupList& backups) {
  std::vector<fsys::path> left;
  for (const Backup& b : backups) {
    auto now = storage::meetings::read_text_file(b.path);
    // A file that cannot be read does not count as changed; the restore is still tried.
    if (now && *now != b.new_text) {
      // Someone else wrote the file after us; their text wins over our restore.
      logging::error(kSpeakerRenameTarget, "rename_speaker rollback failed; on-disk state may be inconsistent",
                     {{"path", b.path.string()}, {"error", "file changed since the rename wrote it; left as it is"}});
      left.push_back(b.path);
      continue;
    }
    if (auto w = write_file(b.path, b.old_text, true); !w) {
      logging::error(kSpeakerRenameTarget, "rename_speaker rollback failed; on-disk state may be inconsistent",
                     {{"path", b.path.string()}, {"error", w.error()}});
      left.push_back(b.path);
    }
  }
  return left;
}

std::expected<RenameOutcome, std::string> rename_across_meeting_files(const fsys::path& transcript,
                                                                      const fsys::path& summary, const fsys::path& meta,
                                                                      std::string_view from, std::string_view to) {
  auto t_old = read_utf8(transcript);
  if (!t_old) return std::unexpected(fmt::format("read transcript: {}", t_old.error()));
  auto m_old = read_utf8(meta);
  if (!m_old) return std::unexpected(fmt::format("read meta: {}", m_old.error()));
  std::optional<std::string> s_old;
  std::error_code ec;
  if (fsys::is_regular_file(summary, ec)) {
    auto s = read_utf8(summary);
    if (!s) return std::unexpected(fmt::format("read summary: {}", s.error()));
    s_old = std::move(*s);
  }

  RenameOutcome outcome;
  std::string t_new;
  t_new.reserve(t_old->size() + 64);
  for (const Line& l : lines_with_endings(*t_old)) {
    auto t = parse_tagged(l.body);
    if (t && t->name == from) {
      t_new += tagged_line(*t, to, l.ending);
      ++outcome.transcript;
    } else {
      t_new += l.body;
      t_new += l.ending;
    }
  }
  auto m = rewrite_meta(*m_old, from, to);
  if (!m) return std::unexpected(m.error());
  outcome.meta = m->count;
  // Taken from the rewritten meta, so the roster holds the new name and drift is not matched
  // against the old one.
  const std::vector<std::string> roster = roster_of(m->text);

  DriftList drift;
  std::string s_new;
  if (s_old) {
    auto [replaced, n] = replace_whole_word(*s_old, from, to);
    // Runs on the text after the rename, so owners just given the new name are not taken for
    // drift.
    drift = find_drifted_names(replaced, roster);
    auto [fixed, d] = apply_drift_pairs(replaced, drift);
    s_new = std::move(fixed);
    outcome.summary = n + d;
  }

  // The side files are read and computed before anything is written, so a failure while
  // writing can always put back every file this call touched.
  const fsys::path folder = transcript.parent_path();
  const fsys::path todos = folder / "todos.md", brief = folder / "folder_brief.md";
  // Each pair holds the old text first and the new text second.
  std::optional<std::pair<std::string, std::string>> todos_texts, brief_texts;
  if (fsys::is_regular_file(todos, ec)) {
    if (auto old = read_utf8(todos); !old) {
      logging::warn(kSpeakerRenameTarget, "rename_speaker: could not read todos.md — skipping todos sync",
                    {{"path", todos.string()}, {"error", old.error()}});
    } else {
      auto [replaced, n] = replace_whole_word(*old, from, to);
      // The pairs found in the summary are reused here, so a drifted owner gets the same
      // correction in both files.
      auto [fixed, d] = apply_drift_pairs(replaced, drift);
      if (auto named = commands::todos::heard_assignees_named(fixed, to, roster, commands::todos::local_rfc3339_now()))
        fixed = std::move(*named);
      std::optional<std::string> owner;
      // A blank configured name is passed on as no owner at all.
      if (std::string o = text::trim(storage::user_config::load().name); !o.empty()) owner = std::move(o);
      if (auto moved = commands::todos::rename_todo_assignee(fixed, to, owner, commands::todos::local_rfc3339_now()))
        fixed = std::move(*moved);
      // `*old` is moved last, after the steps that read it.
      todos_texts.emplace(std::move(*old), std::move(fixed));
    }
  }
  if (fsys::is_regular_file(brief, ec)) {
    if (auto old = read_utf8(brief); !old) {
      logging::warn(kSpeakerRenameTarget, "rename_speaker: could not read folder_brief.md — skipping brief sync",
                    {{"path", brief.string()}, {"error", old.error()}});
    } else {
      auto [replaced, n] = replace_whole_word(*old, from, to);
      auto [fixed, d] = apply_drift_pairs(replaced, drift);
      brief_texts.emplace(std::move(*old), std::move(fixed));
    }
  }

  // The text pointers refer to locals of this function, which must not be moved or reset once the
  // steps are built.
  struct Step {
    std::string_view what;
    fsys::path path;
    const std::string* old_text;
    const std::string* new_text;
  };
  std::vector<Step> steps;
  steps.push_back({"transcript", transcript, &*t_old, &t_new});
  if (s_old) steps.push_back({"summary", summary, &*s_old, &s_new});
  if (todos_texts) steps.push_back({"todos", todos, &todos_texts->first, &todos_texts->second});
  if (brief_texts) steps.push_back({"folder_brief", brief, &brief_texts->first, &brief_texts->second});
  // Meta comes last, so a failure in an earlier file leaves the roster in meta.md untouched.
  steps.push_back({"meta", meta, &*m_old, &m->text});

  BackupList backups;
  for (const Step& s : steps) {
    // Unchanged files are not written and get no backup, so a rollback does not touch them either.
    if (*s.old_text == *s.new_text) continue;
    if (auto w = write_file(s.path, *s.new_text, false); !w) {
      const std::string error = fmt::format("write {}: {}", s.what, w.error());
      // The file whose write failed is not in `backups`; the rollback covers the ones written
      // before it.
      return std::unexpected(restore_note(error, rollback_writes(backups)));
    }
    backups.push_back({s.path, *s.old_text, *s.new_text});
  }
  return outcome;
}

// Checks run from cheap to costly: names, id, then the file system, and the lock comes after them.
std::expected<RenameOutcome, std::string> rename_in_meeting(RenameRequest req) {
  const std::string from = text::trim(req.from), to = text::trim(req.to);
  if (from.empty()) return std::unexpected(std::string("`from` must be non-empty"));
  if (to.empty()) return std::unexpected(std::string("`to` must be non-empty"));
  // The new name becomes file text and a person book's name: no line breaks or other controls.
  if (has_control(to)) return std::unexpected(std::string("`to` must not contain control characters"));
  // Equal names after trimming succeed with zero counts, before the id or the folder is looked at.
  if (from == to) return RenameOutcome{};
  if (auto ok = check_rename_meeting_id(req.meeting_id); !ok) return std::unexpected(ok.error());
  const fsys::path folder = storage::meetings::meeting_root() / req.meeting_id;
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("meeting dir not found: {}", folder.string()));
  const fsys::path transcript = folder / "transcript.md", summary = folder / "summary.md", meta = folder / "meta.md";
  if (!fsys::is_regular_file(transcript, ec))
    return std::unexpected(fmt::format("transcript.md missing: {}", transcript.string()));
  if (!fsys::is_regular_file(meta, ec)) return std::unexpected(fmt::format("meta.md missing: {}", meta.string()));

  // Two renames (or a rename and another edit) of one meeting never interleave.
  auto lock = storage::meetings::lock_meeting(req.meeting_id);
  if (req.mode == RenameMode::single) {
    if (!req.line_index) return std::unexpected(std::string("single mode requires line_index"));
    // A missing count, 0 and 1 all mean a single line.
    const std::uint64_t count = req.line_count && *req.line_count > 1 ? *req.line_count : 1;
    return relabel_transcript_run(transcript, *req.line_index, count, from, to);
  }
  return rename_across_meeting_files(transcript, summary, meta, from, to);
}

// Runs the external indexer for one name and blocks the calling thread until the child exits or
// the time limit ends it. The child's output goes to a log file per person slug.
std::expected<void, std::string> people_index_rebuild(const std::string& name) {
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return std::unexpected(std::string("mordane binary not found (checked dev build + bundled sidecar)"));
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    // An unset or empty HOME falls back to the user's entry in the password database.
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return std::unexpected(std::string("home dir not resolvable"));
  const fsys::path dir = fsys::path(home) / "Library" / "Logs" / "quorvane";
  std::error_code ec;
  // The error is not checked here; if the folder is missing, the open below fails and reports it.
  fsys::create_directories(dir, ec);
  const std::string slug = commands::people_index::person_slug(name);
  // The slug becomes part of a file name, so it must be a valid single path component.
  if (!fs::check_component(slug)) return std::unexpected(fmt::format("bad person slug {}", text::quote_debug(slug)));
  const fsys::path log = dir / fmt::format("people-index-rebuild-{}.log", slug);
  // O_APPEND keeps the output of earlier rebuilds for the same slug.
  const int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(fmt::format("open log {}: {}", log.string(), std::strerror(errno)));
  // The child gets separate descriptors for output and errors. The duplicate shares the open file,
  // so both streams append to one log, and it is close-on-exec like the first.
  const int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
  if (err < 0) {
    // The message is saved before close, which may overwrite errno.
    const std::string e = std::strerror(errno);
    ::close(out);
    return std::unexpected(fmt::format("clone log fd: {}", e));
  }
  // A name starting with "-" is glued to its option so the child cannot take it for another one.
  std::vector<std::string> args{"people-index"};
  if (name.starts_with('-')) {
    args.push_back("--name=" + name);
  } else {
    args.push_back("--name");
    args.push_back(name);
  }
  storage::sidecars::MordaneRun run{.args = std::move(args), .program = *mordane};
  if (const char* path = std::getenv("PATH")) run.env.emplace_back("PATH", path);
  // The child books the same library the app shows.
  run.env.push_back(storage::sidecars::meeting_root_env());
  // Both descriptors are closed straight after the start, whether it worked or not, so the returns
  // below have none to clean up.
  auto child = storage::sidecars::start_mordane_process(run, out, err);
  ::close(out);
  ::close(err);
  if (!child) return std::unexpected(fmt::format("spawn mordane people-index: {}", child.error().text));
  logging::info(kSpeakerRenameTarget, "people_index_rebuild: mordane people-index spawned",
                {{"name", name}, {"pid", static_cast<std::int64_t>(child->pid())}, {"log", log.string()}});
  // The rebuild reads every meeting once; a child still running after this long is hung.
  const auto limit = rebuild_time_limit();
  // The steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  auto pause = std::chrono::milliseconds(5);
  // The test asks whether there is a status, not whether it is nonzero, so a child that exits with
  // 0 ends the loop as well.
  while (!(status = child->try_wait())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logging::warn(kSpeakerRenameTarget, "people_index_rebuild: mordane people-index over its time limit; killed",
                    {{"name", name}, {"limit_seconds", static_cast<std::int64_t>(limit.count() / 1000)}});
      child->kill_group();
      // Reaping after the kill leaves no zombie and fills `status`, which is dereferenced below.
      status = child->reap();
      break;
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles from 5 ms through 10, 20, 40, 80 and 160 and then stays at 200, so short
    // runs are noticed quickly and long ones cost few wake-ups.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  if (*status != 0)
    return std::unexpected(fmt::format("mordane people-index exited with status {}; see {}", *status, log.string()));
  logging::info(kSpeakerRenameTarget, "people_index_rebuild: completed successfully", {{"name", name}});
  return {};
}

// Entry point for the pool task; there is no caller to take the error, so it ends in the log.
void people_index_rebuild_task(std::string name) {
  if (auto r = people_index_rebuild(name); !r)
    logging::warn(kSpeakerRenameTarget, "people_index_rebuild: dispatch failed; person book may be stale (non-blocking)",
                  {{"name", name}, {"error", r.error()}});
}

// The error result comes from rename_in_meeting alone. Once the files are written, trouble in the
// steps after it does not turn the rename into a failure.
std::expected<RenameOutcome, std::string> rename_speaker(RenameRequest req) {
  // These are copied out first because `req` is moved into the call below.
  const RenameMode mode = req.mode;
  const std::string meeting_id = req.meeting_id;
  const std::string from = text::trim(req.from), to = text::trim(req.to);
  auto outcome = rename_in_meeting(std::move(req));
  // Relabelling a run of lines leaves the name in use elsewhere, so the steps for a full name
  // change do not apply.
  if (!outcome || mode == RenameMode::single) return outcome;
  // The memory took the meeting in under the old name.
  if (outcome->transcript + outcome->meta > 0) pipeline_queue::reencode_after_name_change(meeting_id);
  // The task owns a copy of `to`, as it can outlive this call. The rebuild is started even if the
  // rename changed no line.
  runtime::async_pool().spawn([to] { people_index_rebuild_task(to); });
  if (auto r = commands::contacts::accumulate_label_meeting_from_rename(to, meeting_id); !r)
    logging::warn(kSpeakerRenameTarget, "issue-4: accumulate_label_meeting_from_rename failed (non-fatal)",
                  {{"name", to}, {"meeting_id", meeting_id}, {"error", r.error()}});
  // A change of case alone, such as "ana" to "Ana", must not remove the person's book as orphaned.
  if (text::to_lower(from) != text::to_lower(to)) {
    // The slug is computed here, before the task is queued, and the task keeps its own copy.
    runtime::blocking_pool().spawn([slug = commands::people_index::person_slug(from)] {
      if (auto r = commands::people_index::cleanup_orphaned_person_book(slug); !r)
        logging::warn(kSpeakerRenameTarget, "rename_speaker: cleanup_orphaned_person_book failed for old name (non-fatal)",
                      {{"from_slug", slug}, {"error", r.error()}});
    });
  }
  return outcome;
}

}  // namespace commands::speaker_rename
