#include "k7audio/scheme.h"
#include "k7audio/scheme_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "k7audio/library.h"
#include "k7audio/request.h"
#include "log/log.h"

namespace k7audio {

namespace {

constexpr std::string_view kSchemeTarget = "quorvane::k7audio";
using k7::preview::Response;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Response unsatisfiable(std::uint64_t total) {
  Response r = err_response(416, "k7audio: range not satisfiable");
  r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
  return r;
}

std::optional<std::uint64_t> complete_cache_length(const std::filesystem::path& path, std::uint64_t size_hint) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < size_hint) return std::nullopt;
  return length;
}

Response pull_error(const Target& t, std::string_view error) {
  logging::warn(kSchemeTarget, "k7audio: pull error while waiting for bytes",
                {{"serial", t.serial}, {"file_name", t.file_name}, {"error", error}});
  return err_response(500, fmt::format("k7audio: pull error: {}", error));
}

// One request parked on a pull: answered once, by the writer that brings its bytes (or ends the
// pull) or by the deadline, whichever comes first. It holds no thread while it waits.
struct Parked {
  Target target;
  std::uint64_t start = 0, end = 0, total = 0;
  std::shared_ptr<PreviewPull> pull;
  std::function<void(Response)> done;
  std::atomic<bool> answered{false};

  void answer(bool deadline_passed) {
    const std::uint64_t written = pull->bytes_written();
    const bool ready = pull->done() || written > end;
    if (!ready && !deadline_passed) return;
    if (answered.exchange(true)) return;
    if (!ready) {
      done(pull_error(target, fmt::format("timeout waiting for bytes 0-{}: only {} available", end, written)));
      return;
    }
    if (auto error = pull->error()) {
      done(pull_error(target, *error));
      return;
    }
    done(serve_pulled(*pull, start, end, total));
  }

  static Response serve_pulled(const PreviewPull& pull, std::uint64_t start, std::uint64_t end, std::uint64_t total) {
    const std::uint64_t written = pull.bytes_written();
    const std::uint64_t answer_total = total != 0 ? total : written;
    if (written == 0 || start >= written) return unsatisfiable(answer_total);
    auto bytes = pull.read(start, std::min(end, written - 1));
    if (!bytes) {
      logging::warn(kSchemeTarget, "k7audio: read_range_from_cache failed", {{"error", bytes.error()}});
      return err_response(500, fmt::format("k7audio: {}", bytes.error()));
    }
    if (bytes->empty()) return unsatisfiable(answer_total);
    const std::uint64_t served_end = start + (bytes->size() - 1);
    auto head = pull.read(0, 11);
    return k7::preview::build_206_response(std::move(*bytes), start, served_end, answer_total,
                                           head ? k7::preview::audio_content_type(*head) : "audio/mpeg");
  }
};

void serve_from_pull(RecorderPreview* preview, const Target& t, std::optional<std::string_view> range,
                     const std::filesystem::path& cache, const ServeLimits& limits,
                     std::function<void(Response)> done) {
  std::uint64_t total = t.size_hint;
  if (total == 0 && preview) total = preview->file_size(t.serial, t.file_name);

  std::pair<std::uint64_t, std::uint64_t> want{0, total == 0 ? FIRST_WINDOW_END : std::min(total - 1, FIRST_WINDOW_END)};
  if (auto r = k7::preview::parse_range(range, total)) want = *r;
  auto [start, end] = want;
  if (total != 0 && start >= total) return done(unsatisfiable(total));
  // Open-ended while the length is unknown: a first window from the start, not "up to byte 0".
  if (end < start) end = saturating_add(start, FIRST_WINDOW_END);
  // One answer carries at most MAX_RANGE_RESPONSE bytes, so wait only for those.
  end = std::min(end, saturating_add(start, k7::preview::MAX_RANGE_RESPONSE - 1));

  if (!preview) return done(pull_error(t, no_recorder_sync_error(t.serial)));
  auto pull = preview->pull(t.serial, t.file_name, total, cache);
  if (!pull) return done(pull_error(t, pull.error()));

  auto parked = std::make_shared<Parked>();
  parked->target = t;
  parked->start = start;
  parked->end = end;
  parked->total = total;
  parked->pull = *pull;
  parked->done = std::move(done);
  // The deadline keeps the request alive; the pull only points at it, so a pull that never ends
  // does not keep requests that have been answered.
  Deadlines::process().at(std::chrono::steady_clock::now() + limits.wait, [parked] { parked->answer(true); });
  parked->pull->park(end, [weak = std::weak_ptr<Parked>(parked)] {
    if (auto p = weak.lock()) p->answer(false);
  });
}

}  // namespace

