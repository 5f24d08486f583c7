/*
 * Decides which log events pass a filter of target prefixes and levels, then hands those that pass
 * to the live captures and to spdlog as one text line each. log() asks enabled() first, copies the
 * event, delivers it to the captures and only then formats it, so a rejected event costs no copy.
 * The filter, the captures and the sinks live in one process-wide State, each group under its own
 * mutex, with two atomics that let the common paths skip a lock. Sinks are swapped inside one dist
 * sink, so the logger itself stays the same while files and the console come and go.
 */
#include "log/log.h"
#include "text/ascii.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace logging {
namespace {

// Verbosity a directive allows: an event passes when its rank is at most the directive's.
// off allows nothing; trace allows everything.
enum class Verbosity : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Level counts up from trace = 0 to error = 4, Verbosity the other way, so error becomes 1 and
// trace 5. This arithmetic depends on the order of both enums.
int rank(Level level) { return 5 - static_cast<int>(level); }

// One entry of a parsed filter: targets that start with this text are held to this verbosity.
struct Directive {
  std::string target;  // empty: the default for targets no other directive matches
  Verbosity verbosity;
};

struct Filter {
  std::vector<Directive> directives;  // longest target first; at most one per target
  int max_rank = 0;                   // quick reject for events no directive could pass

