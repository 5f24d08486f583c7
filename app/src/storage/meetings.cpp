#include "storage/meetings.h"
#include "storage/library_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>
#include <optional>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "yaml/node.h"
#include "storage/user_config.h"
#include "text/civil_time.h"
#include "text/text.h"

namespace storage::meetings {
namespace {

// An environment variable that is set and holds valid UTF-8; an invalid one counts as unset.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::valid_utf8(v)) return nullptr;
  return v;
}

bool meetings_is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

bool is_link(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return ".";
}

std::filesystem::path app_cache_dir() { return home_dir() / "Library" / "Caches" / "app.quorvane.desktop"; }

std::optional<std::filesystem::path> app_resource_dir() {
  const auto self = proc::self_exe();
  if (self.empty()) return std::nullopt;
  return self.parent_path().parent_path() / "Resources";
}

std::filesystem::path user_data_root() {
  const std::filesystem::path home = home_dir();
  const std::filesystem::path current = home / "Tovrin";
  const std::filesystem::path legacy = home / "Quorvane";
  if (meetings_is_dir(legacy) && !is_link(legacy) && meetings_is_dir(legacy / "meetings") && !meetings_is_dir(current / "meetings"))
    return legacy;
  return current;
}

namespace {
std::atomic<types::ActiveCorpus> g_active_corpus{types::ActiveCorpus::real};
}  // namespace

types::ActiveCorpus active_corpus() { return g_active_corpus.load(); }
void set_active_corpus(types::ActiveCorpus corpus) { g_active_corpus.store(corpus); }

std::filesystem::path meeting_root() {
  if (const char* root = env_text("QUORVANE_MEETING_ROOT")) return root;
  if (active_corpus() == types::ActiveCorpus::demo) return user_data_root() / "demo-meetings";
  const types::UserConfig cfg = user_config::load();
  if (cfg.meeting_root && !cfg.meeting_root->empty()) return *cfg.meeting_root;
  return user_data_root() / "meetings";
}

std::string iso8601_from_unix(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const std::int64_t days = seconds / 86400;
  const std::int64_t rem = seconds % 86400;
  const civil::Date date = civil::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rem / 3600, (rem / 60) % 60,
                     rem % 60);
}

std::string iso8601_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return iso8601_from_unix(secs.count());
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes) {
  return fs::atomic_write(dest, bytes, fs::FileMode::keep_or_default);
}

namespace {

// The bytes of a regular file found by one open and its fstat (no look-up of the path before
// it), for the listings that read a file of every meeting. None when it cannot be opened, is not
// a regular file or passes `max_bytes`: the callers then take the long road, which words each
// error.
std::optional<std::string> read_regular_quickly(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without blocking on a FIFO, and never taking a terminal as the controlling one.
  proc::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return std::nullopt;
  // A byte more than fstat gave is asked for: a short read that brings the file to that size is
  // its end, so a file that did not change takes one read.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  std::string out;
  out.resize(size + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(f.get(), out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return std::nullopt;
    if (used == size && out.size() == size + 1) break;
  }
  out.resize(used);
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  if (auto bytes = read_regular_quickly(path, SIZE_MAX)) {
    if (!text::valid_utf8(*bytes))
      return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
    return std::move(*bytes);
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(fmt::format("not found: {}", path.string()));
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error()));
  if (!text::valid_utf8(*bytes))
    return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  return std::move(*bytes);
}

// ---- meeting folders ----

namespace {

constexpr std::string_view kMeetingsTarget = "quorvane::storage::meetings";
constexpr std::string_view kSummaryFooter = "_LLM-summarized (Quorvane-prompt v3 + dedicated speaker-inference)_";
constexpr std::string_view kPipelineErrorPrefix = "**Pipeline error:**";
// Real meta.md files are a few KiB with a few hundred nodes; these bound what a hostile one costs
// every listing.
constexpr std::size_t kMetaMaxBytes = std::size_t{2} << 20;
constexpr std::size_t kFrontMatterMaxNodes = 50'000;

bool meetings_is_regular(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// A line of the file: its text without the line feed (and one carriage return before it), and
// the line end as it stood.
struct Line {
  std::string_view text;
  std::string_view end;
};

std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back({s.substr(start), {}});
      break;
    }
    std::size_t text_end = lf;
    if (text_end > start && s[text_end - 1] == '\r') --text_end;
    lines.push_back({s.substr(start, text_end - start), s.substr(text_end, lf + 1 - text_end)});
    start = lf + 1;
  }
  return lines;
}

