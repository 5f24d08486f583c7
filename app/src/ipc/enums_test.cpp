// The enumeration strings of the reply records: written exactly as catalogued, read back
// exactly (no case folding), in declaration order.
#include <gtest/gtest.h>

#include "json/record.h"
#include "types/enums.h"

namespace {

// Checks the JSON text of enumerations in both directions. all_names walks the entries table of
// one enumeration and writes each value through json::enum_name, so the first test compares names,
// order and count at once: a missing, extra or moved entry fails the vector comparison. The second
// test goes the other way, through json::from_text, and also pins the text of the error.
template <class E>
std::vector<std::string> all_names() {
  std::vector<std::string> out;
  for (const auto& e : json::Enum<E>::entries) out.emplace_back(json::enum_name(e.value));
  return out;
}

TEST(EnumerationStrings, AreWrittenAsCataloguedInDeclarationOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(all_names<types::ConfidenceLevel>(), (V{"high", "medium", "low"}));
  EXPECT_EQ(all_names<types::SourceKind>(), (V{"syscap", "k7_stream"}));
  EXPECT_EQ(all_names<types::SourceTier>(), (V{"tovrin", "this_mac_default", "other"}));
  EXPECT_EQ(all_names<types::DaemonReadiness>(), (V{"loading", "ready", "down"}));
  EXPECT_EQ(all_names<types::SignInState>(), (V{"signed_out", "signed_in", "expired"}));
  EXPECT_EQ(all_names<types::BundleInstallState>(), (V{"ok", "dmg", "translocated", "elsewhere"}));
  EXPECT_EQ(all_names<types::WhisperNoteStatus>(), (V{"importing", "transcribing", "ready", "failed"}));
  EXPECT_EQ(all_names<types::LiveNoteSessionState>(), (V{"recording", "paused", "stopped"}));
  EXPECT_EQ(all_names<types::DownloadComponentId>(), (V{"lid", "dunvale-turbo", "tvrn4b", "ja-asr"}));
  EXPECT_EQ(all_names<types::DownloadTier>(), (V{"required", "background"}));
  EXPECT_EQ(all_names<types::EngramKind>(), (V{"Person", "Topic", "Meeting"}));
  EXPECT_EQ(json::to_text(std::optional<types::ConfidenceLevel>{}), "null");
  EXPECT_EQ(json::to_text(types::EngramKind::Person), R"("Person")");
}

TEST(EnumerationStrings, ReadOnlyTheExactString) {
  EXPECT_EQ(json::from_text<types::SourceKind>(R"("k7_stream")").value(), types::SourceKind::k7_stream);
  // A value may also arrive as an object with the name as its single key and null as its content.
  EXPECT_EQ(json::from_text<types::EngramKind>(R"({"Meeting":null})").value(), types::EngramKind::Meeting);
  auto wrong = json::from_text<types::EngramKind>(R"("person")");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "unknown variant `person`, expected one of `Person`, `Topic`, `Meeting`");
  // A number isn't taken as an index, though position 1 of the tier list above holds "background".
  EXPECT_FALSE(json::from_text<types::DownloadTier>("1").has_value());
}

}  // namespace
