// Progress lines on the command line: at most one a second within a phase, every new phase at
// once, the bytes with their total and the rate, nothing for events that tell no progress.
#include "shell/progress_lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using shell::cli::ProgressLines;
using namespace std::chrono_literals;

// The writes left the position at the end of the file, so it is rewound before reading. c is an
// int so that EOF stays distinct from a 0xFF byte.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}

TEST(ProgressLines, OneLineASecondEveryPhaseAndTheRate) {
  std::FILE* out = std::tmpfile();
  ProgressLines::Clock::time_point now{};
  // The clock reads now by reference, so at() moves time forward without any waiting.
  ProgressLines lines(out, [&] { return now; });
  auto at = [&](std::chrono::milliseconds t, std::string payload) {
    now = ProgressLines::Clock::time_point{} + t;
    lines.on_event("quorvane://lid-model-progress", payload);
  };
  at(0ms, R"({"phase":"downloading","model":"lid","downloaded":0,"total":4000000,"pct":0})");
  at(300ms, R"({"phase":"downloading","model":"lid","downloaded":1000000,"total":4000000,"pct":25})");
  at(900ms, R"({"phase":"downloading","model":"lid","downloaded":1500000,"total":4000000,"pct":37})");
  // The payloads at 300 and 900 ms fall within a second of the first line and print nothing. Here
  // the rate is 4000000 bytes over 2 s, 2.0 MB/s. The two new phases below print at once, and 4.0
  // MB over 2.1 s and 2.2 s gives 1.9 and 1.8 MB/s.
  at(2000ms, R"({"phase":"downloading","model":"lid","downloaded":4000000,"total":4000000,"pct":100})");
  at(2100ms, R"({"phase":"verifying","model":"lid","downloaded":4000000,"total":4000000,"pct":100})");
  at(2200ms, R"({"phase":"done","model":"lid","downloaded":4000000,"total":4000000,"pct":100})");
  at(2300ms, R"({"unrelated":true})");
  at(2400ms, "not json");
  EXPECT_EQ(drain(out),
            "progress: lid downloading 0% 0 B of 4.0 MB\n"
            "progress: lid downloading 100% 4.0 MB of 4.0 MB, 2.0 MB/s\n"
            "progress: lid verifying 100% 4.0 MB of 4.0 MB, 1.9 MB/s\n"
            "progress: lid done 100% 4.0 MB of 4.0 MB, 1.8 MB/s\n");
  std::fclose(out);
}

TEST(ProgressLines, ThePayloadFormsOfTheTransfers) {
  // The second case carries both downloaded and job_downloaded, and the job's count is the one
  // shown: 1500 of 3000, not 10. The third has no pct, so 512 of 1024 must come out as 50%, and no
  // phase, so that word is left out.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"phase":"downloading","part":1,"parts_total":3,"bytes_done":2500000000,"bytes_total":5000000000,"pct":50,"component_id":"tvrn4b"})",
       "progress: tvrn4b downloading 50% 2.50 GB of 5.00 GB"},
      {R"({"phase":"downloading","file":"a.bin","downloaded":10,"job_downloaded":1500,"job_total":3000,"pct":50,"component_id":"dunvale-turbo"})",
       "progress: dunvale-turbo downloading 50% 1.5 kB of 3.0 kB"},
      {R"({"fileName":"REC001.WAV","bytes":512,"total":1024})", "progress: REC001.WAV 50% 512 B of 1.0 kB"},
  };
  for (const auto& [payload, line] : cases) EXPECT_EQ(ProgressLines::line_for(payload, std::nullopt), line) << payload;
  EXPECT_EQ(ProgressLines::line_for(R"({"ok":true})", std::nullopt), std::nullopt);
  EXPECT_FALSE(shell::cli::progress_event_names().empty());
}

}  // namespace