// The line without white space at either end; ASCII lines (nearly all) skip the Unicode trim.
std::string_view trimmed(std::string_view line, std::string& scratch) {
  bool ascii = true;
  for (char c : line)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (!ascii) {
    scratch = text::trim(line);
    return scratch;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t a = 0, b = line.size();
  while (a < b && blank(line[a])) ++a;
  while (b > a && blank(line[b - 1])) --b;
  return line.substr(a, b - a);
}

bool is_fence(std::string_view line) {
  std::string scratch;
  return trimmed(line, scratch) == "---";
}

std::string quoted(std::string_view s) { return text::quote_debug(s); }

// Where the front matter of a meta.md stands: the opening and closing fence lines.
struct FrontMatter {
  std::size_t opener = 0;
  std::size_t closer = 0;
};

// Finds the front matter as read_meta does; errors carry read_meta's texts. Lines before the
// closer must be UTF-8.
std::expected<FrontMatter, std::string> locate_front_matter(std::vector<Line>& lines, const std::string& shown) {
  if (!lines.empty() && lines[0].text.starts_with("\xEF\xBB\xBF")) lines[0].text.remove_prefix(3);
  std::optional<std::size_t> opener;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = lines[i].text;
    if (!text::valid_utf8(t)) return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", shown));
    if (!opener) {
      std::string scratch;
      if (trimmed(t, scratch).empty()) continue;
      if (!is_fence(t))
        return std::unexpected(fmt::format("{}: expected '---' frontmatter opener, got {}", shown, quoted(t)));
      opener = i;
      continue;
    }
    if (is_fence(t)) return FrontMatter{*opener, i};
  }
  if (!opener) return std::unexpected(fmt::format("{}: meta.md is empty", shown));
  return std::unexpected(fmt::format("{}: frontmatter never closed (missing trailing '---')", shown));
}

struct MetaText {
  std::string shown;  // the path as messages show it
  std::string yaml;   // the front matter, each line followed by a line feed
};

// The front matter of meta.md's bytes as read_meta takes it: the lines between the fences, each
// followed by a line feed; else read_meta's error naming `shown`.
std::expected<std::string, std::string> front_matter_of(std::string_view bytes, const std::string& shown) {
  std::vector<Line> lines = split_lines(bytes);
  auto fm = locate_front_matter(lines, shown);
  if (!fm) return std::unexpected(fm.error());
  std::string yaml;
  for (std::size_t i = fm->opener + 1; i < fm->closer; ++i) {
    yaml += lines[i].text;
    yaml.push_back('\n');
  }
  return yaml;
}

std::expected<MetaText, std::string> read_front_matter(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / "meta.md";
  MetaText out{path.string(), {}};
  std::expected<std::string, std::string> bytes;
  if (auto quick = read_regular_quickly(path, kMetaMaxBytes)) {
    bytes = std::move(*quick);
  } else {
    if (!meetings_is_regular(path)) return std::unexpected(fmt::format("meta.md not found at {}", out.shown));
    bytes = fs::read_file_bounded(path, kMetaMaxBytes);
    if (!bytes) return std::unexpected(fmt::format("open {}: {}", out.shown, bytes.error()));
  }
  auto yaml = front_matter_of(*bytes, out.shown);
  if (!yaml) return std::unexpected(yaml.error());
  out.yaml = std::move(*yaml);
  return out;
}

