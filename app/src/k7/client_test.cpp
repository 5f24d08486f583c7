// Payload codecs of the recorder protocol (the client's exchanges are tested against the simulated
// recorder in k7sim).
#include "k7/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "log/log.h"

using namespace k7::client;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One listing entry of LISTING_ENTRY_SIZE bytes: the name sits zero-padded in bytes 4 to 30, the
// size big-endian in 31 to 34, the year big-endian in 35 and 36, then month, day, hour and minute
// as plain binary, and a 16-byte digest from byte 41. Bytes 0 to 3 stay zero.
Bytes fixed57(std::string_view name, std::uint32_t size, std::uint16_t year, std::uint8_t mo, std::uint8_t d,
              std::uint8_t h, std::uint8_t mi) {
  Bytes e(57, 0);
  // The cap keeps a long name out of the size field at byte 31. A name of exactly 27 characters
  // fills its field and leaves no terminating zero.
  std::copy(name.begin(), name.begin() + std::min<std::size_t>(27, name.size()), e.begin() + 4);
  e[31] = static_cast<std::uint8_t>(size >> 24);
  e[32] = static_cast<std::uint8_t>(size >> 16);
  e[33] = static_cast<std::uint8_t>(size >> 8);
  e[34] = static_cast<std::uint8_t>(size);
  e[35] = static_cast<std::uint8_t>(year >> 8);
  e[36] = static_cast<std::uint8_t>(year);
  e[37] = mo;
  e[38] = d;
  e[39] = h;
  e[40] = mi;
  // Multiples of 17 give 0x00, 0x11, 0x22 up to 0xFF, so a swapped nibble order would go unseen
  // but a shifted or reordered byte shows in md5_hex.
  for (int i = 0; i < 16; ++i) e[41 + i] = static_cast<std::uint8_t>(i * 17);
  return e;
}

// The variable-length entry: three zero bytes, a one-byte name length, the name, a big-endian
// size, the date bytes as the caller gives them, and 16 digest bytes. With a six-byte date,
// "A.WAV" makes 4 + 5 + 4 + 6 + 16 = 35 bytes. The name must stay under 256 bytes to fit its
// length byte.
Bytes legacy(std::string_view name, std::uint32_t size, Bytes date) {
  Bytes e{0x00, 0, 0, static_cast<std::uint8_t>(name.size())};
  e.insert(e.end(), name.begin(), name.end());
  for (int s = 24; s >= 0; s -= 8) e.push_back(static_cast<std::uint8_t>(size >> s));
  e.insert(e.end(), date.begin(), date.end());
  for (int i = 0; i < 16; ++i) e.push_back(0xA0 + i);
  return e;
}

// Puts the FF FF marker and a big-endian count before the entries, which makes the 6 bytes of
// LISTING_HEADER. The count is written as given and not checked against the entries.
Bytes marked(std::uint32_t count, std::initializer_list<Bytes> entries) {
  Bytes b{0xFF, 0xFF};
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(count >> s));
  for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
  return b;
}

// Lowers the log filter to trace so the parsers' messages reach the sink, and puts the default
// back for later tests. Each test gets its own fixture and so its own sink, but within one test
// the messages add up.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_filter("trace"); }
  void TearDown() override { logging::set_filter(logging::default_filter); }
  logging::CaptureSink sink;
};

using FileList = LogCapture;