  // The first match wins, so the list must be sorted longest target first. The empty target is a
  // prefix of everything and sorts last, which makes it the default. Matching is by plain text,
  // not by "::" segments. Without a default, an unmatched target is off.
  Verbosity verbosity_for(std::string_view target) const {
    for (const auto& d : directives)
      if (target.starts_with(d.target)) return d.verbosity;
    return Verbosity::off;
  }
};

// Ignores case. An empty result is not yet an error: parse_filter then tries a bare word as a
// target.
std::optional<Verbosity> parse_verbosity(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  static const std::pair<std::string_view, Verbosity> names[] = {
      {"off", Verbosity::off},   {"error", Verbosity::error}, {"warn", Verbosity::warn},
      {"info", Verbosity::info}, {"debug", Verbosity::debug}, {"trace", Verbosity::trace}};
  for (const auto& [name, v] : names)
    if (lower == name) return v;
  return std::nullopt;
}

// The narrow character set is what turns mistakes such as "two words" or "a[b]" into a refused
// filter. The lambda takes unsigned char because std::isalnum is undefined for negative values.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::ranges::all_of(t, [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// One bad entry refuses the whole text. "quorvane=info,warn" becomes {"quorvane", info} and {"",
// warn}, with max_rank 3 from info.
std::optional<Filter> parse_filter(std::string_view text) {
  // Later directives for the same target replace earlier ones, as with RUST_LOG.
  std::map<std::string, Verbosity> by_target;
  bool any = false;
  while (true) {
    auto comma = text.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest.
    auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Level words are tried before targets, so a bare "debug" sets the default and cannot name
        // a target.
        if (auto v = parse_verbosity(part)) {
          by_target[""] = *v;
        } else if (valid_target(part)) {
          by_target[std::string(part)] = Verbosity::trace;
        } else {
          return std::nullopt;
        }
      } else {
        // Splits at the first '=': "quorvane=info=debug" leaves "info=debug", which is no level,
        // and "=info" leaves an empty target; both are refused.
        auto target = trim(part.substr(0, eq));
        auto v = parse_verbosity(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !v) return std::nullopt;
        by_target[std::string(target)] = *v;
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text with nothing but blanks and commas is refused here; accepted, it would give an empty
  // filter that silences everything.
  if (!any) return std::nullopt;
  Filter f;
  for (auto& [target, v] : by_target) {
    f.directives.push_back({target, v});
    f.max_rank = std::max(f.max_rank, static_cast<int>(v));
  }
  // verbosity_for relies on this order. Ties need no rule: two different targets of equal length
  // cannot both be prefixes of the same text.
  std::ranges::stable_sort(f.directives, [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return f;
}

// Text safe for one log line: control characters are escaped so that outside data cannot
// forge or split lines.
void append_escaped(std::string& out, std::string_view s) {
  // Iterating as unsigned char keeps bytes from 0x80 up out of the control range, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
}

// Escapes control characters only. A message is not put in quotes, so its own quotes and
// backslashes can stay as they are.
void append_message(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      std::string esc;
      append_escaped(esc, std::string_view(reinterpret_cast<const char*>(&c), 1));
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Every character that append_escaped would change also forces quotes here; format_event depends
// on that when it appends an unquoted value raw. An empty value is quoted so that it shows as
// key="".
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  return std::ranges::any_of(v, [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '"' || c == '=' || c == '\\';
  });
}

// Members are initialized in the order they are declared, and two depend on it: max_rank reads
// filter, and logger takes dist.
struct State {
  std::shared_mutex filter_mu;
  // The result is dereferenced unchecked, so default_filter must be text that parse_filter
  // accepts.
  Filter filter = *parse_filter(default_filter);
  std::atomic<int> max_rank{filter.max_rank};

  std::mutex captures_mu;
  std::vector<CaptureSink*> captures;
  // Copy of captures.size(), updated under captures_mu, so that logging without captures takes no
  // lock.
  std::atomic<std::size_t> capture_count{0};

  std::mutex sinks_mu;  // guards console/files bookkeeping; dist_sink guards its own list
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console;
  std::map<std::filesystem::path, std::shared_ptr<spdlog::sinks::sink>> files;
  spdlog::logger logger{"quorvane", dist};

  State() {
    // Our filter has already decided, so spdlog's own level, info by default, must not drop debug
    // and trace lines.
    logger.set_level(spdlog::level::trace);
    // Flushes after each line, so a file is up to date without waiting for a buffer to fill.
    logger.flush_on(spdlog::level::trace);
    console = with_formatter(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    dist->add_sink(console);
  }

  static std::shared_ptr<spdlog::sinks::sink> with_formatter(std::shared_ptr<spdlog::sinks::sink> sink) {
    // Our own line already carries level and target; spdlog adds only the UTC time stamp.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
    return sink;
  }
};

// Deliberately leaked: threads may still log while static destructors run at exit.
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

// Holding captures_mu for the whole loop keeps a CaptureSink from being destroyed while an event
// is added to it. Locks are taken in the order captures_mu, then the sink's mu_. The function
// stands outside the unnamed namespace because CaptureSink names it as a friend.
void deliver_to_captures(const Event& event) {
  auto& s = state();
  if (s.capture_count.load(std::memory_order_acquire) == 0) return;
  std::lock_guard lock(s.captures_mu);
  for (auto* c : s.captures) {
    std::lock_guard clock(c->mu_);
    c->events_.push_back(event);
  }
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "?";
}

// Under "quorvane=info,warn" max_rank is 3: a debug event, rank 4, is rejected without a lock,
// while an info event for "hyper" goes on to the locked lookup and fails there, as 3 > 2.
bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (rank(level) > s.max_rank.load(std::memory_order_relaxed)) return false;
  std::shared_lock lock(s.filter_mu);
  return rank(level) <= static_cast<int>(s.filter.verbosity_for(target));
}

bool set_filter(std::string_view directives) {
  // Parsed before the lock is taken, so readers are not held up and invalid text leaves the
  // current filter untouched.
  auto parsed = parse_filter(directives);
  if (!parsed) return false;
  auto& s = state();
  std::unique_lock lock(s.filter_mu);
  s.filter = std::move(*parsed);
  // Stored while filter_mu is still held, so that two concurrent calls cannot leave the rank of
  // one filter beside the directives of the other.
  s.max_rank.store(s.filter.max_rank, std::memory_order_relaxed);
  return true;
}

void init_from_env(std::string_view fallback) {
  const char* value = std::getenv("QUORVANE_LOG");
  // If the fallback is invalid as well, the filter in force stays.
  if (!value || !set_filter(value)) set_filter(fallback);
}

std::string format_event(const Event& event) {
  std::string line;
  line.reserve(64 + event.message.size());
  line += level_name(event.level);
  line += ' ';
  line += event.target;
  line += ": ";
  append_message(line, event.message);
  for (const auto& f : event.fields) {
    line += ' ';
    append_message(line, f.key);
    line += '=';
    if (needs_quotes(f.value)) {
      line += '"';
      append_escaped(line, f.value);
      line += '"';
    } else {
      line += f.value;
    }
  }
  return line;
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  // The event owns copies of its text, since captures keep it after the caller's views are gone.
  Event event{level, std::string(target), std::string(message), std::vector<Field>(fields)};
  deliver_to_captures(event);
  auto& s = state();
  // Indexed by Level, so the entries must follow the order of that enum.
  static constexpr spdlog::level::level_enum to_spdlog[] = {
      spdlog::level::trace, spdlog::level::debug, spdlog::level::info, spdlog::level::warn,
      spdlog::level::err};
  // spdlog reports its own sink failures through its error handler, never by throwing here.
  s.logger.log(to_spdlog[static_cast<int>(level)], "{}", format_event(event));
}

void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f) { log(Level::trace, t, m, f); }
void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f) { log(Level::debug, t, m, f); }
void info(std::string_view t, std::string_view m, std::initializer_list<Field> f) { log(Level::info, t, m, f); }
void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f) { log(Level::warn, t, m, f); }
void error(std::string_view t, std::string_view m, std::initializer_list<Field> f) { log(Level::error, t, m, f); }

CaptureSink::CaptureSink() {
  auto& s = state();
  std::lock_guard lock(s.captures_mu);
  s.captures.push_back(this);
  s.capture_count.store(s.captures.size(), std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  auto& s = state();
  // Waits for a delivery in progress; once the pointer is erased, no later event can reach this
  // object.
  std::lock_guard lock(s.captures_mu);
  std::erase(s.captures, this);
  s.capture_count.store(s.captures.size(), std::memory_order_release);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<Event> CaptureSink::events_from(std::size_t first) const {
  std::lock_guard lock(mu_);
  // Keeps the start iterator within range: of 5 events, first = 3 returns the last two and first =
  // 5 none.
  if (first >= events_.size()) return {};
  return std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end());
}

// Searches the message text alone, case-sensitively; targets and fields are not looked at.
bool CaptureSink::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(events_, [&](const Event& e) {
    return e.message.find(needle) != std::string::npos;
  });
}

namespace {

// Logs name meetings, people and paths: the folder and the file are the user's alone. Made
// here, before a sink opens the file with the usual modes of new files.
void prepare_private_file(const std::filesystem::path& file) {
  // Collects missing folders from the innermost outwards, up to one that exists, the root, or the
  // empty end of a relative path. For /a/b/c/x.log with only /a present that is c, then b.
  std::vector<std::filesystem::path> missing;
  for (auto dir = file.parent_path(); !dir.empty() && ::access(dir.c_str(), F_OK) != 0 && dir != dir.parent_path();
       dir = dir.parent_path())
    missing.push_back(dir);
  // mkdir makes one level at a time, so the outermost folder comes first. Failures are not
  // reported here; they show when the sink opens the file.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) ::mkdir(it->c_str(), 0700);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    struct stat st {};
    // The mode given to open counts only for a new file, so an existing one is narrowed here: 0644
    // becomes 0600. Anything but a regular file keeps its mode.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
  }
}

// A file that is opened (and its folder made) at the first line written to it, so that a run
// that logs nothing leaves nothing behind; a file that cannot be opened drops the lines.
class FirstLineFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FirstLineFileSink(std::filesystem::path file) : file_(std::move(file)) {}

