/*
 * Turns the labelled segments and the speaker list into transcript.md and meta.md in a meeting's
 * folder. The writer first refuses names with control characters, then builds both texts in
 * memory, and only then creates the folder and writes the files. Each file goes to a temporary
 * neighbour that is synced and renamed over the target, so a reader sees the old content or the
 * new, not half of it. Quoting of YAML values relies on the control character check having run
 * first.
 */
#include "S7aWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "json/writer.h"
#include "fs/umask.h"

namespace AudioPipeline {
namespace {

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the "< 0x20"
    // test; the cast keeps accented and CJK names from being refused.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// A YAML plain scalar unless something in it would change what the line means; then a
// double-quoted scalar. Control characters were refused before.
std::string yamlScalar(std::string_view s) {
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  // The empty check comes first because front() and back() need at least one character. An
  // indicator matters only at the start, so "a:b" stays plain, while "a: b" would read as a
  // mapping and "a #b" would lose its end to a comment.
  bool plain = !s.empty() && indicators.find(s.front()) == std::string_view::npos && s.front() != ' ' &&
               s.back() != ' ' && s.find(": ") == std::string_view::npos && s.find(" #") == std::string_view::npos &&
               !s.ends_with(':');
  if (plain) {
    // Words YAML would read as something other than text.
    static constexpr std::string_view special[] = {"true", "false", "yes", "no", "on", "off", "null", "~",
                                                   "True", "False", "Yes", "No", "On", "Off", "Null", "NULL",
                                                   "TRUE", "FALSE", "YES", "NO", "ON", "OFF"};
    for (auto w : special) plain = plain && s != w;
    double ignored = 0;
    // Quoted only if the whole text is a number: "2024" would otherwise load as an integer,
    // whereas "12 rooms" stops parsing at the space and stays plain.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ignored);
    if (ec == std::errc() && end == s.data() + s.size()) plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    // Inside double quotes a bare quote would end the scalar and a bare backslash would start an
    // escape.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The file name as a lone JSON string, "/" written as "\/" the way the platform encoder does
// (no escape sequence holds a "/", so every one in the escaped text is the name's own).
std::string jsonString(std::string_view s) {
  std::string escaped;
  json::append_escaped(escaped, s);
  std::string out;
  for (char c : escaped) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Gives the number after the first four characters, which are not themselves checked: "spk_12"
// gives 12. A missing number, any other character or a value beyond 64 bits gives 0.
std::int64_t idNumber(std::string_view id) {
  std::string_view rest = id.size() > 4 ? id.substr(4) : std::string_view();
  if (rest.empty()) return 0;
  std::string_view digits = rest;
  if (digits[0] == '+' || digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  // from_chars accepts a leading minus but not a plus, so the plus is removed here.
  if (rest[0] == '+') rest.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return ec == std::errc() ? value : 0;
}

std::unexpected<S7aWriteError> fail(S7aWriteError::Case kind, std::filesystem::path path, std::string underlying = {}) {
  return std::unexpected(S7aWriteError{kind, std::move(path), std::move(underlying)});
}

// Replaces target in steps whose order matters: the content is synced before the rename, so that
// the final name cannot come to point at data not yet on disk, and the folder is synced afterwards
// to make the rename itself last.
std::expected<void, S7aWriteError> atomicWrite(const std::string& content, const std::filesystem::path& target,
                                               const std::filesystem::path& folder) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  // The temporary file sits beside the target because rename cannot cross file systems. Its name
  // is fixed, and O_TRUNC clears whatever an interrupted run left in it.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(S7aWriteError::Case::writeFailed, tmp, std::strerror(errno));
  // A meeting's files are the user's: 0666 less the user's umask, which the app hands down beside
  // the private one its children run under.
  if (::fchmod(fd, 0666 & ~fs::user_umask()) != 0) {
    // Saved before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail(S7aWriteError::Case::writeFailed, tmp, why);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    // write may accept only part of the data, so the loop resumes from the count already written.
    // An interrupted call is repeated; a result of 0 counts as failure, so the loop cannot spin
    // without progress.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return fail(S7aWriteError::Case::writeFailed, tmp, why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail(S7aWriteError::Case::fsyncFailed, tmp);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return fail(S7aWriteError::Case::renameFailed, target, std::strerror(errno));
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From here on the target already holds the new content, so a failure means only that the rename
  // may not survive a crash, not that the old file is still in place.
  if (dir < 0) return fail(S7aWriteError::Case::fsyncFailed, folder);
  const int synced = ::fsync(dir);
  ::close(dir);
  if (synced != 0) return fail(S7aWriteError::Case::fsyncFailed, folder);
  return {};
}

}  // namespace

std::string S7aWriteError::text() const {
  switch (kind) {
    case Case::writeFailed: return fmt::format("S7a: write failed for {}: {}", path.string(), underlying);
    case Case::fsyncFailed: return fmt::format("S7a: fsync failed for {}", path.string());
    case Case::renameFailed: return fmt::format("S7a: rename failed for {}: {}", path.string(), underlying);
    // The {:?} format prints the refused characters as escapes, so a line break in the name does
    // not break up the message.
    case Case::invalidName: return fmt::format("S7a: refused name with control characters: {:?}", underlying);
    case Case::folderCreation: return underlying;
  }
  return underlying;
}

std::string S7aWriter::buildTranscriptMarkdown(const std::vector<ReconciledSegment>& reconciled,
                                               const std::vector<SpeakerDisplayEntry>& speakerDisplay) {
  std::map<std::string, const SpeakerDisplayEntry*> displayMap;
  // The map points into speakerDisplay, which outlives it. If a label occurs twice, the later
  // entry wins.
  for (const auto& e : speakerDisplay) displayMap[e.pyannoteLabel] = &e;
  std::string out = "# Transcript\n\n";
  for (const ReconciledSegment& s : reconciled) {
    // Fractions of a second are dropped, not rounded: 3725999 ms becomes 3725 s and prints as
    // 01:02:05. Negative starts print as 00:00:00.
    auto seconds = static_cast<std::int64_t>(std::trunc(static_cast<double>(s.startMs) / 1000.0));
    if (seconds < 0) seconds = 0;
    std::string name = "Unknown";
    if (s.speakerLabel) {
      auto it = displayMap.find(*s.speakerLabel);
      // A label without a display entry is shown as it is; "Unknown" is left for segments with no
      // label at all.
      name = it != displayMap.end() ? it->second->display : *s.speakerLabel;
    }
    out += fmt::format("[{:02d}:{:02d}:{:02d}] **{}**: {}\n", seconds / 3600, seconds % 3600 / 60, seconds % 60, name,
                       s.text);
  }
  return out;
}

std::string S7aWriter::buildMetaMarkdown(const std::string& meetingID, const std::string& sourceAudioFileName,
                                         const std::vector<SpeakerDisplayEntry>& speakerDisplay,
                                         double durationSeconds, const std::string& pipelineVersion,
                                         const std::string& today, const std::string& now) {
  std::string out = "---\n";
  out += fmt::format("meeting_id: {}\n", yamlScalar(meetingID));
  out += "title: \"(pending)\"\n";
  out += fmt::format("date: {}\n", today);
  out += fmt::format("start_time: \"{}\"\n", now);
  // Rounded to whole seconds while the next line keeps one decimal of a minute: 89.6 gives 90 and
  // "~1.5 min".
  out += fmt::format("duration_seconds: {}\n", static_cast<std::int64_t>(std::round(durationSeconds)));
  out += fmt::format("duration_human: \"~{:.1f} min\"\n", durationSeconds / 60.0);
  out += fmt::format("source_filename: {}\n", jsonString(sourceAudioFileName));
  out += "speakers:\n";
  std::vector<const SpeakerDisplayEntry*> sorted;
  for (const auto& e : speakerDisplay) sorted.push_back(&e);
  // Sorting by number puts spk_2 before spk_10, which text order would not. Pointers are sorted so
  // the caller's list stays as it is, and entries with equal numbers keep their given order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return idNumber(a->id) < idNumber(b->id); });
  // Without this the key would have no value and read as null instead of an empty list.
  if (sorted.empty()) out += "  []\n";
  for (const SpeakerDisplayEntry* e : sorted) {
    out += fmt::format("  - id: {}\n", yamlScalar(e->id));
    out += fmt::format("    display_name: {}\n", yamlScalar(e->display));
    out += fmt::format("    color: \"{}\"\n", e->color);
  }
  out += "clusters:\n  - id: unsorted\n    name: Unsorted\n    color: \"#B0B0B0\"\n";
  out += "status: pending_summary\n";
  out += fmt::format("source: iphone-pipeline-{}\n", pipelineVersion);
  out += "progress: 50\n---\n# (pending)\n\n";
  out += "Pipeline: pyannote-3.1 CoreML + Parakeet-0.6B-v3. Summary pending REQ-051 LLM wiring.\n";
  return out;
}

std::expected<void, S7aWriteError> S7aWriter::write(const std::string& meetingID,
                                                    const std::string& sourceAudioFileName,
                                                    const std::vector<ReconciledSegment>& reconciled,
                                                    const std::vector<SpeakerDisplayEntry>& speakerDisplay,
                                                    double durationSeconds, const std::string& pipelineVersion,
                                                    const std::filesystem::path& to) {
  // Held through both file writes, because two calls on this writer for the same folder would
  // share the same temporary names.
  std::lock_guard guard(lock_);
  // Names land on YAML and transcript lines: a line break in one could add a key or a line.
  for (const std::string* name : {&meetingID, &sourceAudioFileName, &pipelineVersion}) {
    if (hasControl(*name)) return fail(S7aWriteError::Case::invalidName, {}, *name);
  }
  for (const auto& e : speakerDisplay) {
    for (const std::string* name : {&e.pyannoteLabel, &e.display, &e.id, &e.color}) {
      if (hasControl(*name)) return fail(S7aWriteError::Case::invalidName, {}, *name);
    }
  }
  // A fixed Gregorian date and 24-hour time in the local time zone, so every reader sorts them.
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, unlike localtime, whose shared buffer another
  // thread could overwrite.
  localtime_r(&t, &local);
  char today[16];
  char now[8];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  std::strftime(now, sizeof now, "%H:%M", &local);
  const std::string transcript = buildTranscriptMarkdown(reconciled, speakerDisplay);
  const std::string meta =
      buildMetaMarkdown(meetingID, sourceAudioFileName, speakerDisplay, durationSeconds, pipelineVersion, today, now);

  std::error_code ec;
  // A folder that already exists is not an error, so a meeting can be written again in place.
  std::filesystem::create_directories(to, ec);
  if (ec) return fail(S7aWriteError::Case::folderCreation, to, fmt::format("{}: {}", to.string(), ec.message()));
  // The transcript goes first, and a failure returns before meta.md is touched. If only the second
  // write fails, the new transcript stays.
  if (auto r = atomicWrite(transcript, to / "transcript.md", to); !r) return r;
  return atomicWrite(meta, to / "meta.md", to);
}

}  // namespace AudioPipeline