TEST_F(FileList, MarkedForm) {
  EXPECT_TRUE(parse_file_list(Bytes{0xFF, 0xFF}).empty());
  EXPECT_TRUE(sink.contains("R_FILELIST marked payload 2 bytes shorter than 6-byte header — returning empty"));
  // A bare header with a zero count is a valid empty listing, so the entry parser has nothing to
  // complain about. The check for "fixed-57" has to come before the uneven region below, whose
  // message contains that text.
  EXPECT_TRUE(parse_file_list(Bytes{0xFF, 0xFF, 0, 0, 0, 0}).empty());
  EXPECT_FALSE(sink.contains("fixed-57"));

  auto b = marked(2, {fixed57("REC001.WAV", 5000, 2025, 3, 7, 9, 5), fixed57("REC002.OPUS", 70000, 2024, 12, 31, 23, 59)});
  // Ten stray bytes after two whole entries make a region of 2 * 57 + 10 = 124 bytes. Both entries
  // must survive and only the tail is dropped.
  b.insert(b.end(), 10, 0x55);
  auto entries = parse_file_list(b);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(sink.contains("fixed-57 entry region 124 bytes is not a multiple of 57; partial entries dropped"));
  EXPECT_EQ(entries[0].file_name, "REC001.WAV");
  EXPECT_EQ(entries[0].file_size, 5000u);
  EXPECT_EQ(entries[1].year, 2024);
  EXPECT_EQ(entries[1].minute, 59);
  EXPECT_EQ(entries[0].md5_hex, "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(entries[0].synced);
  EXPECT_FALSE(entries[0].recording);
}

TEST_F(FileList, Fixed57NamesAndPlainNumbers) {
  const std::string full(27, 'N');
  auto region = fixed57("", 1, 2025, 1, 1, 0, 0);
  // The name runs right up to the size field, so the parser must stop at 27 bytes and not look for
  // a zero.
  auto whole = fixed57(full, 2, 2025, 13, 40, 99, 99);  // never range-checked here
  region.insert(region.end(), whole.begin(), whole.end());
  auto entries = parse_fixed57_entries(region);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file_name, full);
  EXPECT_EQ(entries[0].month, 13);
  EXPECT_EQ(entries[0].hour, 99);

  EXPECT_TRUE(parse_partlist_page(Bytes{1, 2, 3}).empty());
  EXPECT_TRUE(sink.contains("R_PARTLIST payload 3 bytes is shorter than 4-byte header — returning empty page"));
  // A page has only the 4 bytes of PAGE_HEADER before its entries, without the marker used by the
  // full listing.
  Bytes page{0, 0, 0, 1};
  auto e = fixed57("P.WAV", 9, 2025, 1, 2, 3, 4);
  page.insert(page.end(), e.begin(), e.end());
  ASSERT_EQ(parse_partlist_page(page).size(), 1u);
}

TEST_F(FileList, LegacyForm) {
  // Here the date is BCD, two decimal digits per byte: 0x20 0x25 reads as 2025, unlike the binary
  // year of the 57-byte form.
  auto first = legacy("A.WAV", 77, {0x20, 0x25, 0x03, 0x07, 0x09, 0x05});
  auto entries = parse_file_list(first);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].year, 2025);
  EXPECT_EQ(entries[0].month, 3);
  EXPECT_EQ(entries[0].day, 7);
  EXPECT_EQ(entries[0].hour, 9);
  EXPECT_EQ(entries[0].minute, 5);
  EXPECT_EQ(entries[0].file_size, 77u);

  // 0xA0 and 0x5A each hold a nibble above 9. The fields built from them become 0, and the entry
  // itself is kept, so a bad date does not hide a recording.
  auto bad = legacy("B.WAV", 1, {0xA0, 0x25, 0x03, 0x07, 0x09, 0x5A});
  auto b = parse_file_list(bad);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].year, 0);
  EXPECT_EQ(b[0].minute, 0);

  // Even with no name an entry takes 4 + 4 + 6 + 16 = 30 bytes, so 29 cannot hold one.
  EXPECT_TRUE(parse_file_list(Bytes(29, 0x01)).empty());

  // The second entry announces a name longer than what is left.
  Bytes two = first;
  Bytes second = legacy("C.WAV", 1, {0x20, 0x25, 1, 1, 1, 1});
  // Byte 3 is the name length: 200 is announced where 31 bytes remain. Parsing ends there and
  // keeps what it already has.
  second[3] = 200;
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_EQ(parse_file_list(two).size(), 1u);

  // An entry whose name starts with a zero byte is skipped, the next one still read.
  Bytes skip = legacy(std::string("\0X", 2), 1, {0x20, 0x25, 1, 1, 1, 1});
  // The skipped entry still carries a correct length byte, 2, which is how the parser finds the
  // start of the next one.
  skip.insert(skip.end(), first.begin(), first.end());
  auto s = parse_file_list(skip);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].file_name, "A.WAV");
}

