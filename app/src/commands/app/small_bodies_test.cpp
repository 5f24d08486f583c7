// The commands whose bodies are one call into their service: the calendar switch saved in
// user.json, the USB smoke test with no recorder on the bus, and the on-device model's
// completeness by the exact size of its file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "storage/user_config.h"
#include "tvrn_llm/tvrn_llm.h"

namespace {

namespace fsys = std::filesystem;

class SmallBodies : public commands::testing::Library {};

TEST_F(SmallBodies, CalendarSwitchIsSaved) {
  for (bool on : {true, false}) {
    auto r = call("set_calendar_enabled", on ? R"({"enabled":true})" : R"({"enabled":false})");
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, "null");
    storage::user_config::reset_cache_for_testing();
    EXPECT_EQ(storage::user_config::load().calendar_enabled, on);
  }
  EXPECT_FALSE(call("set_calendar_enabled", R"({"enabled":"yes"})").ok);
}

TEST_F(SmallBodies, UsbSmokeWithoutARecorderRepliesNotOk) {
  auto r = call("k7_usb_smoke");
  ASSERT_TRUE(r.ok) << r.json;  // every failure is reported inside the reply
  auto v = json::parse(r.json);
  ASSERT_TRUE(v && v->is_object()) << r.json;
  EXPECT_FALSE(v->find("ok")->as_bool()) << r.json;
  EXPECT_FALSE(v->find("error")->as_string().empty()) << r.json;
}

TEST_F(SmallBodies, ModelCompleteOnlyAtTheCurrentSize) {
  EXPECT_EQ(call("tvrn4b_model_complete").json, "false");
  const fsys::path model = tvrn_llm::model_path();
  fsys::create_directories(model.parent_path());
  const int fd = ::open(model.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 2'708'803'904), 0);  // sparse: only the size counts
  ::close(fd);
  EXPECT_EQ(call("tvrn4b_model_complete").json, "true");
  ASSERT_EQ(::truncate(model.c_str(), 1000), 0);
  EXPECT_EQ(call("tvrn4b_model_complete").json, "false");
}

}  // namespace
