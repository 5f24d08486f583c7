/*
 * Turns outside text into the names, keys and journal lines the memory store keeps on disk. Slugs
 * flow from slugify into meeting page names, and check_page_path accepts just the shapes those
 * rules produce, so the two must change together. Meeting lookups run from an id to its folder, to
 * the front matter of meta.md, to a page path, and give up quietly at the first step that fails.
 * Log entries are formatted, appended to log.md and committed in separate steps; the commit step
 * works under git::GIT_MUTEX.
 */
#include "memory/names.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "fs/fs.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/git.h"
#include "memory/storage.h"
#include "storage/meetings.h"
#include "text/text.h"
#include "types/memory_types.h"
#include "yaml/quote.h"

namespace memory::hippocampus {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

using text::first_chars;

// Checks the shape only, not the calendar: "0000-00-00" passes and "2024-5-01" fails. The length
// test comes first so that the fixed indexes stay inside the text.
bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) { return text::to_lower(text); }

// Works byte by byte on the trimmed, lower-cased text. A run of other characters gives one dash,
// because a dash is added only after a letter or digit: in "q3 planning: budget" the colon and the
// blank together become a single "-". A leading run adds nothing, and a trailing dash is taken off
// afterwards.
std::string slugify(std::string_view text) {
  const std::string lower = unicode_lower(text::trim(text));
  std::string out;
  for (unsigned char c : lower) {
    if (is_ascii_alnum(c)) {
      out += static_cast<char>(c);
    } else if ((c & 0xC0) == 0x80) {
      continue;  // the rest of a character already turned into a dash
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : lower) {
      h ^= c;
      h *= 16777619u;
    }
    out = fmt::format("untitled-{:08x}", h);
  }
  return out;
}

// Starting prev at 0 lets the first character pass the double-dash test; a dash in front was
// already refused above. Empty text is no slug.
bool is_slug(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  char prev = 0;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || (c == '-' && prev == '-')) return false;
    prev = c;
  }
  return true;
}

// Only the title is slugged; the date goes in as given, so the caller must supply YYYY-MM-DD for
// the name to pass check_page_path.
std::string engram_filename_for_meeting(std::string_view date, std::string_view title) {
  return fmt::format("{}-{}.md", date, slugify(title));
}

std::expected<void, std::string> check_page_path(std::string_view path) {
  auto refuse = [&] {
    return std::unexpected(fmt::format("invalid engram path: {}", text::lossy_utf8(path)));
  };
  // Gives the part between folder and ".md", or none. The length test demands at least one
  // character there: "person/.md" is 10 bytes, exactly 7 + 3, and is refused, while
  // "person/ada.md" is 13 and yields "ada".
  auto stem_of = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!path.starts_with(prefix) || !path.ends_with(".md") || path.size() <= prefix.size() + 3) return std::nullopt;
    return path.substr(prefix.size(), path.size() - prefix.size() - 3);
  };
  // The slug alphabet has no slash, dot or NUL, so subfolders, ".." and cut-off names fail here
  // without tests of their own.
  if (auto s = stem_of("person/")) return is_slug(*s) ? std::expected<void, std::string>() : refuse();
  if (auto s = stem_of("topic/")) return is_slug(*s) ? std::expected<void, std::string>() : refuse();
  if (auto s = stem_of("meeting/")) {
    // Ten date characters, a dash and at least one slug character make 12 or more. The size test
    // has to stay first, since the substr and index after it rely on it.
    if (s->size() > 11 && is_date(s->substr(0, 10)) && (*s)[10] == '-' && is_slug(s->substr(11))) return {};
  }
  return refuse();
}

std::expected<std::filesystem::path, std::string> meeting_dir_for(std::string_view meeting_id) {
  auto dir = ::storage::meetings::meeting_dir(meeting_id);
  std::error_code ec;
  // With the error code passed in, a failing lookup counts as "not a directory" instead of
  // throwing.
  if (!dir || !std::filesystem::is_directory(*dir, ec))
    return std::unexpected(fmt::format("encode_meeting: meeting directory not found: {}",
                                       (::storage::meetings::meeting_root() / std::string(meeting_id)).string()));
  return *dir;
}

std::optional<std::filesystem::path> resolve_meeting_engram_path(std::string_view meeting_id) {
  auto dir = meeting_dir_for(meeting_id);
  if (!dir) return std::nullopt;
  // The bytes are made valid UTF-8 before parsing, so a stray byte in meta.md does not by itself
  // cost the meeting its page path.
  auto bytes = fs::read_file(*dir / "meta.md");
  if (!bytes) return std::nullopt;
  auto split = storage::parse_frontmatter_and_body(text::lossy_utf8(*bytes));
  if (!split) return std::nullopt;
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::nullopt;
  return meeting_engram_path(*fm);
}

// Builds the path without looking at the disk: a result does not mean that the page exists.
std::optional<std::filesystem::path> meeting_engram_path(const json::Value& fm) {
  const json::Value* title = fm.find("title");
  const json::Value* date = fm.find("date");
  if (!title || !title->is_string() || !date || !date->is_string()) return std::nullopt;
  auto root = storage::checked_memory_root();
  if (!root) return std::nullopt;
  return *root / "meeting" / engram_filename_for_meeting(date->as_string(), title->as_string());
}