TEST(Clock, ReadAndWritePayloads) {
  // Seven BCD bytes are read, century first, and the eighth is ignored.
  auto t = parse_r_time_payload(Bytes{0x20, 0x25, 0x12, 0x31, 0x23, 0x59, 0x58, 0xEE});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->display(), "2025-12-31 23:59:58");
  EXPECT_EQ(parse_r_time_payload(Bytes{0x20, 0x25, 0x12, 0x3A, 0x23, 0x59, 0x58}).error().display(),
            "protocol_error: R_TIME byte 3 is not valid BCD: 0x3a");
  EXPECT_EQ(parse_r_time_payload(Bytes(6, 0x11)).error().message(), "R_TIME response too short: 6 bytes (need 7)");
  // 0x13 is valid BCD, so month 13 passes here. The calendar check belongs to device_time_epoch_s,
  // which gives nullopt for such a month.
  auto odd = parse_r_time_payload(Bytes{0x20, 0x25, 0x13, 0x01, 0, 0, 0});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->month, 13);

  auto w = build_w_time_payload({2099, 12, 31, 23, 59, 59});
  ASSERT_TRUE(w);
  EXPECT_EQ(Bytes(w->begin(), w->end()), (Bytes{0x20, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59}));
  // The device range ends at 2099, although BCD itself could carry 2100.
  EXPECT_EQ(build_w_time_payload({2100, 1, 1, 0, 0, 0}).error().message(),
            "W_TIME year out of device range 2000-2099: 2100");
  EXPECT_EQ(build_w_time_payload({2025, 1, 0, 0, 0, 0}).error().message(),
            "W_TIME field out of range: K7DeviceTime { year: 2025, month: 1, day: 0, hour: 0, minute: 0, second: 0 }");
}

