/*
 * Measures how fast download hosts answer and uses the result to order URL lists and to pick
 * between the hub and ModelScope. A probe looks in a process-wide cache keyed by scheme, host and
 * port, and on a miss fetches the start of the file and stores the outcome, failures included.
 * Ranking first fills that cache from parallel threads, then reads it back in list order and
 * sorts. The preferred source is built on the same probes but is decided once and then kept apart
 * from the cache, so clearing the measurements does not change it.
 */
#include "commands/models/source_speed.h"
#include "commands/models/source_speed_internal.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <string_view>
#include <thread>

#include "commands/models/model_download.h"
#include "commands/base/net_proxy.h"

#include "log/log.h"
#include "net/net.h"
#include "text/text.h"

namespace commands::source_speed {
namespace {
constexpr std::string_view kSourceSpeedTarget = "quorvane::commands::source_speed";

// Guards the map below. It is held for a lookup, a store or a clear but not during a transfer, so
// a slow host does not block probes of others.
std::mutex cache_mu;
std::map<std::string, Probe>& cache() {
  static std::map<std::string, Probe> SOURCE_SPEED_CACHE;
  return SOURCE_SPEED_CACHE;
}

// Returns a copy, so the result stays valid after the lock is released. A host that failed earlier
// gives a Probe with `answered` false, which is not the same as nullopt for a host not yet
// measured.
std::optional<Probe> cached(const std::string& key) {
  std::lock_guard lock(cache_mu);
  auto it = cache().find(key);
  if (it == cache().end()) return std::nullopt;
  return it->second;
}

Probe measure(const std::string& url, ProbeLimits limits) {
  net::HttpRequest req;
  req.url = url;
  req.fail = true;      // a 4xx or 5xx is no answer
  req.follow = false;   // a redirect is not the file
  // Both ends of the range count: bytes 0 to 2097151 are 2097152 bytes, or 2 MiB.
  req.range = "0-2097151";
  req.output = "/dev/null";
  req.connect_timeout = limits.connect;
  req.max_time = limits.total;
  req.proxy = net_proxy::proxy_from_args(net_proxy::download_proxy_args(url));
  const net::HttpResponse r = net::http(req);
  if (!r.outcome.ok()) {
    // This logs each transfer that ended with an error, including one cut at the time limit whose
    // speed is still accepted below.
    logging::debug(kSourceSpeedTarget, "source probe: no answer",
                   {{"url", url}, {"curl_code", std::to_string(r.outcome.curl_code)}, {"message", r.outcome.message}});
  }
  // Only the measured speed counts: a transfer cut at the time limit after bytes arrived still
  // tells how fast the source is; an error reply moves no body and measures 0.
  if (r.speed_download > 0 && (r.outcome.ok() || r.bytes > 0)) return {true, r.speed_download};
  return {};
}
}  // namespace

std::string host_of(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  const auto slash = url.find('/', sep + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// The host is added to `seen` before the cache is asked, so a second URL on the same host is
// turned down whether or not the first one needed a probe.
bool needs_probe(std::set<std::string>& seen, const std::string& url) {
  const std::string key = host_of(url);
  if (!seen.insert(key).second) return false;
  return !cached(key).has_value();
}

void forget_measurements() {
  std::lock_guard lock(cache_mu);
  cache().clear();
}

std::vector<std::string> rank_sources_by_speed(const std::vector<std::string>& urls, ProbeLimits limits) {
  std::vector<std::string> out = urls;
  if (out.size() < 2 || probe_disabled()) return out;
  std::set<std::string> seen;
  std::vector<std::thread> probes;
  for (const auto& url : out) {
    if (!needs_probe(seen, url)) continue;
    try {
      probes.emplace_back([url, limits] {
        // A probe that throws must not end the process: its source is measured again below.
        try {
          probe_source(url, limits);
        } catch (const std::exception& e) {
          logging::warn(kSourceSpeedTarget, "a scoped thread panicked", {{"url", url}, {"error", e.what()}});
        }
      });
    } catch (const std::system_error&) {
      // No thread: the pass below measures the host itself.
    }
  }
  // Joining comes before the second pass so that it finds the measurements in the cache;
  // destroying a thread that is still joinable would also end the process.
  for (auto& t : probes) t.join();
  std::vector<double> key(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Probe p = probe_source(out[i], limits);
    // An answered probe has a speed above 0, so -1 puts failures below every working source.
    // Speeds of 100, none and 200 give keys 100, -1, 200 and the order 2, 0, 1.
    key[i] = p.answered ? p.speed : -1.0;
  }
  std::vector<std::size_t> order(out.size());
  std::iota(order.begin(), order.end(), 0);
  // Indexes are sorted, not URLs, so the keys stay aligned with `out`; the stable sort keeps equal
  // keys in list order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key[a] > key[b]; });
  std::vector<std::string> ranked;
  ranked.reserve(out.size());
  for (auto i : order) ranked.push_back(out[i]);
  return ranked;
}

bool probe_disabled() {
  // The comparison is exact: "OFF", "false" or an empty value leave probing on.
  const char* v = std::getenv("TOVRIN_SOURCE_PROBE");
  return v && (std::string_view(v) == "0" || std::string_view(v) == "off");
}

Probe probe_source(const std::string& url, ProbeLimits limits) {
  // Checked ahead of the cache, so switching probing off also hides earlier measurements, and no
  // failure is stored for the host.
  if (probe_disabled()) return {};
  const std::string key = host_of(url);
  if (auto hit = cached(key)) return *hit;
  const Probe result = measure(url, limits);
  logging::info(kSourceSpeedTarget, "REQ-690: source speed probe",
                {{"host", key}, {"bytes_per_sec", std::to_string(result.answered ? result.speed : 0.0)}});
  std::lock_guard lock(cache_mu);
  cache()[key] = result;
  return result;
}

}  // namespace commands::source_speed

namespace commands::coreml_provision {
namespace {

// The hub's own address: the mirror a start-up probe may name in HF_ENDPOINT is for the speech
// runtimes' downloads, and this choice is between the hub and ModelScope.
std::string punct_repo() { return model_download::settings().punct_repo; }

}  // namespace

// A tie, or no answer from either, falls through to the hub: 200 against 200 gives the hub, 201
// from ModelScope gives ModelScope.
ModelSource choose_source(const source_speed::Probe& hub, const source_speed::Probe& modelscope) {
  if (modelscope.answered && !hub.answered) return ModelSource::modelscope;
  if (modelscope.answered && hub.answered && modelscope.speed > hub.speed) return ModelSource::modelscope;
  return ModelSource::hub;
}

// The two sites lay out their paths differently: the hub uses the branch "main", ModelScope a
// "/models/" prefix and the branch "master".
std::string hub_probe_url() { return model_download::settings().hub_base + "/" + punct_repo() + "/resolve/main/model.onnx"; }
std::string modelscope_probe_url() {
  return model_download::settings().modelscope_base + "/models/" + punct_repo() + "/resolve/master/model.onnx";
}

ModelSource preferred_source() {
  // The language lets one thread run this initializer while others arriving wait for it. The
  // probes run one after the other, so with default limits the first call can wait for 8 s twice.
  // With probing off neither answers, and the hub stays chosen even if probing is switched on
  // later.
  static const ModelSource chosen = [] {
    const auto hub = source_speed::probe_source(hub_probe_url());
    const auto ms = source_speed::probe_source(modelscope_probe_url());
    const ModelSource c = choose_source(hub, ms);
    logging::info("quorvane::commands::coreml_provision", "coreml_provision: preferred source chosen",
                  {{"source", c == ModelSource::hub ? "hub" : "modelscope"},
                   {"hub_answered", hub.answered ? "true" : "false"},
                   {"modelscope_answered", ms.answered ? "true" : "false"}});
    return c;
  }();
  return chosen;
}

}  // namespace commands::coreml_provision