 protected:
  // base_sink calls this with its mutex held, so opened_ needs no guard and the inner sink can be
  // the single-threaded kind.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!opened_) {
      // Set before the attempt, so a failed open is not repeated for every line.
      opened_ = true;
      prepare_private_file(file_);
      try {
        file_sink_ = std::make_shared<spdlog::sinks::basic_file_sink_st>(file_.string(), /*truncate=*/false);
        // The inner sink does the formatting, so it needs its own copy of the formatter given to
        // this one.
        file_sink_->set_formatter(formatter_->clone());
      } catch (const std::exception&) {
        file_sink_.reset();
      }
    }
    if (file_sink_) file_sink_->log(msg);
  }
  void flush_() override {
    if (file_sink_) file_sink_->flush();
  }

 private:
  std::filesystem::path file_;
  bool opened_ = false;
  std::shared_ptr<spdlog::sinks::basic_file_sink_st> file_sink_;
};

}  // namespace

std::expected<void, std::string> add_file_sink(const std::filesystem::path& file) {
  auto& s = state();
  std::lock_guard lock(s.sinks_mu);
  // A second sink on the same path would write each line twice. Paths are compared as written,
  // without resolving them.
  if (s.files.contains(file)) return {};
  prepare_private_file(file);
  // spdlog reports a failed open by throwing; the caller gets it as an error value instead.
  try {
    auto sink = State::with_formatter(
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false));
    s.dist->add_sink(sink);
    s.files.emplace(file, std::move(sink));
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("open log file {}: {}", file.string(), e.what()));
  }
  return {};
}

void remove_file_sink(const std::filesystem::path& file) {
  auto& s = state();
  std::lock_guard lock(s.sinks_mu);
  auto it = s.files.find(file);
  if (it == s.files.end()) return;
  // dist finds the sink by its pointer, which is why `files` keeps one. Erasing the entry then
  // gives up our own reference.
  s.dist->remove_sink(it->second);
  s.files.erase(it);
}

void set_console(Console console) {
  auto& s = state();
  std::lock_guard lock(s.sinks_mu);
  std::shared_ptr<spdlog::sinks::sink> next;
  if (console == Console::standard_output)
    next = State::with_formatter(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  else
    next = State::with_formatter(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // The new sink is complete by now; had its construction thrown, the old console would still be
  // in place.
  s.dist->remove_sink(s.console);
  s.dist->add_sink(next);
  s.console = std::move(next);
}

void set_console_file(const std::filesystem::path& file) {
  auto& s = state();
  std::lock_guard lock(s.sinks_mu);
  // Nothing is opened here, so a bad path gives no error from this call.
  auto next = State::with_formatter(std::make_shared<FirstLineFileSink>(file));
  s.dist->remove_sink(s.console);
  s.dist->add_sink(next);
  s.console = std::move(next);
}

}  // namespace logging
