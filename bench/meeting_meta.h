// What the library benchmarks that run the sweeps or the app over generated meetings share: the
// meta.md of the i-th meeting, a temporary home holding the library, and their two options.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "harness.h"

namespace bench {

inline std::string meeting_meta_text(int i, std::string_view status = "processed", int day = 6) {
  return fmt::format(R"(---
meeting_id: 20240506-{0:04}-abcd-REC{0:05}
title: Weekly planning {0}
date: 2024-05-{3:02}
start_time: "09:30"
duration_seconds: {1}
duration_human: {2}m
speakers:
- id: spk_0
  display_name: Ana
  color: '#E06C75'
- id: spk_1
  display_name: Bo
  role: note taker
  color: '#61AFEF'
clusters:
- id: cl_planning
  name: Planning
  color: '#94918B'
  evidence_quote: let us plan the quarter
status: {4}
source: tovrin_k7
progress: 100
source_filename: REC{0:05}.WAV
source_device: K7-1A2B
detected_language: en
asr_engine: parakeet
asr_rtf: 0.05
analytics_emitted: true
---

# Weekly planning {0}

Body text that the reader never looks at.
)",
                     i, 600 + i % 3000, (600 + i % 3000) / 60, day, status);
}

// A fresh home in TMPDIR (else /var/tmp) named after the benchmark, with its meetings root
// (<home>/Tovrin/meetings) and memory root, made the environment's; removed at the end.
struct TempLibrary {
  std::filesystem::path home, root;
  explicit TempLibrary(std::string_view name) {
    home = bench::make_work_dir(std::string(name), "/var/tmp");
    if (home.empty()) throw std::runtime_error("cannot make a work folder in " + bench::temp_root("/var/tmp").string());
    root = home / "Tovrin" / "meetings";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
    ::setenv("QUORVANE_MEMORY_ROOT", (home / "Quorvane" / "memory").c_str(), 1);
  }
  ~TempLibrary() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;
};

// --meetings N and --reps R, where given.
inline void read_options(int argc, char** argv, int& meetings, int& reps) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--meetings")) meetings = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
  }
}

}  // namespace bench
