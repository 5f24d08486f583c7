// Test support: a temporary library with a loopback model server, download settings made quick
// for it (no speed floor, short retries), and the progress events the app emits while it works.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "commands/base/file_digest.h"
#include "commands/models/model_download.h"
#include "testing/commands/test_library.h"
#include "testing/commands/test_model_server.h"
#include "json/reader.h"

namespace commands::testing {

// The SHA-256 of the bytes, as the downloads check files.
inline std::string digest_of(const std::string& bytes) {
  const auto p = std::filesystem::temp_directory_path() / ("model-digest-" + std::to_string(::getpid()));
  put(p, bytes);
  auto d = file_digest::sha256_of(p, "", "");
  std::filesystem::remove(p);
  return *d;
}

class ModelLibrary : public Library {
 protected:
  ModelServer server;
  std::mutex events_mu;
  std::vector<json::Value> events;        // payloads, in order
  std::vector<std::string> event_names;   // the event each came as

  void SetUp() override {
    Library::SetUp();
    ::setenv("TOVRIN_SOURCE_PROBE", "0", 1);
  }
  void TearDown() override {
    stop_app();
    model_download::set_settings_for_testing(std::nullopt);
    ::unsetenv("TOVRIN_SOURCE_PROBE");
    Library::TearDown();
  }
  // Background downloads end against the test server before the settings go back.
  void stop_app() {
    bridge.reset();
    app.reset();
    pool.shutdown();
  }
  // The defaults with no speed floor and quick retries, for a loopback server.
  static model_download::Settings quick_settings() {
    model_download::Settings s = model_download::defaults();
    s.speed_floor = 0;
    s.retry_delay = std::chrono::milliseconds(10);
    s.connect_timeout = std::chrono::milliseconds(2000);
    return s;
  }
  void listen(std::initializer_list<const char*> names) {
    for (const char* name : names)
      the_app().handle().listen(name, [this](const shell::Event& e) {
        std::lock_guard lock(events_mu);
        events.push_back(*json::parse(e.payload));
        event_names.push_back(e.name);
      });
  }
};

}  // namespace commands::testing
