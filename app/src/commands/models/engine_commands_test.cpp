// The on-device engine's two commands through the command table and the bridge, and the one
// lookup of the processing sidecar.
#include <gtest/gtest.h>

#include "testing/commands/test_library.h"
#include "pipeline/daemon_supervisor.h"
#include "pipeline/sidecars.h"
#include "tvrn_llm/tvrn_llm.h"

namespace {

namespace fsys = std::filesystem;

class EngineCommands : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    // An engine or failure record left by an earlier test would otherwise change the first status,
    // which is expected to be idle.
    tvrn_llm::stop();
    tvrn_llm::reset_failures();
    fsys::create_directories(base / "engine");
    commands::testing::put(base / "engine" / "chat_template.jinja", "{{ messages }}");
    { std::ofstream(base / "engine" / "model.gguf"); }
    // Sets the length of the empty file without writing any model data; presence and completeness
    // are tested here through the size alone.
    fsys::resize_file(base / "engine" / "model.gguf", tvrn_llm::kModelCurrentBytes);
    tvrn_llm::Settings s;
    // Each lambda holds its own copy of base, so it does not depend on the fixture object.
    s.model_path = [d = base] { return d / "engine" / "model.gguf"; };
    s.chat_template = [d = base]() -> std::optional<fsys::path> { return d / "engine" / "chat_template.jinja"; };
    s.sidecar = [] { return fsys::path(LUMARIS_STANDIN); };
    tvrn_llm::configure(s);
  }
  void TearDown() override {
    tvrn_llm::stop();
    tvrn_llm::reset_failures();
    // Drops the lambdas that point into this test's folder before the library's own teardown.
    tvrn_llm::configure({});
    Library::TearDown();
  }
};

TEST_F(EngineCommands, StatusAndRetryAnswerForReal) {
  EXPECT_EQ(call("tvrn4b_engine_status").json, R"({"state":"idle","model_present":true,"url":null})");
  auto retry = call("tvrn4b_retry_engine");
  ASSERT_TRUE(retry.ok) << retry.json;
  // The answer is a JSON string, so its quotes are part of the text.
  EXPECT_EQ(retry.json, "\"ready\"");
  // The port is known only once the engine has started, so the expected URL is built here and then
  // compared with both the status and the URL file.
  const std::string url = "http://127.0.0.1:" + std::to_string(tvrn_llm::published_port());
  EXPECT_EQ(call("tvrn4b_engine_status").json, R"({"state":"ready","model_present":true,"url":")" + url + R"("})");
  EXPECT_EQ(commands::testing::slurp(tvrn_llm::engine_url_file()), url);

  // The same through the bridge; a retry while ready starts a new engine.
  auto [status, body] = bridge_call("tvrn4b_retry_engine", "{}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "\"ready\"");
  auto [s2, status_body] = bridge_call("tvrn4b_engine_status", "{}");
  EXPECT_EQ(s2, 200);
  EXPECT_NE(status_body.find(R"("state":"ready")"), std::string::npos) << status_body;
  // The closing quote keeps a longer port from matching: an old URL ending in 4123 would otherwise
  // be found inside one ending in 41234.
  EXPECT_EQ(status_body.find(url + "\""), std::string::npos) << "a new engine listens on a new port";

  // Without a model: model_missing, and the status says so.
  tvrn_llm::stop();
  // One byte under the accepted minimum counts as no model, although the file is there.
  fsys::resize_file(base / "engine" / "model.gguf", tvrn_llm::kModelMinBytes - 1);
  EXPECT_EQ(call("tvrn4b_retry_engine").json, "\"model_missing\"");
  EXPECT_EQ(call("tvrn4b_engine_status").json, R"({"state":"model_missing","model_present":false,"url":null})");

  // The stand-in set of the app's resources serves when no real model is installed, and says so.
  tvrn_llm::Settings s;
  // Still the undersized file, so the real model stays missing and the manifest has to serve.
  s.model_path = [d = base] { return d / "engine" / "model.gguf"; };
  s.chat_template = [d = base]() -> std::optional<fsys::path> { return d / "engine" / "chat_template.jinja"; };
  s.sidecar = [] { return fsys::path(LUMARIS_STANDIN); };
  s.standin_manifest = [d = base]() -> std::optional<fsys::path> { return d / "res" / "standin-manifest.json"; };
  tvrn_llm::configure(s);
  fsys::create_directories(base / "res");
  commands::testing::put(base / "res" / "standin-manifest.json",
                         R"({"model":"standin","standin":true,"stands_in_for":"tvrn4b","served_by":"lumaris"})");
  EXPECT_EQ(call("tvrn4b_engine_status").json, R"({"state":"model_missing","model_present":true,"url":null})");
  EXPECT_EQ(call("tvrn4b_retry_engine").json, "\"ready\"");
  EXPECT_EQ(call("tvrn4b_model_complete").json, "false");
}