// A record of the front matter (`read` over its document), with read_meta's errors.
template <class T>
std::expected<T, std::string> record_of(const MetaText& fm, std::expected<T, json::Error> (*read)(const yaml::Document&)) {
  const yaml::Document doc = yaml::Document::parse(fm.yaml, kFrontMatterMaxNodes);
  if (doc.too_many_nodes()) return std::unexpected(fmt::format("{}: front matter refused: {}", fm.shown, doc.error()->text()));
  auto r = read(doc);
  if (!r) return std::unexpected(fmt::format("{}: yaml parse error: {}", fm.shown, r.error().text()));
  return std::move(*r);
}

// A line that starts the top-level entry `key` ("key:" at column 0, then nothing or a blank).
bool is_key_line(std::string_view line, std::string_view key) {
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return false;
  return line.size() == key.size() + 1 || line[key.size() + 1] == ' ' || line[key.size() + 1] == '\t';
}

// A line that belongs to the value of the top-level entry above it: indented, or an item of a
// sequence written at column 0 under its key.
bool continues_value(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t' || line == "-" || line.starts_with("- "));
}

}  // namespace

std::filesystem::path import_stage_path(const std::filesystem::path& root, std::string_view id) {
  return root / fmt::format("{}{}-{}", kImportStagePrefix, ::getpid(), id);
}

std::size_t remove_abandoned_import_stages() {
  const std::filesystem::path root = meeting_root();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kImportStagePrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kImportStagePrefix.size());
    const std::size_t dash = rest.find('-');
    long long pid = 0;
    if (dash == 0 || dash == std::string_view::npos) continue;
    for (char c : rest.substr(0, dash)) {
      if (c < '0' || c > '9' || pid > 100000000) {
        pid = -1;
        break;
      }
      pid = pid * 10 + (c - '0');
    }
    if (pid <= 0) continue;
    std::error_code sec;
    const auto st = it->symlink_status(sec);
    if (sec || !std::filesystem::is_directory(st)) continue;
    // An import still running in another process keeps its stage.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rec;
    std::filesystem::remove_all(it->path(), rec);  // links inside are removed, never followed
    if (!rec) {
      ++removed;
      logging::info(kMeetingsTarget, "startup: stage of an import cut short removed", {{"path", it->path().string()}});
    }
  }
  return removed;
}

std::vector<MeetingDir> list_meeting_dirs() {
  const std::filesystem::path root = meeting_root();
  std::vector<MeetingDir> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    // No folder yet is a library without meetings; one that cannot be read hides every meeting,
    // and the lists that come out empty must say why.
    if (ec == std::errc::no_such_file_or_directory)
      logging::debug(kMeetingsTarget, "meeting_root not readable", {{"root", root.string()}, {"error", ec.message()}});
    else
      logging::error(kMeetingsTarget, "meeting_root not readable", {{"root", root.string()}, {"error", ec.message()}});
    return out;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      logging::error(kMeetingsTarget, "meeting_root listing cut short", {{"root", root.string()}, {"error", ec.message()}});
      break;
    }
    const std::filesystem::path& p = it->path();
    const std::string name = p.filename().string();
    if (text::valid_utf8(name) && name.starts_with('.')) continue;
    std::error_code e2;
    if (it->is_symlink(e2)) {
      // A link would take every walk, copy and delete of the library to wherever it points.
      logging::warn(kMeetingsTarget, "meeting folder is a symbolic link, skipped", {{"path", p.string()}});
      continue;
    }
    if (!it->is_directory(e2) || !meetings_is_regular(p / "meta.md")) continue;
    out.push_back({name, p});
  }
  return out;
}

std::expected<void, std::string> check_meeting_id(std::string_view id) {
  if (auto ok = fs::check_component(id); !ok) return std::unexpected(fmt::format("invalid meeting id: {}", ok.error()));
  return {};
}

