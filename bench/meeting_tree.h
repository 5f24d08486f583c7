// What the listing benchmarks share: a temporary meetings root of generated meeting folders (the
// meeting root of this process while it lives), and the walk a listing stands on.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "storage/meetings.h"

namespace bench {

struct MeetingTree {
  std::filesystem::path base, root;  // root = <base>/meetings

  // `count` folders, the i-th named `folder(i)` and holding the files `files(i)` gives (name, text).
  MeetingTree(std::string_view name, int count, const std::function<std::string(int)>& folder,
              const std::function<std::vector<std::pair<std::string, std::string>>(int)>& files) {
    base = std::filesystem::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
    root = base / "meetings";
    for (int i = 0; i < count; ++i) {
      const auto dir = root / folder(i);
      std::filesystem::create_directories(dir);
      for (const auto& [file, text] : files(i)) std::ofstream(dir / file) << text;
    }
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
  }
  ~MeetingTree() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  MeetingTree(const MeetingTree&) = delete;
  MeetingTree& operator=(const MeetingTree&) = delete;
};

// Listing the meeting folders and reading every meta.md's front matter (list_meeting_dirs and
// read_meta), as each of `meetings` folders must read.
inline void list_and_read_meta(benchmark::State& state, std::size_t meetings) {
  for (auto _ : state) {
    std::size_t read = 0;
    for (const auto& m : storage::meetings::list_meeting_dirs())
      if (storage::meetings::read_meta(m.path)) ++read;
    if (read != meetings) state.SkipWithError("a meta.md did not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(meetings));
}

}  // namespace bench