TEST(MordaneLookup, OnlyNextToTheAppInNameOrder) {
  std::string t = (fsys::temp_directory_path() / "quorvane-lookup.XXXXXX").string();
  fsys::path dir = ::mkdtemp(t.data());
#if defined(__aarch64__)
  const std::string arch = "aarch64";
#else
  const std::string arch = "x86_64";
#endif
  EXPECT_FALSE(::storage::sidecars::find_mordane_in(dir));
  // This name has the highest priority, so the folder shows that a non-file is passed over and the
  // search goes on to the next name.
  fsys::create_directory(dir / ("mordane-" + arch + "-unknown-linux-gnu"));  // a folder is no executable
  commands::testing::put(dir / "mordane", "#!/bin/sh\n");
  // Candidates are added from the plainest name to the fullest, and each new one must win over
  // those already there: mordane, then mordane-<arch>, then the full target name.
  EXPECT_EQ(::storage::sidecars::find_mordane_in(dir), dir / "mordane");
  commands::testing::put(dir / ("mordane-" + arch), "#!/bin/sh\n");
  EXPECT_EQ(::storage::sidecars::find_mordane_in(dir), dir / ("mordane-" + arch));
  // The folder has to go before a file can take the same name.
  fsys::remove(dir / ("mordane-" + arch + "-unknown-linux-gnu"));
  commands::testing::put(dir / ("mordane-" + arch + "-unknown-linux-gnu"), "#!/bin/sh\n");
  EXPECT_EQ(::storage::sidecars::find_mordane_in(dir), dir / ("mordane-" + arch + "-unknown-linux-gnu"));

  // The test override names the executable; a missing one is none, never a search elsewhere.
  ::setenv("QUORVANE_MORDANE_CLI", (dir / "mordane").c_str(), 1);
  EXPECT_EQ(::storage::sidecars::find_mordane(), dir / "mordane");
  ::setenv("QUORVANE_MORDANE_CLI", (dir / "gone").c_str(), 1);
  // The folder still holds three usable executables, yet an override to a missing path finds none
  // of them.
  EXPECT_FALSE(::storage::sidecars::find_mordane());
  // Without it, only the test executable's own folder counts (no mordane there), not PATH.
  ::unsetenv("QUORVANE_MORDANE_CLI");
  const char* old_path = std::getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir.c_str(), 1);
  // PATH now names a folder that does hold a mordane, so an empty result shows that PATH is not
  // searched.
  EXPECT_FALSE(::storage::sidecars::find_mordane());
  ::setenv("PATH", saved.c_str(), 1);
  fsys::remove_all(dir);
}

TEST(MordaneLookup, NoDaemonReadyMeansNoPairs) {
  // Without a ready daemon a lease is still returned, only with nothing in it.
  auto lease = ::daemon_supervisor::get_daemon_fd_env_vars();
  EXPECT_TRUE(lease.env().empty());
  EXPECT_TRUE(lease.fds().empty());
}

TEST_F(EngineCommands, ModelCompleteOnlyForTheCurrentBuild) {
  // An older accepted build is present but not complete.
  fsys::resize_file(base / "engine" / "model.gguf", tvrn_llm::kModelMinBytes);
  // The smallest accepted size is enough for model_present; the engine has not been started, so
  // the state is idle.
  EXPECT_EQ(call("tvrn4b_engine_status").json, R"({"state":"idle","model_present":true,"url":null})");
  EXPECT_EQ(call("tvrn4b_model_complete").json, "false");
  // Completeness needs the current build's size, and it is read anew on each call, with no restart
  // or new configuration between the two answers.
  fsys::resize_file(base / "engine" / "model.gguf", tvrn_llm::kModelCurrentBytes);
  EXPECT_EQ(call("tvrn4b_model_complete").json, "true");
  EXPECT_EQ(bridge_call("tvrn4b_model_complete", "{}"), (std::pair<int, std::string>{200, "true"}));
}

}  // namespace
