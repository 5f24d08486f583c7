// How an operation of the memory failed: a kind its caller can test, and beside it the message
// the user and the log see. Callers decide by the kind (retry later, tell the user to import
// first, give up); the message is only ever shown or logged, word for word.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace memory {

enum class MemoryFailure {
  BadInput,             // a meeting id or question the memory does not take
  NotFound,             // the meeting's folder or brain.db is not there
  StoreUnreadable,      // the memory root, a meeting's meta.md or a page could not be read or parsed
  StoreWriteFailed,     // a page, a folder, log.md or the git commit could not be written
  IndexFailed,          // brain.db could not be opened, read or written
  EmbedderUnavailable,  // neither the embedding server nor its one-shot child could be started
  EmbedderFailed,       // the embedder ran and failed, or answered with no sound vector
  EngineUnavailable,    // the language model's client could not be started
  EngineFailed,         // the language model failed, or its answer could not be used
  TranscriptNotReady,   // the meeting has no transcript to encode yet: a later trigger retries
  Stopping,             // the app is stopping: the work did not start
  Interrupted,          // the work ended by an exception on its pool
};

// The kind's name, for tests and logs.
constexpr std::string_view failure_name(MemoryFailure k) {
  switch (k) {
    case MemoryFailure::BadInput: return "bad input";
    case MemoryFailure::NotFound: return "not found";
    case MemoryFailure::StoreUnreadable: return "store unreadable";
    case MemoryFailure::StoreWriteFailed: return "store write failed";
    case MemoryFailure::IndexFailed: return "index failed";
    case MemoryFailure::EmbedderUnavailable: return "embedder unavailable";
    case MemoryFailure::EmbedderFailed: return "embedder failed";
    case MemoryFailure::EngineUnavailable: return "engine unavailable";
    case MemoryFailure::EngineFailed: return "engine failed";
    case MemoryFailure::TranscriptNotReady: return "transcript not ready";
    case MemoryFailure::Stopping: return "stopping";
    case MemoryFailure::Interrupted: return "interrupted";
  }
  return "unknown";
}

struct MemoryError {
  MemoryFailure kind;
  std::string message;
  bool operator==(const MemoryError&) const = default;
};

// "<kind>: <message>", for test failures and asserts (any stream).
template <class Os>
  requires requires(Os& os, std::string_view text) { os << text; }
Os& operator<<(Os& os, const MemoryError& e) {
  os << failure_name(e.kind) << ": " << std::string_view(e.message);
  return os;
}

template <class T>
using MemoryResult = std::expected<T, MemoryError>;

inline std::unexpected<MemoryError> memory_error(MemoryFailure kind, std::string message) {
  return std::unexpected(MemoryError{kind, std::move(message)});
}

// The same failure, its message led by the words of the step that met it ("forget_meeting: ").
inline std::unexpected<MemoryError> memory_error(std::string_view lead, MemoryError e) {
  e.message.insert(0, lead);
  return std::unexpected(std::move(e));
}

// The result as the command table and the logs take it: the message alone, as it always read.
template <class T>
std::expected<T, std::string> with_message(MemoryResult<T>&& r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace memory
