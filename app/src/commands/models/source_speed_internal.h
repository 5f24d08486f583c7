// The download-source probe's own parts, for source_speed.cpp and its tests: one probe and its
// process-wide cache, and the speech models' choice between the hub and the mirror.
#pragma once

#include <set>
#include <string>

#include "commands/models/source_speed.h"

namespace commands::source_speed {

struct Probe {
  bool answered = false;
  double speed = 0;  // bytes per second of the probed range; 0 when not answered
  bool operator==(const Probe&) const = default;
};

// Measures the first 2 MiB of `url` through the download proxy; a host is measured once per
// run: later calls for any URL on the same host answer from the process-wide cache (a failure
// too). Logged with the host and its speed.
Probe probe_source(const std::string& url, ProbeLimits limits = {});

// True when the URL's host is neither in `seen` (it is added) nor already measured.
bool needs_probe(std::set<std::string>& seen, const std::string& url);

// Forgets every measurement (tests only: loopback ports are reused within one test run).
void forget_measurements();

}  // namespace commands::source_speed

namespace commands::coreml_provision {

// The mirror only when it alone answered, or both did and it was strictly faster.
ModelSource choose_source(const source_speed::Probe& hub, const source_speed::Probe& modelscope);

// The probe's two URLs of the punctuation model's "model.onnx". The addresses and the repository
// are settings: HF_ENDPOINT, QUORVANE_MODELSCOPE_ENDPOINT, QUORVANE_PUNCT_MODEL_REPO.
std::string hub_probe_url();
std::string modelscope_probe_url();

}  // namespace commands::coreml_provision
