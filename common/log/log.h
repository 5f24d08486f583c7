// Structured logging: events with a level, a target (the module path), a message and named fields.
// A target/level filter of our own decides what passes; spdlog sinks write what passed.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logging {

enum class Level { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A named field; the value is kept as text.
struct Field {
  std::string key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  template <class T>
    requires(std::integral<T> || std::floating_point<T>)
  Field(std::string_view k, T v) : key(k) {
    // Small integer types are numbers here, not characters.
    if constexpr (std::same_as<T, bool> || std::floating_point<T>)
      value = fmt::format("{}", v);
    else if constexpr (std::is_signed_v<T>)
      value = fmt::format("{}", static_cast<long long>(v));
    else
      value = fmt::format("{}", static_cast<unsigned long long>(v));
  }
};

struct Event {
  Level level;
  std::string target;   // e.g. "quorvane::k7::client"
  std::string message;  // begins with the operation and a colon
  std::vector<Field> fields;
};

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {});
void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

bool enabled(Level level, std::string_view target);

// The filter used when QUORVANE_LOG is unset or invalid, and before anything sets one.
inline constexpr std::string_view default_filter = "quorvane=info,warn";

// Reads QUORVANE_LOG; unset, empty or invalid -> `fallback` (the app's default_filter; a one-shot
// command line, whose output is its reply, asks for warnings and errors only).
void init_from_env(std::string_view fallback = default_filter);
// What a one-shot command line logs when QUORVANE_LOG says nothing.
inline constexpr std::string_view one_shot_filter = "warn";
// Directives "target=level" or a bare "level" (the default for other targets), comma-separated;
// levels are off, error, warn, info, debug, trace; a bare target means trace. The longest
// matching target prefix wins. Returns false (and keeps the current filter) when invalid.
bool set_filter(std::string_view directives);

// The text line written to the console and file sinks, without the time stamp:
// "INFO quorvane::k7: connect: retrying attempt=3 note=\"two words\"".
std::string format_event(const Event& event);

// Test support: captures every event that passes the filter while alive (thread-safe).
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Event> events() const;
  // The events from the `first`-th on (none when there are not that many): a watcher that polls
  // copies only what is new.
  std::vector<Event> events_from(std::size_t first) const;
  bool contains(std::string_view message_substring) const;

 private:
  friend void deliver_to_captures(const Event&);
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Extra file sinks (daemon.log and the like), appended to; the folder is created when missing.
std::expected<void, std::string> add_file_sink(const std::filesystem::path& file);
void remove_file_sink(const std::filesystem::path& file);

// The console sink: standard error unless a program asks for standard output.
enum class Console { standard_error, standard_output };
void set_console(Console console);
// The console's lines go to `file` instead, appended; the file (and its folder, private) is made
// at the first line, so a run that logs nothing leaves no file.
void set_console_file(const std::filesystem::path& file);

}  // namespace logging
