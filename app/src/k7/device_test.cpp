/*
 * Pins the rules that turn a product string, an advertised BLE name or USB ids into a recorder
 * model. Each rule has its own test, and the last block of the USB test sends a whole record
 * through match_device_info_full to see that the serial number comes along. The tests share no
 * state, so they can run in any order.
 */
#include "k7/device.h"

#include <gtest/gtest.h>

using namespace k7::device;

namespace {

// Letter case and the separators "-", "_" and space make no difference. When a text names two
// models, as "k7 r5v" does, the expected answer is R5V. "Tovrin" alone gives none, not Generic.
TEST(TovrinModels, ProductStrings) {
  struct Case {
    const char* text;
    std::optional<TovrinModel> model;
  } cases[] = {
      {"TOVRIN-R5_Lite", TovrinModel::R5W}, {"Tovrin R5", TovrinModel::R5},       {"Tovrin K7 Mini", TovrinModel::K7Mini},
      {"tovrin k7", TovrinModel::K7},       {"Tovrin M3", std::nullopt},          {"", std::nullopt},
      {"k7 r5v", TovrinModel::R5V},         {"Tovrin R5 light", TovrinModel::R5W}, {"Tovrin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_product_string(c.text), c.model) << c.text;
  // Generic is left out of the round trip because its name, "Tovrin", gives none in the table
  // above; "Tovrin M3" does too.
  for (auto m : {TovrinModel::K7, TovrinModel::K7Mini, TovrinModel::R5, TovrinModel::R5V, TovrinModel::R5W})
    EXPECT_EQ(from_product_string(display_name(m)), m) << display_name(m);
  EXPECT_EQ(display_name(TovrinModel::Generic), "Tovrin");
}

TEST(TovrinModels, BleNames) {
  // The last name separates its words with U+2003, an em space in UTF-8, so splitting on ASCII
  // white space alone would fail here.
  for (const char* m3 : {"Tovrin-M3", "m3", "TOVRIN M3", "x\tM3", "Tovrin\xE2\x80\x83M3"})
    EXPECT_EQ(from_ble_name(m3), TovrinModel::M3) << m3;
  // "m3" must be a whole token: "M30" and "M3x" merely contain it. A name without it, even an
  // empty one, gives K7.
  for (const char* k7 : {"TovrinM3", "Tovrin M30", "Tovrin K7 mini", "", "M3x"})
    EXPECT_EQ(from_ble_name(k7), TovrinModel::K7) << k7;
}

TEST(TovrinModels, UsbMatching) {
  // This vendor is turned down although both strings name a recorder, while 0x1234 below is
  // accepted on one string.
  EXPECT_FALSE(match_tovrin_comms(0x1395, 0, "Tovrin", "Tovrin K7"));
  EXPECT_EQ(match_tovrin_comms(0x10D6, 0xB00E, std::nullopt, std::nullopt), TovrinModel::K7);
  // The product string outranks the id: 0xB00E alone means K7, but with "Tovrin R5" it means R5.
  EXPECT_EQ(match_tovrin_comms(0x10D6, 0xB00E, std::nullopt, "Tovrin R5"), TovrinModel::R5);
  EXPECT_EQ(match_tovrin_comms(0x10D6, 0xB00C, std::nullopt, std::nullopt), TovrinModel::R5);
  EXPECT_EQ(match_tovrin_comms(0x10D6, 0xB00D, std::nullopt, std::nullopt), TovrinModel::R5V);
  EXPECT_FALSE(match_tovrin_comms(0x10D6, 0xB00F, std::nullopt, std::nullopt));
  EXPECT_EQ(match_tovrin_comms(0x3887, 1, std::nullopt, "Audio Device"), TovrinModel::Generic);
  EXPECT_EQ(match_tovrin_comms(0x1234, 1, "TOVRIN", std::nullopt), TovrinModel::Generic);
  // The manufacturer must match as a whole, whereas the product string may hold the name among
  // other words.
  EXPECT_FALSE(match_tovrin_comms(0x1234, 1, "Tovrin Inc", std::nullopt));
  EXPECT_EQ(match_tovrin_comms(0x1234, 1, std::nullopt, "my tovrin k7 mini"), TovrinModel::K7Mini);

  UsbDeviceRecord r{0x3887, 2, std::nullopt, "Tovrin R5V", "SN9"};
  auto m = match_device_info_full(r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->model, TovrinModel::R5V);
  EXPECT_EQ(m->serial_number, "SN9");
  r.vendor_id = 0x1111;
  r.product = "Keyboard";
  EXPECT_FALSE(match_device_info_full(r));
}

}  // namespace
