// Enumerations of the reply and payload records that leave the app as one JSON string each. The
// strings are a contract with the front end and with stored files; the order is declaration
// order. (The settings record's enumerations live with UserConfig.)
#pragma once

#include <array>

#include "json/record.h"
#include "types/meeting_meta.h"  // ConfidenceLevel

namespace types {

// The numbers are implicit, so inserting an enumerator shifts those after it; the strings in the
// tables below do not change with it. A new enumerator also needs an entry in its table, and the
// compiler does not check for one.
enum class SourceKind { syscap, k7_stream };
enum class SourceTier { tovrin, this_mac_default, other };
// loading and ready occur in TvrnEngineState too, and ready in WhisperNoteStatus. Scoped
// enumerations keep them apart, so one cannot be passed for another by accident.
enum class DaemonReadiness { loading, ready, down };
enum class SignInState { signed_out, signed_in, expired };
enum class BundleInstallState { ok, dmg, translocated, elsewhere };
enum class WhisperNoteStatus { importing, transcribing, ready, failed };
enum class LiveNoteSessionState { recording, paused, stopped };
enum class DownloadComponentId { lid, dunvale_turbo, tvrn4b, ja_asr };
enum class DownloadTier { required, background };
// The kind of a memory page, written with a capital first letter.
enum class EngramKind { Person, Topic, Meeting };
// The local language-model engine's state, the whole reply of a restart request.
enum class TvrnEngineState { idle, loading, ready, model_missing, failed };

}  // namespace types

// The tables specialise a template of namespace json, which is why EnumEntry can be named inside
// them without its namespace. They stand outside namespace types, since a specialisation cannot be
// declared there.
template <>
struct json::Enum<types::SourceKind> {
  using E = types::SourceKind;
  // std::array works out its element type and length from the list, so adding an entry needs no
  // count to be changed.
  static constexpr std::array entries{EnumEntry<E>{"syscap", E::syscap}, EnumEntry<E>{"k7_stream", E::k7_stream}};
};
template <>
struct json::Enum<types::SourceTier> {
  using E = types::SourceTier;
  static constexpr std::array entries{EnumEntry<E>{"tovrin", E::tovrin},
                                      EnumEntry<E>{"this_mac_default", E::this_mac_default},
                                      EnumEntry<E>{"other", E::other}};
};
template <>
struct json::Enum<types::DaemonReadiness> {
  using E = types::DaemonReadiness;
  static constexpr std::array entries{EnumEntry<E>{"loading", E::loading}, EnumEntry<E>{"ready", E::ready},
                                      EnumEntry<E>{"down", E::down}};
};
template <>
struct json::Enum<types::SignInState> {
  using E = types::SignInState;
  // These strings keep the underscore of the enumerators. Do not assume hyphens from the download
  // components below.
  static constexpr std::array entries{EnumEntry<E>{"signed_out", E::signed_out},
                                      EnumEntry<E>{"signed_in", E::signed_in}, EnumEntry<E>{"expired", E::expired}};
};
template <>
struct json::Enum<types::BundleInstallState> {
  using E = types::BundleInstallState;
  static constexpr std::array entries{EnumEntry<E>{"ok", E::ok}, EnumEntry<E>{"dmg", E::dmg},
                                      EnumEntry<E>{"translocated", E::translocated},
                                      EnumEntry<E>{"elsewhere", E::elsewhere}};
};
template <>
struct json::Enum<types::WhisperNoteStatus> {
  using E = types::WhisperNoteStatus;
  static constexpr std::array entries{EnumEntry<E>{"importing", E::importing},
                                      EnumEntry<E>{"transcribing", E::transcribing}, EnumEntry<E>{"ready", E::ready},
                                      EnumEntry<E>{"failed", E::failed}};
};
template <>
struct json::Enum<types::LiveNoteSessionState> {
  using E = types::LiveNoteSessionState;
  static constexpr std::array entries{EnumEntry<E>{"recording", E::recording}, EnumEntry<E>{"paused", E::paused},
                                      EnumEntry<E>{"stopped", E::stopped}};
};
template <>
struct json::Enum<types::DownloadComponentId> {
  using E = types::DownloadComponentId;
  // Two strings differ from their enumerators, as a hyphen cannot stand in a C++ name:
  // dunvale_turbo is written "dunvale-turbo" and ja_asr is written "ja-asr".
  static constexpr std::array entries{EnumEntry<E>{"lid", E::lid}, EnumEntry<E>{"dunvale-turbo", E::dunvale_turbo},
                                      EnumEntry<E>{"tvrn4b", E::tvrn4b}, EnumEntry<E>{"ja-asr", E::ja_asr}};
};
template <>
struct json::Enum<types::DownloadTier> {
  using E = types::DownloadTier;
  static constexpr std::array entries{EnumEntry<E>{"required", E::required},
                                      EnumEntry<E>{"background", E::background}};
};
template <>
struct json::Enum<types::EngramKind> {
  using E = types::EngramKind;
  // "Person" here is not the "person" that a person page's front matter carries in its kind; the
  // two spellings belong to different records.
  static constexpr std::array entries{EnumEntry<E>{"Person", E::Person}, EnumEntry<E>{"Topic", E::Topic},
                                      EnumEntry<E>{"Meeting", E::Meeting}};
};
template <>
struct json::Enum<types::TvrnEngineState> {
  using E = types::TvrnEngineState;
  // model_missing is kept apart from failed, so whoever reads the reply can tell an absent model
  // from a start that went wrong.
  static constexpr std::array entries{EnumEntry<E>{"idle", E::idle}, EnumEntry<E>{"loading", E::loading},
                                      EnumEntry<E>{"ready", E::ready}, EnumEntry<E>{"model_missing", E::model_missing},
                                      EnumEntry<E>{"failed", E::failed}};
};