std::expected<std::filesystem::path, std::string> meeting_dir(std::string_view id) {
  if (auto ok = check_meeting_id(id); !ok) return std::unexpected(ok.error());
  return meeting_root() / std::filesystem::path(std::string(id));
}

std::expected<types::MeetingMeta, std::string> read_meta(const std::filesystem::path& folder) {
  auto fm = read_front_matter(folder);
  if (!fm) return std::unexpected(fm.error());
  return record_of<types::MeetingMeta>(*fm, types::read_meeting_meta);
}

std::expected<types::MeetingClusters, std::string> read_meta_clusters(const std::filesystem::path& folder) {
  auto fm = read_front_matter(folder);
  if (!fm) return std::unexpected(fm.error());
  return record_of<types::MeetingClusters>(*fm, types::read_meeting_clusters);
}

std::expected<types::MeetingClusters, std::string> meta_clusters_of_text(std::string_view text,
                                                                          const std::filesystem::path& folder) {
  // A file past the bound is refused as read_meta refuses it, by reading it again by its path.
  if (text.size() > kMetaMaxBytes) return read_meta_clusters(folder);
  MetaText fm{(folder / "meta.md").string(), {}};
  auto yaml = front_matter_of(text, fm.shown);
  if (!yaml) return std::unexpected(yaml.error());
  fm.yaml = std::move(*yaml);
  return record_of<types::MeetingClusters>(fm, types::read_meeting_clusters);
}

std::expected<types::MeetingStatus, std::string> read_meta_status(const std::filesystem::path& folder) {
  auto fm = read_front_matter(folder);
  if (!fm) return std::unexpected(fm.error());
  auto doc = yaml::Document::load(fm->yaml, kFrontMatterMaxNodes);
  if (!doc) return std::unexpected(fmt::format("{}: yaml parse error: {}", fm->shown, doc.error().text()));
  const yaml::Node* status = doc->root() ? doc->get(*doc->root(), "status") : nullptr;
  if (!status || status->kind != yaml::NodeKind::Scalar)
    return std::unexpected(fmt::format("{}: no status in the front matter", fm->shown));
  auto s = types::parse_status(status->value);
  if (!s) return std::unexpected(fmt::format("{}: {}", fm->shown, s.error()));
  return *s;
}

std::optional<std::string> read_pipeline_error(const std::filesystem::path& folder) {
  auto text = read_text_file(folder / "meta.md");
  if (!text) return std::nullopt;
  for (const Line& l : split_lines(*text)) {
    const std::string t = text::trim(l.text);
    if (t.size() <= 18 || !t.starts_with(kPipelineErrorPrefix)) continue;
    std::string rest = text::trim(std::string_view(t).substr(kPipelineErrorPrefix.size()));
    if (!rest.empty()) return rest;
  }
  return std::nullopt;
}

bool summary_is_complete(const std::filesystem::path& folder) {
  auto text = read_text_file(folder / "summary.md");
  return text && text->find(kSummaryFooter) != std::string::npos;
}