TEST(Clock, NaiveEpochSeconds) {
  EXPECT_EQ(device_time_epoch_s({1970, 1, 1, 0, 0, 0}), 0);
  EXPECT_EQ(device_time_epoch_s({2025, 2, 30, 0, 0, 0}), std::nullopt);
  // Noon on day 19782 after the epoch: 19782 * 86400 + 43200 = 1709208000.
  EXPECT_EQ(device_time_epoch_s({2024, 2, 29, 12, 0, 0}), 1709208000);
  EXPECT_EQ(device_time_epoch_s({2025, 1, 1, 24, 0, 0}), std::nullopt);
  EXPECT_EQ(device_time_epoch_s({2025, 13, 1, 0, 0, 0}), std::nullopt);

  // The host's count is the local wall clock read as UTC: under UTC it is the plain epoch.
  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv changes the
  // variable.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1741338302));
  EXPECT_EQ(host_epoch_s(when), 1741338302);
  // In these zone names the sign is reversed: GMT-2 is ahead of UTC, hence 7200 seconds are added
  // and not taken away.
  setenv("TZ", "Etc/GMT-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(host_epoch_s(when), 1741338302 + 7200);
  // TZ belongs to the whole process, so it goes back to its earlier value, or to unset, before
  // other tests run.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(FileAnyRequest, Layout) {
  // Offset and count are little-endian, so 8192 (0x2000) becomes 00 20 00 00. The name follows
  // with a closing zero byte.
  EXPECT_EQ(build_r_file_any_payload("A.wav", 8192, 8192),
            (Bytes{0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x41, 0x2E, 0x77, 0x61, 0x76, 0x00}));
}

TEST(Skimlet, ConnectedReply) {
  EXPECT_EQ(parse_skimlet_connected(Bytes{}).error().message(), "0x1003 response empty");
  // A first byte of 0x01 means no device is connected. What follows is ignored and the result is a
  // default SkimletInfo, not an error.
  auto off = parse_skimlet_connected(Bytes{0x01, 9, 9});
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, SkimletInfo{});
  EXPECT_EQ(parse_skimlet_connected(Bytes{0x00, 0x00}).error().message(),
            "0x1003 connected response truncated at name_len");
  EXPECT_EQ(parse_skimlet_connected(Bytes{0x00, 0x00, 0x05, 'a'}).error().message(),
            "0x1003 connected response truncated at name (need 5, have 1)");
  EXPECT_EQ(parse_skimlet_connected(Bytes{0x00, 0x00, 0x01, 'a', 1, 2}).error().message(),
            "0x1003 connected response truncated at mac");

  // Status, one further byte, name length, name and a six-byte MAC. A reply that ends here is
  // complete and simply has no battery reading.
  Bytes r{0x00, 0x00, 0x03, 'C', 'l', 'p', 0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
  auto info = parse_skimlet_connected(r);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(info->name, "Clp");
  EXPECT_EQ(info->mac, "AA:BB:CC:01:02:03");
  EXPECT_FALSE(info->battery_pct);
  // With four more bytes present, the 64 in the last one comes back as the battery percentage.
  r.insert(r.end(), {0, 0, 0, 64});
  EXPECT_EQ(parse_skimlet_connected(r)->battery_pct, 64);
}

using DeviceList = LogCapture;

TEST_F(DeviceList, PollAndPairedForms) {
  EXPECT_TRUE(parse_device_list(Bytes{0x00}, true).empty());
  EXPECT_TRUE(parse_device_list(Bytes{0x00, 0x00, 0x01}, false).empty());

  // Two devices; the first ends with a zero signal byte that starts the second record.
  Bytes poll{0x00, 0x02, 0x00, 0x01, 'a', 1, 2, 3, 4, 5, 6, 0x00, 0x02, 'b', 'c', 7, 8, 9, 10, 11, 12, 0xC8, 0x12, 0x34, 0x56};
  // The zero after the first MAC is taken as the next record's flag, not as a signal of 0. The
  // second record's 0xC8 is read unsigned, giving 200.
  auto devs = parse_device_list(poll, true);
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(devs[0].name, "a");
  EXPECT_FALSE(devs[0].rssi);
  EXPECT_EQ(devs[1].name, "bc");
  EXPECT_EQ(devs[1].mac, "07:08:09:0A:0B:0C");
  EXPECT_EQ(devs[1].rssi, 200);
  EXPECT_EQ(devs[1].cod, 0x123456u);

  // A signal byte without a whole class: no class, and the next record is truncated.
  Bytes short_cod{0x00, 0x02, 0x00, 0x01, 'a', 1, 2, 3, 4, 5, 6, 0x10, 0x01};
  // 0x10 becomes the signal. One byte is left where a class needs three, so it is handed to device
  // 1, which then lacks its name length.
  auto sc = parse_device_list(short_cod, true);
  ASSERT_EQ(sc.size(), 1u);
  EXPECT_EQ(sc[0].rssi, 16);
  EXPECT_FALSE(sc[0].cod);
  EXPECT_TRUE(sink.contains("skimlet parse_device_list: truncated at device 1 flag/name_len"));

  Bytes paired{0x00, 0x02, 0x00, 0x01, 'x', 1, 2, 3, 4, 5, 6, 0x03, 0x00, 0x01, 'y', 1, 2, 3, 4, 5, 6};
  // A missing sequence byte at the very end is logged but does not cost the device, unlike a cut
  // name or MAC, which drops the record.
  auto p = parse_device_list(paired, false);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].conn_seq, 3);
  EXPECT_FALSE(p[1].conn_seq);
  EXPECT_TRUE(sink.contains("skimlet parse_device_list: truncated at device 1 seq"));

  auto name_cut = parse_device_list(Bytes{0x00, 0x01, 0x00, 0x09, 'a', 'b'}, false);
  EXPECT_TRUE(name_cut.empty());
  EXPECT_TRUE(sink.contains("skimlet parse_device_list: truncated at device 0 name (need 9, have 2)"));
  EXPECT_TRUE(parse_device_list(Bytes{0x00, 0x01, 0x00, 0x01, 'a', 1, 2, 3}, true).empty());
  EXPECT_TRUE(sink.contains("skimlet parse_device_list: truncated at device 0 mac"));
}

