#include "memory/embedder.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "embed_wire.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"
#include "proc/proc.h"
#include "pipeline/sidecars.h"
#include "text/text.h"

namespace memory::embedder {
namespace {

constexpr std::string_view kEmbedderTarget = "quorvane::memory::embedder";

std::atomic<std::int64_t> g_limit_ms{10 * 60 * 1000};

// The process-wide slot with at most one idle child. Created on first use, never destroyed:
// refill threads hold their own reference.
struct Slot {
  std::mutex mu;
  std::optional<proc::Child> child;
};

std::shared_ptr<Slot> slot() {
  static auto* s = new std::shared_ptr<Slot>(std::make_shared<Slot>());
  return *s;
}

struct Refills {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};
Refills& refills() {
  static auto* r = new Refills;
  return *r;
}

EmbedError transport(std::string text) { return {EmbedError::Kind::TransportError, std::move(text)}; }

std::optional<proc::Child> spawn_embed_child(const std::filesystem::path& mordane) {
  // Kept warm for whichever call embeds next, not for the call that happens to start it.
  auto child = ::storage::sidecars::start_mordane({.args = {"embed"}, .program = mordane, .ends_with_call = false});
  if (!child) return std::nullopt;
  return std::move(*child);
}

// What follows "write to <prog> stdin: " in proc's text: the OS error.
std::string os_part(const std::string& e) {
  auto at = e.rfind(": ");
  return at == std::string::npos ? e : e.substr(at + 2);
}

struct Texts {
  std::string_view write, wait;
};

// Sends the request, closes standard input and collects standard output until the child ends
// or the time limit passes (then the child is killed and reaped).
std::expected<std::string, EmbedError> exchange(proc::Child& child, const std::string& request, Texts texts) {
  if (auto w = child.write(request); !w) {
    child.kill();
    child.wait();
    return std::unexpected(transport(fmt::format("{}: {}", texts.write, os_part(w.error()))));
  }
  child.close_stdin();
  const auto limit = child_time_limit();
  // The whole of standard output, bytes as they come: a reply in the compact form is no text.
  auto out = child.read_to_end(limit);
  if (!out) {
    child.kill();
    child.wait();
    return std::unexpected(transport(fmt::format("{}: no reply within the time limit of {} s; child killed",
                                                 texts.wait, limit.count() / 1000.0)));
  }
  child.wait();
  return std::move(*out);
}

void start_refill(std::filesystem::path mordane) {
  auto s = slot();
  {
    std::lock_guard lock(refills().mu);
    ++refills().running;
  }
  std::thread([mordane = std::move(mordane), s] {
    if (auto fresh = spawn_embed_child(mordane)) {
      std::unique_lock lock(s->mu);
      if (!s->child) {
        s->child = std::move(fresh);
      } else {
        lock.unlock();
        // Someone filled the slot meanwhile: the surplus child sees the end of its input.
        fresh->close_stdin();
        fresh->wait();
      }
    }
    std::lock_guard lock(refills().mu);
    --refills().running;
    refills().cv.notify_all();
  }).detach();
}

}  // namespace

std::string EmbedError::display() const {
  switch (kind) {
    case Kind::ScriptMissing: return "ScriptMissing: " + text;
    case Kind::TransportError: return "TransportError: " + text;
    case Kind::ParseFailed: return "ParseFailed: " + text;
    case Kind::WorkerError: return "WorkerError: " + text;
    case Kind::EmptyInput: return "EmptyInput";
  }
  return text;
}

void set_child_time_limit(std::chrono::milliseconds limit) { g_limit_ms = limit.count(); }
std::chrono::milliseconds child_time_limit() { return std::chrono::milliseconds(g_limit_ms.load()); }

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string request_json(const std::vector<std::string>& texts) {
  json::Value arr = json::Value::array();
  for (const auto& t : texts) arr.push(t);
  json::Value root = json::Value::object();
  root.set("texts", std::move(arr));
  root.set("mode", "passage");
  // The vectors back in their compact form; a sidecar that does not know it answers in JSON.
  root.set(embed_wire::kRequestKey, embed_wire::kFormName);
  return json::write(root);
}

namespace {

// The reply as the sidecar writes it, {"embeddings": [[numbers], ...]} (keys beside it skipped),
// read straight into the vectors without a tree of values: a rebuild's replies hold hundreds of
// millions of numbers. Each number becomes the float the tree's reading gives it. None for
// anything else (an error, a key twice, a row that is not a list of numbers, another width, bad
// JSON), which the whole-tree reading answers with its own words.
std::optional<Vectors> read_usual_reply(std::string_view text) {
  json::TextReader r(text);
  if (r.peek() != json::Tok::Object || !r.begin_object()) return std::nullopt;
  std::optional<Vectors> out;
  bool more = false;
  std::string_view key;
  json::Number num;
  while (r.next_key(more, key) && more) {
    if (!r.object_colon()) return std::nullopt;
    if (key == "error" || (key == "embeddings" && out)) return std::nullopt;
    if (key != "embeddings") {
      if (!r.skip_value()) return std::nullopt;
      continue;
    }
    out.emplace();
    if (r.peek() != json::Tok::Array || !r.begin_array()) return std::nullopt;
    bool row_more = false;
    while (r.next_element(row_more) && row_more) {
      if (r.peek() != json::Tok::Array || !r.begin_array()) return std::nullopt;
      std::vector<float> vec;
      vec.reserve(kDim);
      bool x_more = false;
      while (r.next_element(x_more) && x_more) {
        if (r.peek() != json::Tok::Number || !r.read_number(num)) return std::nullopt;
        const double x = num.kind == json::Kind::UInt  ? static_cast<double>(num.u)
                         : num.kind == json::Kind::Int ? static_cast<double>(num.i)
                                                       : num.f;
        vec.push_back(static_cast<float>(x));
      }
      if (r.failed() || vec.size() != kDim) return std::nullopt;
      out->push_back(std::move(vec));
    }
    if (r.failed()) return std::nullopt;
  }
  if (r.failed() || !r.finish() || !out) return std::nullopt;
  return out;
}

}  // namespace

std::expected<Vectors, EmbedError> parse_reply(std::string_view stdout_bytes) {
  if (embed_wire::is_binary(stdout_bytes)) {
    auto v = embed_wire::decode(stdout_bytes, kDim);
    if (!v) return std::unexpected(EmbedError{EmbedError::Kind::ParseFailed, v.error()});
    return std::move(*v);
  }
  if (text::valid_utf8(stdout_bytes))
    if (auto usual = read_usual_reply(stdout_bytes)) return std::move(*usual);
  const std::string text = text::lossy_utf8(stdout_bytes);
  auto v = json::parse(text);
  if (!v)
    return std::unexpected(EmbedError{EmbedError::Kind::ParseFailed,
                                      fmt::format("JSON: {} | raw: {}", v.error().text(), first_chars(text, 200))});
  if (const auto* e = v->find("error"); e && e->is_string())
    return std::unexpected(EmbedError{EmbedError::Kind::WorkerError, e->as_string()});
  const auto* rows = v->find("embeddings");
  if (!rows || !rows->is_array())
    return std::unexpected(EmbedError{EmbedError::Kind::ParseFailed, "missing embeddings array"});
  Vectors out;
  out.reserve(rows->as_array().size());
  for (const auto& row : rows->as_array()) {
    if (!row.is_array()) return std::unexpected(EmbedError{EmbedError::Kind::ParseFailed, "embedding row not array"});
    std::vector<float> vec;
    vec.reserve(kDim);
    for (const auto& x : row.as_array())
      if (x.is_number()) vec.push_back(static_cast<float>(x.number()));
    if (vec.size() != kDim)
      return std::unexpected(EmbedError{EmbedError::Kind::ParseFailed,
                                        fmt::format("expected 384-dim vector, got {} dims", vec.size())});
    out.push_back(std::move(vec));
  }
  return out;
}

// ---- EmbedderServer ----

std::expected<EmbedderServer, EmbedError> EmbedderServer::create() {
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return std::unexpected(EmbedError{EmbedError::Kind::ScriptMissing, "mordane binary not found (EmbedderServer)"});
  return with_path(std::move(*mordane));
}

EmbedderServer EmbedderServer::with_path(std::filesystem::path mordane) {
  auto s = slot();
  std::unique_lock lock(s->mu, std::try_to_lock);
  if (lock.owns_lock() && !s->child) {
    if (auto child = spawn_embed_child(mordane)) s->child = std::move(child);
  }
  return EmbedderServer(std::move(mordane));
}

std::expected<Vectors, EmbedError> EmbedderServer::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return std::unexpected(EmbedError{EmbedError::Kind::EmptyInput, ""});
  // Serialised before any child is touched; our writer cannot fail on a list of texts.
  const std::string request = request_json(texts);
  auto s = slot();
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(s->mu);
    child = std::exchange(s->child, std::nullopt);
  }
  std::expected<std::string, EmbedError> out;
  if (child) {
    out = exchange(*child, request, {"EmbedderServer: write stdin", "EmbedderServer: wait_with_output"});
  } else {
    logging::debug(kEmbedderTarget, "EmbedderServer: no pre-warmed child, cold spawn");
    auto fresh = ::storage::sidecars::start_mordane({.args = {"embed"}, .program = path_});
    if (!fresh) {
      out = std::unexpected(transport("EmbedderServer fresh spawn: " + ::storage::sidecars::start_reason(fresh.error())));
    } else {
      out = exchange(*fresh, request, {"EmbedderServer fresh write", "EmbedderServer fresh wait"});
    }
  }
  start_refill(path_);
  if (!out) return std::unexpected(out.error());
  return parse_reply(*out);
}