// Reads the front matter of the person pages one by one. A page that cannot be read or parsed is
// skipped, so it does not hide the others; a missing person folder gives an empty list.
std::vector<std::string> person_slugs_for_meeting(std::string_view meeting_id) {
  std::vector<std::string> out;
  auto root = storage::checked_memory_root();
  if (!root) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(*root / "person", ec);
  if (ec) return out;
  for (const auto& entry : it) {
    const auto& p = entry.path();
    if (p.extension() != ".md") continue;
    auto bytes = fsutil::read_page_text(*root, p);
    if (!bytes) continue;
    auto split = storage::parse_frontmatter_and_body(*bytes);
    if (!split) continue;
    auto fm = parse_frontmatter_yaml(split->first);
    if (!fm) continue;
    const json::Value* sm = fm->find("source_meetings");
    if (!sm || !sm->is_array()) continue;
    // Only text entries equal to the whole id count; a number in the list matches nothing.
    const bool cites = std::any_of(sm->as_array().begin(), sm->as_array().end(),
                                   [&](const json::Value& v) { return v.is_string() && v.as_string() == meeting_id; });
    const std::string stem = p.stem().string();
    if (cites && text::valid_utf8(stem)) out.push_back(stem);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Splits the transcript at line feeds and at "!", "." and "?", and returns the first long enough
// piece that contains the start of the name, ignoring case. The mark that ends a piece is not part
// of the quote.
std::string fallback_quote(std::string_view transcript, std::string_view name) {
  const std::string t = text::trim(transcript);
  if (t.empty() || text::trim(name).empty()) return {};
  std::string needle = unicode_lower(name);
  // Only the first 8 bytes of the name are searched for: "alexandria smith" becomes "alexandr", so
  // a sentence with the first name alone still matches. The cut moves back while it points into
  // the middle of a UTF-8 character, or the needle would end in half a character.
  if (needle.size() > 8) {
    std::size_t cut = 8;
    while (cut > 0 && (static_cast<unsigned char>(needle[cut]) & 0xC0) == 0x80) --cut;
    needle.resize(cut);
  }
  std::size_t start = 0;
  const std::string_view all(transcript);
  while (start <= all.size()) {
    std::size_t end = all.find_first_of("\n!.?", start);
    const std::string piece = text::trim(all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    // The length counts bytes after trimming, so a piece needs at least 21 to be quoted.
    if (piece.size() > 20 && unicode_lower(piece).find(needle) != std::string::npos) return first_chars(piece, 120);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return first_chars(t, 80);
}

std::string uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of text and the closing NUL.
  char buf[37];
  uuid_unparse_lower(id, buf);
  return buf;
}

std::string utc_now_iso8601() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 is reported as the epoch itself.
  return memory::types::unix_secs_to_iso8601(s < 0 ? 0 : s);
}

std::string escape_yaml_double_quoted(std::string_view text) { return yaml::escape_double_quoted(text); }

// Compares whole path components, not characters, so "/m" is not taken as the front of "/mm/a.md".
// The comparison is on the text alone: links and ".." are not resolved. A file equal to the root
// gives an empty string.
std::string memory_relative_path(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::filesystem::path chosen = file;
  auto r = root.begin(), f = file.begin();
  for (; r != root.end() && f != file.end() && *r == *f; ++r, ++f) {
  }
  // A trailing separator of the root reads as one empty component.
  if (r != root.end() && r->empty() && std::next(r) == root.end()) r = root.end();
  if (r == root.end()) {
    std::filesystem::path rest;
    for (; f != file.end(); ++f) rest /= *f;
    chosen = rest;
  }
  const std::string s = chosen.generic_string();
  return text::valid_utf8(s) ? s : "?";
}

// Writes the line exactly as given; the caller supplies the line feed. O_APPEND places each write
// at the current end of the file.
std::expected<void, std::string> append_log_line(const std::filesystem::path& root, std::string_view line) {
  const std::filesystem::path path = root / "log.md";
  const git::TreeWrite writing;  // a commit never reads log.md while it grows
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("append_to_log open: " + os_error(errno));
  std::size_t done = 0;
  // write may take only part of the data: if 30 of 50 bytes go out, the next round sends the
  // remaining 20. An interrupted call is simply repeated.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected("append_to_log: " + os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> commit_log_lines(const std::filesystem::path& root, std::string_view message) {
  std::lock_guard lock(git::GIT_MUTEX);
  return commit_log_lines_locked(root, message);
}

std::expected<void, std::string> commit_log_lines_locked(const std::filesystem::path& root, std::string_view message) {
  std::error_code ec;
  // Tested before init_if_absent, so a root without a log counts as success and gets no repository
  // from this call.
  if (!std::filesystem::exists(root / "log.md", ec)) return {};
  auto repo = git::init_if_absent(root);
  if (!repo) return std::unexpected(repo.error());
  if (auto c = git::commit_paths(*repo, {"log.md"}, message); !c) return std::unexpected(c.error());
  return {};
}

void log_encode_attempt_started(std::string_view meeting_id) {
  auto root = storage::checked_memory_root();
  if (!root) return;
  (void)append_log_line(*root, fmt::format("{}  {}  START  encode dispatched\n", utc_now_iso8601(), meeting_id));
}

// The NUL keeps the borders between parts: {"ab", "c"} and {"a", "bc"} would otherwise both hash
// "abc". Order and empty parts count too, so a change in how callers split their input changes the
// keys.
std::string sha256_hex_of_parts(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char zero = 0;
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) EVP_DigestUpdate(ctx.get(), &zero, 1);
    first = false;
    EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string log_entry(std::string_view meeting_id, std::string_view status, std::string_view detail) {
  // Replaced one for one, so "\r\n" turns into two blanks. Id and status are not flattened.
  std::string flat(detail);
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  return fmt::format("{}  {}  {}  {}\n", utc_now_iso8601(), meeting_id, status, flat);
}

std::string log_encode_failure(const std::filesystem::path& root, std::string_view meeting_id, std::string cause) {
  (void)append_log_line(root, log_entry(meeting_id, "FAIL", cause));
  // The caller gets the original text, line breaks included; only the log copy was flattened.
  return cause;
}

}  // namespace memory::hippocampus
