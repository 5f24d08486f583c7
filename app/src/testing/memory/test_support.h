// Test fixtures of the memory store: a temporary memory root with its environment, files written
// in one call, and the git and sqlite3 command lines to check repositories and databases from
// outside.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <thread>

#include "memory/engine_standin.h"
#include "proc/proc.h"
#include "storage/user_config.h"

namespace memory::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-memory-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// Sets an environment variable for the scope of a test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// git run in the folder; the output, or a failed assertion.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all{"-C", dir.string()};
  all.insert(all.end(), args.begin(), args.end());
  auto r = proc::run("git", all, proc::Options{.env = {{"GIT_CONFIG_NOSYSTEM", "1"}}, .timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
  return r ? r->out : std::string();
}

// `git fsck --full` finds nothing to report.
inline void expect_fsck_clean(const std::filesystem::path& dir) {
  auto r = proc::run("git", {"-C", dir.string(), "fsck", "--full", "--no-dangling"},
                     proc::Options{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok()) << r->out << r->err;
  EXPECT_EQ(r->out, "");
}

inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
  auto r = proc::run("sqlite3", {db.string(), sql}, proc::Options{.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
  return r ? r->out : std::string();
}

// A memory root in a fresh folder, with QUORVANE_MEMORY_ROOT pointing at it and HOME beside it.
struct MemoryRoot {
  TempDir tmp;
  std::filesystem::path root = tmp.path / "memory";
  EnvVar env_root{"QUORVANE_MEMORY_ROOT", root.string()};
  EnvVar env_home{"HOME", (tmp.path / "home").string()};
  EnvVar env_email{"QUORVANE_MEMORY_GIT_EMAIL", std::nullopt};
};

// The language-model engine stand-in (`lumaris`) on a port of its own; configure() saves it in
// the user's configuration as the self-hosted endpoint. Call with the configuration folder's
// environment already set.
struct StandinEngine {
  TempDir dir;
  std::optional<proc::Child> child;
  int port = 0;

  explicit StandinEngine(const std::string& lumaris) {
    write_file(dir.path / "model.gguf", "weights");
    if (auto started = start_engine_standin(lumaris, dir.path / "model.gguf")) {
      child = std::move(started->child);
      port = started->port;
    }
  }
  bool configure() const { return configure_engine(port); }
};

}  // namespace memory::testing