bool transcript_is_available(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat((folder / "transcript.md").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

std::optional<std::filesystem::path> find_audio_path(const std::filesystem::path& folder) {
  for (const char* name : {"audio.mp3", "audio.wav", "audio.m4a", "audio.opus", "audio.flac"}) {
    std::filesystem::path p = folder / name;
    if (meetings_is_regular(p)) return p;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> read_voice_marks(const std::filesystem::path& folder) {
  auto bytes = fs::read_file(folder / "voice-marks.json");
  if (!bytes) return {};
  auto marks = types::read_voice_marks(*bytes);
  if (!marks) return {};
  return std::move(marks->marks_ms);
}

std::expected<void, std::string> write_voice_marks(const std::filesystem::path& folder,
                                                   const std::vector<std::uint32_t>& marks_ms) {
  return atomic_write(folder / "voice-marks.json", types::write_voice_marks(marks_ms));
}

std::expected<void, std::string> set_meta_key(const std::filesystem::path& folder, std::string_view key,
                                              std::string_view value_yaml) {
  const std::filesystem::path path = folder / "meta.md";
  const std::string shown = path.string();
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", shown, bytes.error()));
  std::vector<Line> lines = split_lines(*bytes);
  const bool had_bom = bytes->starts_with("\xEF\xBB\xBF");
  auto fm = locate_front_matter(lines, shown);
  if (!fm) return std::unexpected(fm.error());

  // The new entry's lines: "key: " and the value's first line, then the rest of a block value.
  if (value_yaml.ends_with('\n')) value_yaml.remove_suffix(1);
  std::string_view eol = lines[fm->closer].end.empty() ? std::string_view("\n") : lines[fm->closer].end;
  std::string entry = fmt::format("{}: ", key);
  for (std::size_t start = 0; start <= value_yaml.size();) {
    std::size_t end = value_yaml.find('\n', start);
    if (end == std::string_view::npos) end = value_yaml.size();
    entry += value_yaml.substr(start, end - start);
    entry += eol;
    start = end + 1;
  }

  std::string out;
  if (had_bom) out += "\xEF\xBB\xBF";
  bool written = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool inside = i > fm->opener && i < fm->closer;
    if (inside && is_key_line(lines[i].text, key)) {
      if (!written) out += entry;
      written = true;
      // Drop the old value's lines (blank lines only when the value goes on after them).
      while (i + 1 < fm->closer) {
        std::size_t j = i + 1;
        while (j < fm->closer && text::trim(lines[j].text).empty()) ++j;
        if (j < fm->closer && continues_value(lines[j].text)) {
          i = j;
          continue;
        }
        break;
      }
      continue;
    }
    if (i == fm->closer && !written) out += entry;
    out += lines[i].text;
    out += lines[i].end;
  }
  if (out == *bytes) return {};
  if (auto w = atomic_write(path, out); !w) return std::unexpected(fmt::format("atomic_write {}: {}", shown, w.error()));
  return {};
}

std::expected<void, std::string> splice_meta_block(const std::filesystem::path& folder, std::string_view key,
                                                   std::string_view block_yaml) {
  const std::filesystem::path path = folder / "meta.md";
  const std::string shown = path.string();
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());

  std::string block = fmt::format("{}:\n", key);
  for (const Line& l : split_lines(block_yaml)) {
    // Blank lines stay: inside a literal block they are part of the text.
    if (!text::trim(l.text).empty()) block += "  ";
    block += l.text;
    block.push_back('\n');
  }

  enum class Phase { Before, Inside, After } phase = Phase::Before;
  bool dropping = false;
  std::string out;
  const std::string own_line = fmt::format("{}:", key);
  for (const Line& l : split_lines(*text)) {
    const std::string_view t = l.text;
    switch (phase) {
      case Phase::Before:
        if (is_fence(t)) phase = Phase::Inside;
        break;
      case Phase::Inside: {
        if (is_fence(t)) {
          out += block;
          phase = Phase::After;
          break;
        }
        const bool top_level_key = !t.empty() && t[0] != ' ' && t[0] != '\t' && t.find(':') != std::string_view::npos;
        if (top_level_key) {
          dropping = text::trim(t).starts_with(own_line);
          if (dropping) continue;
        } else if (dropping) {
          continue;
        }
        break;
      }
      case Phase::After: break;
    }
    out += t;
    out.push_back('\n');
  }
  if (phase != Phase::After)
    return std::unexpected(fmt::format("meta.md frontmatter never closed — refusing to splice {} block", key));
  if (out == *text) return {};
  if (auto w = atomic_write(path, out); !w) return std::unexpected(fmt::format("atomic_write {}: {}", shown, w.error()));
  return {};
}

}  // namespace storage::meetings
