/*
 * Checks that a 64-bit count above the signed range is written digit for digit, and that the
 * suffix is appended without replacing an existing extension.
 */
#include "commands/vessik/srcoftruth.h"

#include <gtest/gtest.h>

namespace {

TEST(Srcoftruth, EventsChangedPayloadAndPartName) {
  EXPECT_EQ(commands::srcoftruth::serialize_events_changed({"abc", 18446744073709551615u}),
            R"({"head":"abc","count":18446744073709551615})");
  EXPECT_EQ(commands::srcoftruth::with_extension_suffix("/tmp/obj/x.bin", ".part"), "/tmp/obj/x.bin.part");
  EXPECT_EQ(commands::srcoftruth::with_extension_suffix("noext", ".part"), "noext.part");
}

}  // namespace
