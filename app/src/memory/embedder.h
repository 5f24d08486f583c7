// Embeddings of texts through the processing sidecar's `embed` subcommand: one request on
// standard input ({"texts":[…],"mode":"passage","reply":"f32le-1"}), one reply on standard output:
// the vectors in the compact form the request names (common/embed_wire.h), or, from a sidecar
// that does not know that form, {"embeddings":[[384 numbers]…]}; or {"error":"…"}. The app
// computes no embeddings itself.
//
// EmbedderServer keeps one child started ahead of time in a process-wide slot so a request does
// not wait for the sidecar to start; SubprocessEmbedder starts a fresh child per request and is
// the fallback when no EmbedderServer can be had.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace memory::embedder {

inline constexpr std::size_t kDim = 384;

struct EmbedError {
  enum class Kind { ScriptMissing, TransportError, ParseFailed, WorkerError, EmptyInput };
  Kind kind;
  std::string text;  // empty for EmptyInput
  // "ScriptMissing: …", "TransportError: …", "ParseFailed: …", "WorkerError: …", "EmptyInput".
  std::string display() const;
  bool operator==(const EmbedError&) const = default;
};

using Vectors = std::vector<std::vector<float>>;

class Embedder {
 public:
  virtual ~Embedder() = default;
  // One vector per row the sidecar returns, in its order (not checked against the texts' count).
  virtual std::expected<Vectors, EmbedError> embed(const std::vector<std::string>& texts) const = 0;
  std::size_t dim() const { return kDim; }
};

// A child that has not exited this long after its request was sent is killed and reaped, and
// the call fails with a TransportError naming the limit. Process-wide; default 10 minutes.
void set_child_time_limit(std::chrono::milliseconds limit);
std::chrono::milliseconds child_time_limit();

class EmbedderServer final : public Embedder {
 public:
  // Finds the sidecar (ScriptMissing "mordane binary not found (EmbedderServer)") and fills the
  // slot when it is free and empty, without waiting for its lock.
  static std::expected<EmbedderServer, EmbedError> create();
  // The same with a known sidecar path.
  static EmbedderServer with_path(std::filesystem::path mordane);
  std::expected<Vectors, EmbedError> embed(const std::vector<std::string>& texts) const override;
  const std::filesystem::path& path() const { return path_; }

  // Tests: whether the slot holds a child now, and the refill threads still running.
  static bool slot_filled();
  static void wait_for_refills();
  static void clear_slot();

 private:
  explicit EmbedderServer(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

class SubprocessEmbedder final : public Embedder {
 public:
  // ScriptMissing "mordane binary not found (checked dev build + bundled sidecar)" without one.
  static std::expected<SubprocessEmbedder, EmbedError> create();
  static SubprocessEmbedder with_path(std::filesystem::path mordane) { return SubprocessEmbedder(std::move(mordane)); }
  std::expected<Vectors, EmbedError> embed(const std::vector<std::string>& texts) const override;

 private:
  explicit SubprocessEmbedder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The request written to the child, compact: {"texts":[…],"mode":"passage","reply":"f32le-1"}.
std::string request_json(const std::vector<std::string>& texts);
// Reads a reply: the compact form (its bytes as they are), else the child's standard output
// decoded lossily as UTF-8 and read as JSON.
std::expected<Vectors, EmbedError> parse_reply(std::string_view stdout_bytes);

// The first `n` characters (Unicode scalar values) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

}  // namespace memory::embedder
