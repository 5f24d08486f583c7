/*
 * Builds resumable transfer requests from the current settings, runs them, and supplies the file
 * checks that go with a download. Settings are worked out afresh on each call, from a test
 * override or from the defaults plus environment values, so a change reaches the next request but
 * not one already built. resumable() turns one snapshot of them into a request, run() sends it,
 * and overran() interprets the response. One mutex guards the two pieces of shared state, the
 * override and the observer.
 */
#include "commands/models/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "proc/proc.h"
#include "text/ascii.h"
#include "text/text.h"

namespace commands::model_download {
namespace {

std::mutex g_mu;
// The reference is handed out without locking, so callers hold g_mu for as long as they use it.
std::optional<Settings>& override_cell() {
  static std::optional<Settings> s;
  return s;
}
std::function<void(const net::HttpRequest&)>& observer_cell() {
  static std::function<void(const net::HttpRequest&)> f;
  return f;
}

std::string base_setting(std::string_view name, std::string fallback) {
  auto v = proc::child_env(name);
  std::string out = v && !v->empty() && text::valid_utf8(*v) ? *v : std::move(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string text_setting(std::string_view name, std::string fallback) {
  auto v = proc::child_env(name);
  return v && !v->empty() && text::valid_utf8(*v) ? *v : std::move(fallback);
}

}  // namespace

// Fills in only the strings and the weight list; byte counts, time-outs and the speed floor come
// from the member initialisers in Settings.
Settings defaults() {
  Settings s;
  s.store_base = "https://models.quorvane.app";
  s.hub_base = "https://huggingface.co";
  s.mirror_base = "https://hf-mirror.com";
  s.modelscope_base = "https://www.modelscope.cn";
  s.whisper_hub_account = "ggerganov";
  s.whisper_modelscope_account = "ggerganov";
  // The digests the model hub publishes for the two whisper.cpp files, fixed with the app.
  s.lid_sha256 = "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe";
  s.ja_asr_sha256 = "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2";
  s.coreml_hub_repo = "argmaxinc/whisperkit-coreml";
  s.coreml_modelscope_repo = "argmaxinc/whisperkit-coreml";
  s.punct_repo = "csukuangfj/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12";
  s.known_weights = {{"AudioEncoder.mlmodelc/weights/weight.bin", 1'273'974'400},
                     {"TextDecoder.mlmodelc/weights/weight.bin", 343'933'748},
                     {"TextDecoderContextPrefill.mlmodelc/weights/weight.bin", 12'288'192},
                     {"MelSpectrogram.mlmodelc/weights/weight.bin", 373'376}};
  return s;
}

Settings settings() {
  {
    std::lock_guard lock(g_mu);
    // An override is returned whole, so no environment variable can alter what a test has set.
    if (override_cell()) return *override_cell();
  }
  Settings s = defaults();
  s.store_base = base_setting("QUORVANE_MODEL_STORE_URL", s.store_base);
  s.hub_base = base_setting("QUORVANE_MODEL_HUB_URL", s.hub_base);
  s.mirror_base = base_setting("QUORVANE_MODEL_MIRROR_URL", s.mirror_base);
  s.modelscope_base = base_setting("QUORVANE_MODELSCOPE_ENDPOINT", s.modelscope_base);
  s.whisper_hub_account = text_setting("QUORVANE_WHISPER_HUB_ACCOUNT", s.whisper_hub_account);
  s.whisper_modelscope_account = text_setting("QUORVANE_WHISPER_MODELSCOPE_ACCOUNT", s.whisper_modelscope_account);
  s.coreml_hub_repo = text_setting("QUORVANE_COREML_HUB_REPO", s.coreml_hub_repo);
  s.coreml_modelscope_repo = text_setting("QUORVANE_COREML_MODELSCOPE_REPO", s.coreml_modelscope_repo);
  s.punct_repo = text_setting("QUORVANE_PUNCT_MODEL_REPO", s.punct_repo);
  if (auto v = proc::child_env("QUORVANE_MODEL_SPEED_FLOOR")) {
    long n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must be one non-negative number that fits a long: "50000" is taken, while
    // "50k" stops early, "-1" is negative and an overflow sets ec, and all three leave the default
    // floor.
    if (ec == std::errc() && p == v->data() + v->size() && n >= 0) s.speed_floor = n;
  }
  return s;
}

void set_settings_for_testing(std::optional<Settings> s) {
  std::lock_guard lock(g_mu);
  override_cell() = std::move(s);
}

net::HttpRequest resumable(const std::string& url, const std::filesystem::path& part,
                           const std::vector<std::string>& proxy_args, std::uint64_t max_bytes) {
  // One snapshot serves the whole request, so its time-outs and speed limits cannot come from two
  // different settings.
  const Settings s = settings();
  net::HttpRequest r;
  r.url = url;
  r.fail = true;
  r.follow = true;
  r.retries = 2;
  r.retry_delay = s.retry_delay;
  r.connect_timeout = s.connect_timeout;
  r.speed_limit = s.speed_floor;
  r.speed_time = s.speed_time;
  // Only the exact pair "-x", address is understood; any other shape leaves r.proxy as it was
  // constructed.
  if (proxy_args.size() == 2 && proxy_args[0] == "-x") r.proxy = proxy_args[1];
  r.output = part;
  r.resume = true;
  r.max_bytes = max_bytes;
  return r;
}

net::HttpResponse run(const net::HttpRequest& request) {
  std::function<void(const net::HttpRequest&)> watch;
  {
    std::lock_guard lock(g_mu);
    // Copied under the lock and called after its release, because g_mu is not recursive and an
    // observer that calls settings() or set_request_observer() would otherwise deadlock.
    watch = observer_cell();
  }
  if (watch) watch(request);
  return net::http(request);
}

void set_request_observer(std::function<void(const net::HttpRequest&)> observer) {
  std::lock_guard lock(g_mu);
  observer_cell() = std::move(observer);
}

bool overran(const net::HttpResponse& r) {
  // Code 23 is curl's general write error, which a full disk can also cause, so the message prefix
  // is needed to single out the size cap. The test depends on that exact wording.
  return r.outcome.curl_code == 23 && r.outcome.message.starts_with("reply larger than");
}

std::expected<void, std::string> sync_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  const int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno and so hide the reason fsync failed.
  const int e = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(fmt::format("fsync {}: {}", path.string(), std::strerror(e)));
  return {};
}

std::uint64_t length_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  // On failure file_size returns the largest unsigned value, which would look like a huge partial
  // file if it were passed on.
  return ec ? 0 : n;
}

bool file_of_size(const std::filesystem::path& path, std::uint64_t size) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // Checked before the size is read, since the size of a directory or device is
  // implementation-defined and could match by chance.
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto n = std::filesystem::file_size(path, ec);
  return !ec && n == size;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

bool is_hex_digest(std::string_view s) {
  // A SHA-256 is 32 bytes, hence 64 hex digits; both letter cases pass.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace commands::model_download
