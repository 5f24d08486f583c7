// Test support: a temporary home with its meeting library and configuration folder, and the
// app with the whole command table, driven by name with JSON arguments as the front end does.
#pragma once

#include <gtest/gtest.h>
#include <curl/curl.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "commands/library/import.h"
#include "fs/test_files.h"
#include "ipc/command_table.h"
#include "json/reader.h"
#include "pipeline/pipeline_queue.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/dispatch.h"
#include "testing/shell/test_app.h"
#include "storage/user_config.h"

namespace commands::testing {

namespace fsys = std::filesystem;

using fs::testing::put;
using fs::testing::slurp;

// The error text of a result, or "succeeded" (never reads the error of a success).
template <class T>
std::string error_text(const std::expected<T, std::string>& r) {
  return r ? std::string("succeeded") : r.error();
}

class Library : public ::testing::Test {
 protected:
  fsys::path base, home, root;
  runtime::WorkerPool pool{2, "test-async"};
  std::unique_ptr<shell::App> app;

  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "quorvane-lib.XXXXXX").string();
    base = ::mkdtemp(t.data());
    home = base / "home";
    root = home / "Tovrin" / "meetings";
    fsys::create_directories(root);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
    storage::user_config::reset_cache_for_testing();
    // The process-wide queue starts a meeting's run through the library's starter, as the
    // launch registers it.
    pipeline_queue::global().set_starter(commands::import::spawn_meeting_pipeline);
  }
  void TearDown() override {
    bridge.reset();
    app.reset();
    pool.shutdown();
    for (const char* v : {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME"}) ::unsetenv(v);
    storage::user_config::reset_cache_for_testing();
    std::error_code ec;
    fsys::remove_all(base, ec);
  }
  shell::App& the_app() {
    if (!app) {
      auto created = shell::App::create([&] {
        shell::AppOptions o;
        o.commands = ipc::command_table();
        o.async_pool = &pool;
        return o;
      }());
      EXPECT_TRUE(created.has_value());
      app = std::move(*created);
    }
    return *app;
  }
  shell::Reply call(const std::string& name, const std::string& payload = "{}") {
    return shell::invoke(the_app().handle(), name, payload);
  }
  // The call as the front end makes it: POST /invoke/<name> on the loopback bridge with the
  // bearer token. The HTTP status and the reply body.
  std::pair<int, std::string> bridge_call(const std::string& name, const std::string& payload) {
    if (!bridge) {
      auto b = shell::bridge::Bridge::start(the_app().handle(), {.config_dir = base / "bridge"});
      EXPECT_TRUE(b.has_value());
      bridge = std::move(*b);
    }
    std::string body;
    long status = 0;
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + bridge->token()).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string url = "http://127.0.0.1:" + std::to_string(bridge->port()) + "/invoke/" + name;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return {static_cast<int>(status), body};
  }
  std::unique_ptr<shell::bridge::Bridge> bridge;

  // The error text of a failed call.
  std::string error_of(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    auto v = json::parse(r.json);
    return v && v->is_string() ? v->as_string() : r.json;
  }
};

}  // namespace commands::testing
