// The Q9 source store over the simulated Q9 and its loopback Wi-Fi endpoint, through the
// dispatcher: the storage smoke test in each source, and the offline journal replayed at connect.
#include "commands/vessik/vessik_push.h"

#include <gtest/gtest.h>

#include "testing/commands/test_q9.h"
#include "log/log.h"
#include "platform/wifi.h"
#include "storage/q9_source.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
namespace q9 = storage::q9_source;
using commands::testing::put;
using commands::testing::slurp;

constexpr const char* kSmokeName = "meetings/_q9src_smoke_/meta.md";

class VessikSource : public commands::testing::Q9Library {
 protected:
  void SetUp() override {
    Q9Library::SetUp();
    use_wifi_leg();
  }
  void TearDown() override {
    q9::override_data_source(std::nullopt);
    Q9Library::TearDown();
  }
  std::vector<fsys::path> journal() const {
    std::vector<fsys::path> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(q9::pending_dir(), ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(VessikSource, SmokeRoundTripsThroughTheDevice) {
  ASSERT_TRUE(call("vessik_connect").ok);
  q9->put_file("rec-1.opus", bytes_of("abc"));
  q9->put_file("notes/x.md", bytes_of("x"));
  auto r = call("vessik_q9_source_smoke");
  ASSERT_TRUE(r.ok) << r.json;
  auto report = json::parse(r.json);
  ASSERT_TRUE(report);
  const std::string written = slurp(q9::cache_path_for(kSmokeName));
  EXPECT_TRUE(written.starts_with("---\nmeeting_id: _q9src_smoke_\nverified_at: ")) << written;
  EXPECT_TRUE(written.ends_with("---\n\n# q9_source smoke test\n\nThis file is written + read by vessik_q9_source_smoke to prove\n"
                                "Quorvane can round-trip arbitrary data through the Vessik device.\n"));
  EXPECT_EQ(r.json, R"({"wrote_bytes":)" + std::to_string(written.size()) + R"(,"read_bytes":)" + std::to_string(written.size()) +
                        R"(,"matched":true,"list_count":3,"remote_path":"meetings/_q9src_smoke_/meta.md"})");
  // Up over Wi-Fi, listed, and read back from the device itself, not the cache just filled.
  EXPECT_EQ(q9->wifi_received(), std::vector<std::string>{kSmokeName});
  ASSERT_EQ(sent("get").size(), 1u);
  EXPECT_EQ(sent("get")[0], R"({"cmd":"get","path":"meetings/_q9src_smoke_/meta.md"})");
}

TEST_F(VessikSource, SmokeReportsAMismatchTheDeviceMade) {
  ASSERT_TRUE(call("vessik_connect").ok);
  // The device stores what it got, but hands back something else: the cache could never show it.
  q9->set_faults([] {
    q9sim::Faults f;
    f.corrupt_on_store = true;
    return f;
  }());
  auto r = call("vessik_q9_source_smoke");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("matched":false)"), std::string::npos) << r.json;
}

TEST_F(VessikSource, SmokeWithoutDeviceJournalsThenTheConnectFlushes) {
  EXPECT_EQ(error_of("vessik_q9_source_smoke"), "Vessik device not connected — pair an q9 in the Vessik view first.");
  ASSERT_EQ(journal().size(), 2u);
  EXPECT_TRUE(q9->wifi_received().empty());
  logging::CaptureSink sink;
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(q9->wifi_received(), std::vector<std::string>{kSmokeName});
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(sink.contains("vessik_connect: flushed pending writes"));
  // A second connect finds nothing to flush and says nothing of it.
  logging::CaptureSink again;
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_FALSE(again.contains("flushed pending writes"));
}

TEST_F(VessikSource, ReplayFailureNeverFailsTheConnect) {
  // Queued while offline; the device's Wi-Fi then refuses the transfer at its end.
  commands::vessik::SlotLink link(*state);
  const std::vector<std::uint8_t> a = bytes_of("A");
  ASSERT_TRUE(q9::write(link, "note-a.md", a));
  auto f = q9->faults();
  f.refuse_wifi_end = true;
  q9->set_faults(f);
  logging::CaptureSink sink;
  auto r = call("vessik_connect");
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(sink.contains("vessik_connect: drain_pending failed (will retry on next connect)"));
  EXPECT_EQ(journal().size(), 2u);
  EXPECT_EQ(wifi.network, "HomeNet");
  // The next connect, with the device well again, pushes it.
  q9->set_faults({});
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(q9->wifi_received(), std::vector<std::string>{"note-a.md"});
  EXPECT_TRUE(journal().empty());
}

TEST_F(VessikSource, OtherSources) {
  // No cache: the smoke goes to the device alone.
  q9::override_data_source(types::DataSource::device_no_cache);
  ASSERT_TRUE(call("vessik_connect").ok);
  auto r = call("vessik_q9_source_smoke");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("matched":true)"), std::string::npos);
  EXPECT_FALSE(fsys::exists(q9::cache_path_for(kSmokeName)));

  // Legacy: the smoke's name is no legacy name; the recordings view is empty however full the
  // legacy folder is.
  q9::override_data_source(types::DataSource::mac_legacy);
  EXPECT_EQ(error_of("vessik_q9_source_smoke"), std::string("cache error: legacy: bad remote prefix: ") + kSmokeName);
  put(home / "Quorvane" / "rec-1.opus", "x");
  EXPECT_EQ(call("vessik_list_recordings").json, "[]");
}

}  // namespace
