/*
 * Checks the hardware verdicts and reason texts against a fake platform object, so that in the
 * fixture's tests the results follow from table values and not from the machine running them. The
 * fixture clears both override variables before and after each test, because the environment is
 * shared by the whole process. The last test instead builds a small root folder of system files,
 * checks how LinuxSystem answers the Mac names from it, and then runs the gate and the description
 * on top.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "commands/app/hardware.h"
#include "commands/app/hardware_internal.h"
#include "platform/system.h"

namespace {

using commands::hardware::GateState;
namespace hw = commands::hardware;

// Answers like the Mac tools would, from a table; counts calls so tests can see nothing ran.
struct FakeMac : platform::system::System {
  // Each value is an expected, so a test can plant a failure with its own text; a name not in the
  // table fails as well.
  std::map<std::string, std::expected<std::string, std::string>> sysctls;
  std::expected<std::string, std::string> version = std::string("26.1");
  int calls = 0;
  std::expected<std::string, std::string> sysctl(std::string_view name) override {
    ++calls;
    auto it = sysctls.find(std::string(name));
    if (it == sysctls.end()) return std::unexpected(std::string("exit Some(1): sysctl: unknown oid"));
    return it->second;
  }
  std::expected<std::string, std::string> product_version() override {
    ++calls;
    return version;
  }
  std::optional<platform::system::DiskSpace> disk_space(const std::filesystem::path&) override {
    return platform::system::DiskSpace{100, 1000};
  }
};

class Hardware : public ::testing::Test {
 protected:
  FakeMac mac;
  // Declared after mac so that it is destroyed first and the fake outlives its time as the current
  // system.
  std::optional<platform::system::ScopedSystem> scope;
  void SetUp() override {
    ::unsetenv("QUORVANE_GATE_OVERRIDE");
    ::unsetenv("QUORVANE_HW_OVERRIDE");
    // The starting table passes every check: 17179869184 bytes is exactly 16 GiB, the least memory
    // accepted. Tests then spoil one value at a time.
    mac.sysctls = {{"hw.optional.arm64", std::string("1")},
                   {"machdep.cpu.brand_string", std::string("Apple M1")},
                   {"hw.memsize", std::string("17179869184")}};
    scope.emplace(mac);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_GATE_OVERRIDE");
    ::unsetenv("QUORVANE_HW_OVERRIDE");
  }
};

TEST_F(Hardware, GateOverrideAndDetection) {
  ::setenv("QUORVANE_GATE_OVERRIDE", "  unsupported_mac_os\t", 1);
  EXPECT_EQ(hw::detect_gate(), GateState::unsupported_mac_os);
  // No call to the fake shows that the override, once trimmed, was enough by itself.
  EXPECT_EQ(mac.calls, 0);
  ::setenv("QUORVANE_GATE_OVERRIDE", "OK", 1);
  EXPECT_EQ(hw::detect_gate(), GateState::ok);
  // "OK" is not the entry "ok", so detection runs live. The verdict would be ok either way; only
  // the call count tells the two apart.
  EXPECT_GT(mac.calls, 0);
  ::unsetenv("QUORVANE_GATE_OVERRIDE");
  mac.version = "15.6";
  EXPECT_EQ(hw::detect_gate(), GateState::unsupported_mac_os);
  mac.sysctls["hw.optional.arm64"] = std::string("0");
  // The version is still 15.6 here, so this also fixes the order: the processor is judged before
  // the system version.
  EXPECT_EQ(hw::detect_gate(), GateState::wrong_architecture);
  mac.sysctls.erase("hw.optional.arm64");
  EXPECT_EQ(hw::detect_gate(), GateState::unrecognized);
  mac.sysctls["hw.optional.arm64"] = std::string("1");
  mac.version = "x.1";
  EXPECT_EQ(hw::detect_gate(), GateState::unrecognized);
  EXPECT_EQ(json::to_text(GateState::unsupported_mac_os), "\"unsupported_mac_os\"");
}

TEST_F(Hardware, SpecsReasons) {
  // One machine and the outcome it must give. An empty reason means the minimum is met, and the
  // loop derives the expected verdict from that.
  struct Case {
    std::string chip, memsize, version;
    std::uint32_t memory_gb;
    std::optional<std::string> reason;
  } cases[] = {
      {"Apple M1", "8589934592", "26.0", 8, "8 GB \u2014 needs 16 GB+"},
      {"Apple M1", "17179869184", "26.0", 16, std::nullopt},
      {"Apple M3 Max", "17179869184", "15.6", 16, "macOS 15.6 \u2014 needs 26.0+"},
      {"Intel(R) Core(TM) i7", "68719476736", "26.0", 64, "Intel(R) Core(TM) i7 \u2014 needs Apple Silicon"},
      {"AppleM1", "17179869184", "26.0", 16, "AppleM1 \u2014 needs Apple Silicon"},
      {"Apple M1", "16642998272", "26.0", 16, std::nullopt},  // 15.5 GiB rounds up
  };
  for (const auto& c : cases) {
    mac.sysctls["machdep.cpu.brand_string"] = c.chip;
    mac.sysctls["hw.memsize"] = c.memsize;
    mac.version = c.version;
    auto s = hw::detect_hardware_specs();
    EXPECT_EQ(s.memory_gb, c.memory_gb) << c.chip;
    EXPECT_EQ(s.min_spec_reason, c.reason) << c.chip;
    EXPECT_EQ(s.meets_min_spec, !c.reason);
    EXPECT_EQ(s.free_disk_bytes, 100u);
    EXPECT_EQ(s.total_disk_bytes, 1000u);
  }
}

TEST_F(Hardware, DetectionFailuresAndOverride) {
  mac.sysctls["hw.memsize"] = std::unexpected(std::string("exit Some(1): no such oid"));
  auto s = hw::detect_hardware_specs();
  EXPECT_EQ(s.chip, "Unknown");
  EXPECT_FALSE(s.meets_min_spec);
  EXPECT_EQ(*s.min_spec_reason, "Hardware detection failed: sysctl hw.memsize: exit Some(1): no such oid");
  mac.sysctls["hw.memsize"] = std::string("12x");
  EXPECT_EQ(*hw::detect_hardware_specs().min_spec_reason, "Hardware detection failed: hw.memsize parse: invalid digit found in string");

  ::setenv("QUORVANE_HW_OVERRIDE", R"({"chip":"Apple M4","memory_gb":32,"macos_version":"26.2","meets_min_spec":true})", 1);
  // The override text leaves out the disk fields, so they default to 0. The fake would have
  // reported 1000, which shows that live readings are not mixed in.
  auto o = hw::detect_hardware_specs();
  EXPECT_EQ(o.chip, "Apple M4");
  EXPECT_EQ(o.total_disk_bytes, 0u);
  // The size must parse again, or the fall-through below would end in the failure record with the
  // chip "Unknown".
  mac.sysctls["hw.memsize"] = std::string("17179869184");
  ::setenv("QUORVANE_HW_OVERRIDE", "{bad", 1);
  testing::internal::CaptureStderr();
  auto d = hw::detect_hardware_specs();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[hardware] QUORVANE_HW_OVERRIDE parse failed: key must be a string at line 1 column 2; falling through to live detection\n");
  EXPECT_EQ(d.chip, "Apple M1");
}

TEST(MacosMajor, Forms) {
  EXPECT_EQ(hw::macos_major("26.1"), 26u);
  EXPECT_EQ(hw::macos_major("+15"), 15u);
  // 4294967296 is 2 to the 32nd, one more than the return type can hold.
  EXPECT_EQ(hw::macos_major("4294967296.0"), std::nullopt);
  EXPECT_EQ(hw::macos_major(""), std::nullopt);
  EXPECT_EQ(hw::macos_major("-1.0"), std::nullopt);
}

TEST(LinuxSystem, ReadsProcAndOsReleaseFixtures) {
  // mkdtemp writes the final name over the six X's in place, which is why the template is kept in
  // a mutable string.
  std::string t = (std::filesystem::temp_directory_path() / "sys_test.XXXXXX").string();
  std::filesystem::path root = ::mkdtemp(t.data());
  std::filesystem::create_directories(root / "proc");
  std::filesystem::create_directories(root / "etc");
  std::ofstream(root / "proc/cpuinfo") << "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n";
  std::ofstream(root / "proc/meminfo") << "MemTotal:       16384000 kB\nMemFree: 1 kB\n";
  std::ofstream(root / "etc/os-release") << "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
  platform::system::LinuxSystem x86(root, "x86_64");
  EXPECT_EQ(*x86.sysctl("machdep.cpu.brand_string"), "Intel(R) Xeon(R) CPU @ 2.20GHz");
  // The kB figure is scaled by 1024: 16384000 * 1024 = 16777216000.
  EXPECT_EQ(*x86.sysctl("hw.memsize"), "16777216000");
  EXPECT_EQ(*x86.sysctl("hw.optional.arm64"), "0");
  EXPECT_EQ(*x86.product_version(), "12");
  EXPECT_FALSE(x86.sysctl("kern.nothing"));
  EXPECT_FALSE(x86.sysctl("hw.model"));  // no firmware product name
  std::filesystem::create_directories(root / "sys/class/dmi/id");
  std::ofstream(root / "sys/class/dmi/id/product_name") << "ThinkPad X1 Carbon\n";
  EXPECT_EQ(*x86.sysctl("hw.model"), "ThinkPad X1 Carbon");
  platform::system::LinuxSystem arm(root, "aarch64");
  EXPECT_EQ(*arm.sysctl("hw.optional.arm64"), "1");
  // This machine, honestly: not Apple Silicon, so the gate says so and the specs give the reason.
  {
    platform::system::ScopedSystem scope(x86);
    ::unsetenv("QUORVANE_GATE_OVERRIDE");
    EXPECT_EQ(hw::detect_gate(), GateState::wrong_architecture);
    auto s = hw::detect_hardware_specs();
    // Version 12 misses the minimum too, but the chip is tested first and only one reason is kept.
    // The memory, 15.625 GiB, rounds to 16 and would have passed.
    EXPECT_EQ(*s.min_spec_reason, "Intel(R) Xeon(R) CPU @ 2.20GHz \u2014 needs Apple Silicon");
  }
  auto disk = x86.disk_space(root);
  ASSERT_TRUE(disk);
  // Unlike the other facts, this is asked of the real volume under the temporary folder, so no
  // exact figure can be expected.
  EXPECT_GT(disk->total_bytes, 0u);
  std::filesystem::remove_all(root);
}

}  // namespace