void serve_request_async(RecorderPreview* preview, std::string_view uri, std::optional<std::string_view> range,
                         const ServeLimits& limits, std::function<void(Response)> done) {
  auto parsed = parse_target(uri);
  if (auto* refused = std::get_if<Response>(&parsed)) return done(std::move(*refused));
  const Target& t = std::get<Target>(parsed);
  logging::debug(kSchemeTarget, "k7audio: range request",
                 {{"serial", t.serial},
                  {"file_name", t.file_name},
                  {"range", range ? *range : std::string_view("(none)")},
                  {"size_hint", t.size_hint}});

  // An imported recording is served as the file it is: its own length is the total, whatever
  // size the recorder listed.
  if (auto audio = find_imported_audio_path(t.file_name, t.serial))
    return done(k7::preview::serve_range_request(audio->string(), range, 0));

  const std::filesystem::path cache = preview_cache_path(t.serial, t.file_name);
  if (auto length = complete_cache_length(cache, t.size_hint))
    return done(k7::preview::serve_range_request(cache.string(), range, *length));

  serve_from_pull(preview, t, range, cache, limits, std::move(done));
}

Response serve_request(RecorderPreview* preview, std::string_view uri, std::optional<std::string_view> range,
                       const ServeLimits& limits) {
  auto answered = std::make_shared<std::promise<Response>>();
  auto future = answered->get_future();
  serve_request_async(preview, uri, range, limits, [answered](Response r) { answered->set_value(std::move(r)); });
  return future.get();
}

shell::SchemeResponse to_scheme_response(Response response) {
  shell::SchemeResponse out;
  out.status = response.status;
  out.headers = std::move(response.headers);
  out.body.assign(response.body.begin(), response.body.end());
  return out;
}

void handle_k7audio_request(const shell::AppHandle& app, std::string uri, std::optional<std::string> range,
                            shell::SchemeResponder responder, const ServeLimits& limits) {
  const std::shared_ptr<RecorderPreview> preview = app.state<RecorderPreview>();
  const std::optional<std::string_view> range_view = range ? std::optional<std::string_view>(*range) : std::nullopt;
  // The answer may come later from another thread (the pull's writer or the deadline); the task
  // itself returns at once, so a waiting request never holds a worker of the pool.
  auto box = std::make_shared<shell::SchemeResponder>(std::move(responder));
  serve_request_async(preview.get(), uri, range_view, limits,
                      [box, preview](Response r) { box->respond(to_scheme_response(std::move(r))); });
}

void k7audio_scheme_handler(const shell::AppHandle& app, shell::SchemeRequest request,
                            shell::SchemeResponder responder) {
  std::optional<std::string> range = usable_range_header(request.header("range"));
  // The pool's tasks are copyable; the responder is not. A task that never runs drops the box,
  // and the responder answers 500 on its way out.
  auto box = std::make_shared<shell::SchemeResponder>(std::move(responder));
  app.spawn([app, uri = std::move(request.uri), range = std::move(range), box] {
    handle_k7audio_request(app, uri, range, std::move(*box));
  });
}

bool register_scheme(const shell::AppHandle& app) {
  return app.register_uri_scheme(std::string(SCHEME), &k7audio_scheme_handler);
}

}  // namespace k7audio
