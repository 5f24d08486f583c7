// Helpers for the stand-ins' own tests: a temporary folder, and a stand-in run to its end as a
// child, with the environment a caller gives it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/fs.h"
#include "proc/proc.h"
#include "text/lines.h"

namespace standins::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "standin-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void put(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string read(const std::filesystem::path& file) { return fs::read_file(file).value_or("<missing>"); }

// The lines of a program's output, without their line feeds.
inline std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> v;
  for (auto l : text::lines_of(out)) v.emplace_back(l);
  return v;
}

// How a run ended and what it printed. A program that could not be started is a test failure.
struct Ran {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

inline Ran run(const std::filesystem::path& program, const std::vector<std::string>& args,
               std::vector<std::pair<std::string, std::string>> env = {}, std::optional<std::string> stdin_data = {},
               std::vector<std::string> unset_env = {}) {
  proc::Options o;
  o.env = std::move(env);
  o.unset_env = std::move(unset_env);
  o.stdin_data = std::move(stdin_data);
  o.timeout = std::chrono::seconds(120);  // a hung stand-in fails the test instead of holding it
  auto r = proc::run(program, args, o);
  if (!r) {
    ADD_FAILURE() << "cannot start " << program << ": " << r.error();
    return {};
  }
  EXPECT_FALSE(r->timed_out) << program << " did not end";
  return {r->exit_code, r->signal, r->out, r->err};
}

}  // namespace standins::testing
