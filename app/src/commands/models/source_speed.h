// The download-source probe and the speech models' preferred source.
//
// A probe fetches a small range of one file and reports whether the source answered and how fast.
// Each request has a connect and a total time limit, so a source that hangs is given up on at the
// limit and counts as not answered; no choice is ever made from a probe that did not end.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace commands::source_speed {

struct Probe {
  bool answered = false;
  double speed = 0;  // bytes per second of the probed range; 0 when not answered
  bool operator==(const Probe&) const = default;
};

struct ProbeLimits {
  std::chrono::milliseconds connect{4000};
  std::chrono::milliseconds total{8000};
};

// Off (not answered, nothing sent) when TOVRIN_SOURCE_PROBE is "0" or "off".
bool probe_disabled();
// Measures the first 2 MiB of `url` through the download proxy; a host is measured once per
// run: later calls for any URL on the same host answer from the process-wide cache (a failure
// too). Logged with the host and its speed.
Probe probe_source(const std::string& url, ProbeLimits limits = {});

// The URL up to the first "/" after "://" (scheme, host and port); the whole URL when it has no
// "://" or no "/" after it.
std::string host_of(const std::string& url);

// True when the URL's host is neither in `seen` (it is added) nor already measured.
bool needs_probe(std::set<std::string>& seen, const std::string& url);

// The same URLs, fastest first: unmeasured hosts are probed in parallel, once each; failed sources
// follow every working one; ties and failures keep the list's order. Unchanged when fewer than
// two or when probing is off.
std::vector<std::string> rank_sources_by_speed(const std::vector<std::string>& urls, ProbeLimits limits = {});

// Forgets every measurement (tests only: loopback ports are reused within one test run).
void forget_measurements();

}  // namespace commands::source_speed

namespace commands::coreml_provision {

enum class ModelSource { hub, modelscope };

// The mirror only when it alone answered, or both did and it was strictly faster.
ModelSource choose_source(const source_speed::Probe& hub, const source_speed::Probe& modelscope);

// The probe's two URLs of the punctuation model's "model.onnx". The addresses and the repository
// are settings: HF_ENDPOINT, QUORVANE_MODELSCOPE_ENDPOINT, QUORVANE_PUNCT_MODEL_REPO.
std::string hub_probe_url();
std::string modelscope_probe_url();

// Decided by probing on first use (later callers, also those arriving during the probe, get the
// same answer) and kept for the life of the process.
ModelSource preferred_source();

}  // namespace commands::coreml_provision