TEST(Mac, ParseAndErrors) {
  auto a = parse_mac("aa:bb:cc:dd:ee:ff");
  auto b = parse_mac("AABBCCDDEEFF");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[0], 0xAA);
  EXPECT_EQ(parse_mac("aa:bb:cc:dd:ee").error(), "invalid MAC 'aa:bb:cc:dd:ee': expected 12 hex digits after stripping ':' (got 10)");
  EXPECT_EQ(parse_mac("gg:bb:cc:dd:ee:ff").error(), "invalid MAC 'gg:bb:cc:dd:ee:ff': non-hex digit");
  // The last character is two bytes in UTF-8, so the text has 12 bytes and passes the length
  // check. It must then fail on the digits.
  EXPECT_EQ(parse_mac("aabbccddee\xC3\xA9").error(), "invalid MAC 'aabbccddee\xC3\xA9': non-hex digit");
  EXPECT_EQ(format_mac(*a), "AA:BB:CC:DD:EE:FF");
}

TEST(LiveAudio, DownmixWithNoiseGate) {
  // One stereo frame, left sample first, low byte first. Going through uint16_t keeps the sign out
  // of the shifts.
  auto le = [](std::int16_t l, std::int16_t r) {
    auto ul = static_cast<std::uint16_t>(l), ur = static_cast<std::uint16_t>(r);
    return Bytes{static_cast<std::uint8_t>(ul), static_cast<std::uint8_t>(ul >> 8), static_cast<std::uint8_t>(ur),
                 static_cast<std::uint8_t>(ur >> 8)};
  };
  Bytes six = le(100, 300);
  // Two bytes are half a frame, so they are dropped and one mono sample remains.
  six.insert(six.end(), {1, 2});
  auto s = deinterleave_stereo_downmix(six);
  ASSERT_EQ(s.mono.size(), 1u);
  EXPECT_EQ(s.mono[0], 200);
  EXPECT_EQ(s.mono_bytes, (Bytes{200, 0}));

  // The mean rounds toward zero: 5 and -2 give 1, -5 and 2 give -1, where an arithmetic shift
  // would give -2. The last two pairs overflow 16 bits if summed without widening.
  struct Case {
    std::int16_t l, r, mono;
  } cases[] = {{3, -3, 0}, {5, -2, 1}, {-5, 2, -1}, {-32768, -32768, -32768}, {32767, 32767, 32767}};
  for (auto c : cases) {
    auto d = deinterleave_stereo_downmix(le(c.l, c.r));
    EXPECT_EQ(d.mono[0], c.mono) << c.l << " " << c.r;
    EXPECT_EQ(d.left[0], c.l);
    EXPECT_EQ(d.right[0], c.r);
  }
  EXPECT_TRUE(deinterleave_stereo_downmix(Bytes{1, 2, 3}).mono.empty());
}

TEST(ProbeCache, RejectionsAgeAndCapacity) {
  ProbedCache cache;
  const Clock::time_point t0{};
  // Rejections one second apart stay far below the TTL, so it is the capacity of 64 that pushes
  // out p0, the oldest.
  for (int i = 0; i < 65; ++i) cache.mark_rejected(fmt::format("p{}", i), t0 + std::chrono::seconds(i));
  ASSERT_EQ(cache.entries().size(), 64u);
  EXPECT_EQ(cache.entries().front().id, "p1");
  // Rejecting a known id again moves it to the back with a new time and adds no second entry.
  cache.mark_rejected("p5", t0 + std::chrono::seconds(100));
  EXPECT_EQ(cache.entries().back().id, "p5");
  EXPECT_EQ(cache.entries().size(), 64u);

  ProbedCache c2;
  c2.mark_rejected("x", t0);
  EXPECT_TRUE(c2.is_recently_rejected("x", t0 + std::chrono::seconds(599)));
  // The TTL is exclusive: at exactly 600 s the peripheral may be probed again.
  EXPECT_FALSE(c2.is_recently_rejected("x", t0 + std::chrono::seconds(600)));
  c2.mark_rejected("y", t0 + std::chrono::seconds(600));
  ASSERT_EQ(c2.entries().size(), 1u);  // x aged out on the next rejection
  EXPECT_EQ(c2.entries().front().id, "y");
}