bool EmbedderServer::slot_filled() {
  auto s = slot();
  std::lock_guard lock(s->mu);
  return s->child.has_value();
}

void EmbedderServer::wait_for_refills() {
  std::unique_lock lock(refills().mu);
  refills().cv.wait(lock, [] { return refills().running == 0; });
}

void EmbedderServer::clear_slot() {
  wait_for_refills();
  auto s = slot();
  std::optional<proc::Child> child;
  {
    std::lock_guard lock(s->mu);
    child = std::exchange(s->child, std::nullopt);
  }
  if (child) {
    child->close_stdin();
    child->wait();
  }
}

// ---- SubprocessEmbedder ----

std::expected<SubprocessEmbedder, EmbedError> SubprocessEmbedder::create() {
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane)
    return std::unexpected(EmbedError{EmbedError::Kind::ScriptMissing, std::string(::storage::sidecars::kMordaneNotFound)});
  return SubprocessEmbedder(std::move(*mordane));
}

std::expected<Vectors, EmbedError> SubprocessEmbedder::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return std::unexpected(EmbedError{EmbedError::Kind::EmptyInput, ""});
  auto r = ::storage::sidecars::run_mordane(
      {.args = {"embed"}, .input = request_json(texts), .limit = child_time_limit(), .program = path_});
  if (!r) return std::unexpected(transport("spawn mordane embed: " + ::storage::sidecars::start_reason(r.error())));
  if (r->timed_out)
    return std::unexpected(transport(fmt::format("wait: no reply within the time limit of {} s; child killed",
                                                 child_time_limit().count() / 1000.0)));
  return parse_reply(r->out);
}

}  // namespace memory::embedder
