// Test rig of live-note recording: a temporary home with its meetings root, a real shell app
// running the real command table with the live-note state, the source cache and the recorder
// daemon's state (in-memory USB bus) registered, a file-backed audio host playing speech made
// with flite, the app handle installed as the process's, and every live-note event seen.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/test_files.h"
#include "ipc/command_table.h"
#include "json/reader.h"
#include "k7/daemon.h"
#include "k7/usb_transport.h"
#include "k7sim/recorder.h"
#include "livenote/capture.h"
#include "livenote/session.h"
#include "livenote/sources.h"
#include "platform/audio_input.h"
#include "platform/usb.h"
#include "proc/proc.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/current_app.h"
#include "testing/shell/test_app.h"
#include "storage/user_config.h"

namespace livenote::testing {

namespace fsys = std::filesystem;
namespace ai = platform::audio_input;
using namespace std::chrono_literals;

using fs::testing::slurp;

// The samples of a 16-bit WAV file with a 44-byte header.
inline std::vector<std::int16_t> samples_of(const fsys::path& wav) {
  const std::string b = slurp(wav);
  std::vector<std::int16_t> out;
  // Without this check a file under 44 bytes would make the unsigned subtraction below wrap to a
  // huge size.
  if (b.size() < 44) return out;
  // An odd byte at the end is dropped: 49 bytes leave 5 after the header, which gives 2 samples
  // and copies 4 bytes.
  out.resize((b.size() - 44) / 2);
  // A file still being recorded may hold its header alone: nothing to copy (and no buffer to copy to).
  if (!out.empty()) std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

// Speech from flite, one file per voice, made once per test program (16 kHz mono 16-bit).
inline fsys::path speech(const std::string& voice) {
  static std::mutex mu;
  // Held through both child processes, so a second caller waits for the finished file instead of
  // reading a half-written one. The process id in the directory name keeps test programs running
  // side by side apart.
  std::lock_guard l(mu);
  const fsys::path dir = fsys::temp_directory_path() / ("quorvane-livenote-speech-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  const fsys::path out = dir / (voice + ".wav");
  // Only the converted file counts as done. A raw file without its conversion is made again.
  if (!fsys::exists(out)) {
    const fsys::path raw = dir / (voice + "-raw.wav");
    auto r = proc::run("flite", {"-voice", voice, "-t",
                                 "The quarterly numbers look better than we feared. Let us move the launch to May and "
                                 "ask the design team for the final screens by Friday.",
                                 "-o", raw.string()},
                       {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r && r->exit_code == 0);
    auto s = proc::run("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", out.string()},
                       {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(s && s->exit_code == 0);
  }
  return out;
}

using shell::SeenEvent;

// SetUp prepares the environment before it creates the app, then registers the states and
// listeners. Tests add microphones with use_host and recorders with plug_recorder, drive commands
// through call, ok or error_of, and read back what the callbacks stored under mu.
class LiveRig : public ::testing::Test {
 public:
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "quorvane-live.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a mutable buffer rather than a
    // temporary string.
    base = ::mkdtemp(t.data());
    home = base / "home";
    root = home / "meetings";
    fsys::create_directories(root);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
    ::setenv("FFMPEG_PATH", "ffmpeg", 1);
    ::unsetenv("QUORVANE_LIVENOTE_AUDIO_DEVICE");
    ::storage::user_config::reset_cache_for_testing();
    auto created = shell::App::create([&] {
      shell::AppOptions o;
      o.commands = ipc::command_table();
      o.async_pool = &pool;
      return o;
    }());
    ASSERT_TRUE(created.has_value());
    app = std::move(*created);
    // Ids the session state hands on are only noted here for queue() to return; no processing
    // starts from this callback.
    state = std::make_shared<session::LiveNoteState>(
        [this](std::string_view id) {
          std::lock_guard l(mu);
          queued.emplace_back(id);
        },
        stop_timeout);
    handle().manage(state);
    handle().manage(std::make_shared<sources::SyscapSourceCache>());
    // No BLE manager is given, and ids the daemon would enqueue are dropped, so queue() shows
    // live-note ids alone.
    k7::daemon::register_managed_state(handle(), k7::daemon::K7DaemonLinks{&bus, nullptr, &clock, [](std::string_view) {}});
    shell::replace_current_app_for_testing(handle());
    for (const char* name : {"livenote:level", "livenote:capture-interrupted", "livenote:capture-resumed", "livenote:recovery-found"})
      handle().listen(name, [this](const shell::Event& e) {
        std::lock_guard l(mu);
        events.push_back({e.name, *json::parse(e.payload)});
      });
  }
  void TearDown() override {
    // Sessions end first, while the app, audio host and pool they were set up with still exist.
    if (state) state->shutdown();
    capture::join_abandoned_threads();
    // The clients in these sessions were opened on this fixture's bus, so they are released before
    // it is destroyed.
    if (auto usb = handle().state<k7::daemon::K7UsbState>()) {
      std::lock_guard l(usb->mutex);
      usb->sessions.clear();
    }
    shell::replace_current_app_for_testing(std::nullopt);
    // Capture was given a bare pointer to the host, so it is cleared before the fixture destroys
    // the host.
    capture::set_audio_host_for_testing(nullptr);
    state.reset();
    app.reset();
    pool.shutdown();
    for (const char* v : {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "FFMPEG_PATH"}) ::unsetenv(v);
    ::storage::user_config::reset_cache_for_testing();
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fsys::remove_all(base, ec);
  }

  const shell::AppHandle& handle() const { return app->handle(); }

  // A microphone host: `specs` in order, the first the default unless told otherwise.
  void use_host(std::vector<ai::file::DeviceSpec> specs, std::optional<std::size_t> default_index = 0) {
    host = std::make_unique<ai::file::Host>(std::move(specs), default_index);
    capture::set_audio_host_for_testing(host.get());
  }
  static ai::file::DeviceSpec mic(std::string name, const std::string& voice = "slt", double speed = 4.0) {
    ai::file::DeviceSpec d;
    d.name = std::move(name);
    // The first use of a voice runs flite and sox and can be slow; later uses take the file
    // already made.
    d.wav = speech(voice);
    d.speed = speed;
    return d;
  }

  shell::Reply call(const std::string& name, const std::string& payload = "{}") {
    return shell::invoke(handle(), name, payload);
  }
  json::Value ok(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    // This does not stop the test: a failed call still returns its parsed error, and an unparsable
    // reply returns a default value.
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    auto v = json::parse(r.json);
    return v ? *v : json::Value();
  }
  std::string error_of(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    auto v = json::parse(r.json);
    // An error sent as a JSON string comes back without its quotes; one of another shape comes
    // back as raw JSON text.
    return v && v->is_string() ? v->as_string() : r.json;
  }
  // The id is pasted in unescaped, so it must hold no quotes or backslashes: abc gives
  // {"meetingId":"abc"}.
  static std::string id_arg(const std::string& id) { return R"({"meetingId":")" + id + R"("})"; }

  std::vector<SeenEvent> seen(std::string_view name) { return shell::seen_named(mu, events, name); }
  bool wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The time is tested before the events, so a limit of zero returns false even if enough events
    // are already there. The lock is not held during the sleep, which lets listeners record.
    while (std::chrono::steady_clock::now() < end) {
      if (seen(name).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> queue() {
    std::lock_guard l(mu);
    return queued;
  }
  std::vector<fsys::path> segments_of(const std::string& id) {
    // The callback gets null for an unknown id, which gives an empty list. The paths are returned
    // as a copy, so the caller keeps no reference into the session.
    return state->with_session(id, [](session::Session* s) { return s ? s->segments : std::vector<fsys::path>{}; });
  }

  // Plugs a simulated recorder in and registers its USB session as the daemon's supervisor does.
  std::shared_ptr<k7sim::Recorder> plug_recorder(const std::string& serial, const std::string& model = "Tovrin K7") {
    auto rec = std::make_shared<k7sim::Recorder>();
    rec->set_serial(serial);
    auto dev = k7sim::UsbLink::plug(bus, clock, rec, k7sim::usb_identity(serial));
    // The transport is opened as a K7 whatever `model` says; that argument only sets the registry
    // entry.
    auto t = k7::usb_transport::UsbTransport::open_device_info(bus, dev->info(), k7::device::TovrinModel::K7, clock);
    EXPECT_TRUE(t);
    auto slot = std::make_shared<k7::daemon::UsbClientSlot>();
    slot->client = std::make_unique<k7::client::K7Client<k7::usb_transport::UsbTransport>>(std::move(*t));
    {
      // The session is stored before the registry entry, so a device seen in the registry already
      // has its client. The two locks are taken in turn, never together.
      auto usb = handle().state<k7::daemon::K7UsbState>();
      std::lock_guard l(usb->mutex);
      usb->sessions[serial] = k7::daemon::UsbSession{slot};
    }
    auto entry = k7::contract::DeviceEntry::make(serial, model);
    entry.transport_kind = "usb";
    {
      auto reg = handle().state<k7::daemon::K7DaemonState>();
      std::lock_guard l(reg->mutex);
      reg->devices[serial] = std::move(entry);
    }
    plugged.push_back(dev);
    return rec;
  }

  fsys::path base, home, root;
  std::chrono::milliseconds stop_timeout = session::LiveNoteState::kStopTimeout;  // set before SetUp
  // Declared before app, which holds its address, so it is destroyed after it.
  runtime::WorkerPool pool{4, "test-async"};
  std::unique_ptr<shell::App> app;
  std::shared_ptr<session::LiveNoteState> state;
  std::unique_ptr<ai::file::Host> host;
  platform::usb::memory::Bus bus;
  // Real time, so waits and timeouts in these tests take as long as they say.
  runtime::Clock& clock = runtime::real_clock();
  std::vector<std::shared_ptr<platform::usb::memory::Device>> plugged;
  // Guards events and queued, which callbacks may fill from other threads.
  std::mutex mu;
  std::vector<SeenEvent> events;
  std::vector<std::string> queued;
};

}  // namespace livenote::testing
