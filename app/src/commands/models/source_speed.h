// The download-source probe and the speech models' preferred source.
//
// A probe fetches a small range of one file and reports whether the source answered and how fast.
// Each request has a connect and a total time limit, so a source that hangs is given up on at the
// limit and counts as not answered; no choice is ever made from a probe that did not end.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace commands::source_speed {

struct ProbeLimits {
  std::chrono::milliseconds connect{4000};
  std::chrono::milliseconds total{8000};
};

// Off (not answered, nothing sent) when TOVRIN_SOURCE_PROBE is "0" or "off".
bool probe_disabled();

// The URL up to the first "/" after "://" (scheme, host and port); the whole URL when it has no
// "://" or no "/" after it.
std::string host_of(const std::string& url);

// The same URLs, fastest first: unmeasured hosts are probed in parallel, once each; failed sources
// follow every working one; ties and failures keep the list's order. Unchanged when fewer than
// two or when probing is off.
std::vector<std::string> rank_sources_by_speed(const std::vector<std::string>& urls, ProbeLimits limits = {});

}  // namespace commands::source_speed

namespace commands::coreml_provision {

enum class ModelSource { hub, modelscope };

// Decided by probing on first use (later callers, also those arriving during the probe, get the
// same answer) and kept for the life of the process.
ModelSource preferred_source();

}  // namespace commands::coreml_provision