TEST(ProbeCache, CandidateSelection) {
  std::vector<ProbeListEntry> list{{"a", -40, nullptr}, {"b", -80, nullptr}, {"c", -60, nullptr},
                                   {"d", std::nullopt, nullptr}, {"e", -60, nullptr}, {"f", -75, nullptr},
                                   {"g", -76, nullptr}};
  ProbedCache cache;
  const Clock::time_point now{};
  // b and g are too weak and d has no reading. Of a, c, e and f the limit of 3 drops f, and c
  // stays before e because equal strengths keep their list order.
  auto picked = select_probe_candidates(list, cache, now);
  ASSERT_EQ(picked.size(), 3u);
  EXPECT_EQ(picked[0].id, "a");
  EXPECT_EQ(picked[1].id, "c");
  EXPECT_EQ(picked[2].id, "e");
  cache.mark_rejected("a", now);
  cache.mark_rejected("c", now);
  // With a and c still held back, f moves up, which also shows that exactly -75 dBm is accepted.
  picked = select_probe_candidates(list, cache, now + std::chrono::seconds(10));
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].id, "e");
  EXPECT_EQ(picked[1].id, "f");
  EXPECT_EQ(select_probe_candidates(list, cache, now + std::chrono::seconds(600)).front().id, "a");
}

// Points the log path at a temporary home named after the process id, so the tests leave the real
// log folder alone. TearDown clears both variables, otherwise later tests in this process would go
// on dumping.
class DebugDump : public ::testing::Test {
 protected:
  void SetUp() override {
    home = std::filesystem::temp_directory_path() / fmt::format("k7dump-{}", ::getpid());
    // A directory left by an earlier run with the same process id would break the check that no
    // file exists yet.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    setenv("QUORVANE_USER_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUORVANE_USER_HOME");
    unsetenv("QUORVANE_SK_DEBUG");
    std::filesystem::remove_all(home);
  }
  std::filesystem::path home;
};

TEST_F(DebugDump, WritesPrivateFileOnlyWhenAsked) {
  const auto file = home / "Library/Logs/Quorvane/quorvane-sk-debug.log";
  EXPECT_EQ(skimlet_debug_log_path(), file.string());
  skimlet_debug_dump("info_resp", Bytes{0x00, 0xAB});
  EXPECT_FALSE(std::filesystem::exists(file));

  setenv("QUORVANE_SK_DEBUG", "", 1);
  skimlet_debug_dump("info_resp", Bytes{0x00, 0xAB});
  skimlet_debug_dump("poll_resp", Bytes{});
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The second dump appends to the first, and a payload of no bytes still gets its line.
  EXPECT_EQ(all, "info_resp len=2 hex=00ab\npoll_resp len=0 hex=\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugDump, NeverFollowsALink) {
  const auto dir = home / "Library/Logs/Quorvane";
  std::filesystem::create_directories(dir);
  const auto target = home / "elsewhere.txt";
  { std::ofstream(target) << "keep"; }
  // The link stands exactly where the dump would open its log, so following it would change the
  // target's "keep".
  std::filesystem::create_symlink(target, dir / "quorvane-sk-debug.log");
  setenv("QUORVANE_SK_DEBUG", "1", 1);
  skimlet_debug_dump("scan_resp", Bytes{1});
  std::ifstream in(target);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "keep");
}

}  // namespace
