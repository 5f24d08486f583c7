/*
 * Checks the in-memory host from stream creation to close, then its injected failures, and finally
 * the ALSA host on a machine without sound hardware. The memory tests drive everything through the
 * public interface and compare the host's counters with what the callbacks saw. The ALSA test
 * depends on the machine and skips itself where a default device could exist.
 */
#include "platform/audio_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace platform::audio_input {
namespace {

using namespace std::chrono_literals;

// Starts from a default Behaviour each time, so a setting made in an earlier step does not carry
// over into the next one.
memory::Behaviour with(auto set) {
  memory::Behaviour b;
  set(b);
  return b;
}

TEST(AudioInputMemory, StreamsDeliverSilenceUntilClosed) {
  memory::Host host(with([](auto& b) { b.config = {2, 16000, SampleFormat::F32}; }));
  auto device = host.default_input_device();
  ASSERT_NE(device, nullptr);
  auto config = device->default_input_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (StreamConfig{2, 16000, SampleFormat::F32}));

  std::atomic<std::size_t> bytes{0}, calls{0};
  // The callback runs on the stream's thread and refers to local variables, hence the atomics, and
  // hence the stream being declared after them so that it is destroyed first.
  auto stream = device->build_input_stream(
      *config,
      [&](std::span<const std::byte> s) {
        for (std::byte b : s) EXPECT_EQ(b, std::byte{0});
        bytes = s.size();
        ++calls;
      },
      nullptr);
  ASSERT_TRUE(stream);
  EXPECT_EQ(host.open_streams(), 1u);
  EXPECT_EQ(calls.load(), 0u);  // nothing before start
  ASSERT_TRUE((*stream)->start());
  while (calls.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(bytes.load(), 160u * 2 * 4);  // 10 ms of two f32 channels at 16 kHz
  stream->reset();
  // Read once the stream is destroyed. A thread still delivering 10 ms buffers would raise the
  // count about three times during the sleep below.
  const std::size_t after_close = calls.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), after_close);
  EXPECT_EQ(host.open_streams(), 0u);
  const memory::Counts c = host.counts();
  EXPECT_EQ(c.streams_built, 1u);
  EXPECT_EQ(c.streams_started, 1u);
  EXPECT_EQ(c.streams_closed, 1u);
}

TEST(AudioInputMemory, FailuresAreReportedWhereTheyHappen) {
  memory::Host host(with([](auto& b) { b.has_input_device = false; }));
  EXPECT_EQ(host.default_input_device(), nullptr);

  host.set_behaviour(with([](auto& b) { b.config_error = "no config"; }));
  auto device = host.default_input_device();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->default_input_config().error(), "no config");

  // The device obtained earlier is used again, so this also checks that a new behaviour reaches
  // devices already handed out.
  host.set_behaviour(with([](auto& b) { b.build_error = "device busy"; }));
  EXPECT_EQ(device->build_input_stream({}, nullptr, nullptr).error(), "device busy");

  host.set_behaviour(with([](auto& b) { b.start_error = "cannot start"; }));
  auto stream = device->build_input_stream({}, nullptr, nullptr);
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->start().error(), "cannot start");
  stream->reset();
  EXPECT_EQ(host.open_streams(), 0u);
}

// This machine's sound system: without a sound card or an ALSA configuration that routes the
// default device elsewhere, there is no default input device, and the host says so.
TEST(AudioInputAlsa, NoDefaultInputDeviceWithoutASoundCard) {
  namespace fs = std::filesystem;
  // The error_code overloads keep an unreadable path from throwing; such a path counts as absent.
  std::error_code ec;
  const bool has_card = fs::exists("/dev/snd", ec);
  const char* home = std::getenv("HOME");
  const bool routed = fs::exists("/etc/asound.conf", ec) || (home && fs::exists(fs::path(home) / ".asoundrc", ec)) ||
                      (fs::exists("/usr/share/alsa/alsa.conf.d", ec) && !fs::is_empty("/usr/share/alsa/alsa.conf.d", ec));
  if (has_card || routed) GTEST_SKIP() << "this machine has a sound card or a routed default device";
  EXPECT_EQ(default_host().default_input_device(), nullptr);
  EXPECT_EQ(default_host().default_input_device(), nullptr);  // asking again changes nothing
}

}  // namespace
}  // namespace platform::audio_input
