/*
 * Finds out which of two model hosts serves the punctuation model faster. probe_source fetches the
 * start of a file and reports whether it was answered and how fast; choose_source compares two
 * such results; preferred_source runs both probes once and keeps the choice for the life of the
 * process. Environment variables can switch probing off or replace the hosts and the repository.
 */
#include "commands/source_speed.h"

#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "net/net.h"
#include "text/text.h"

namespace commands::source_speed {
namespace {
constexpr std::string_view kTarget = "quorvane::commands::source_speed";
}

// Only the exact texts "0" and "off" disable it; "OFF" or "false" leave probing on.
bool probe_disabled() {
  const char* v = std::getenv("TOVRIN_SOURCE_PROBE");
  return v && (std::string_view(v) == "0" || std::string_view(v) == "off");
}

Probe probe_source(const std::string& url, ProbeLimits limits) {
  if (probe_disabled()) return {};
  net::HttpRequest req;
  req.url = url;
  req.fail = true;      // a 4xx or 5xx is no answer
  req.follow = false;   // a redirect is not the file
  // Both ends count, so this asks for the first 65536 bytes, which bounds the cost however large
  // the model is.
  req.range = "0-65535";
  req.output = "/dev/null";
  req.connect_timeout = limits.connect;
  req.max_time = limits.total;
  const net::HttpResponse r = net::http(req);
  if (!r.outcome.ok()) {
    logging::debug(kTarget, "source probe: no answer",
                   {{"url", url}, {"curl_code", std::to_string(r.outcome.curl_code)}, {"message", r.outcome.message}});
    return {};
  }
  return {true, r.speed_download};
}

}  // namespace commands::source_speed

namespace commands::coreml_provision {
namespace {

// An unset, empty or non-UTF-8 variable gives the fallback. Slashes at the end are removed because
// the callers append parts that begin with one.
std::string setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string out = v && *v && text::valid_utf8(v) ? std::string(v) : std::string(fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string repo() { return setting("QUORVANE_PUNCT_MODEL_REPO", "csukuangfj/sherpa-onnx-punct-ct-transformer-zh-en-vocab272727-2024-04-12"); }

}  // namespace

// ModelScope must answer alone or be strictly faster. A tie, or silence from both, gives the hub.
ModelSource choose_source(const source_speed::Probe& hub, const source_speed::Probe& modelscope) {
  if (modelscope.answered && !hub.answered) return ModelSource::modelscope;
  if (modelscope.answered && hub.answered && modelscope.speed > hub.speed) return ModelSource::modelscope;
  return ModelSource::hub;
}

std::string hub_probe_url() {
  return setting("HF_ENDPOINT", "https://huggingface.co") + "/" + repo() + "/resolve/main/model.onnx";
}
std::string modelscope_probe_url() {
  return setting("QUORVANE_MODELSCOPE_ENDPOINT", "https://www.modelscope.cn") + "/models/" + repo() +
         "/resolve/master/model.onnx";
}

ModelSource preferred_source() {
  // A function-local static is initialised once, and other threads wait for it. The first call
  // therefore lasts as long as both probes, one after the other, and later changes to the
  // environment have no effect.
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
