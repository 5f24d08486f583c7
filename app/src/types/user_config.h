// The user's settings record kept in user.json, its enumerations, the nested mail settings, and the
// environment that language-model sidecars receive from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace types {

// The C++ names here are not what user.json holds: each enumeration has a json::Enum table below
// that gives the stored string for every value.
enum class Gender { male, female, non_binary, prefer_not_to_say };
enum class UiTheme { light, dark, system };
// A new backend needs an entry in the json::Enum table and a case in effective_llm_model; without
// the case it would get the final return there, "gpt-5.1".
enum class BurstcellBackend { openai, runpod, spark, claude, gemini, self_hosted, tvrn4b };
enum class ActiveCorpus { real, demo };
// Each of these values has a namesake in BurstcellBackend, since llm_env puts either one's name
// into the same variable.
enum class ByokDebugProvider { openai, claude, gemini };
enum class BurstcellRegion { us_east_1, eu_west_1, apac_jp, apac_sg };
enum class CjkAsrEngine { sensevoice, whisper_turbo, whisper_cpp };
enum class DataSource { device, device_no_cache, mac_legacy };
// Unknown strings read as minoshi: the only settings enumeration with a fallback.
enum class PaperTheme { papyrus, amate, minoshi, xuan, silos, gutenberg, ingres };

// Outgoing mail settings. The password is never part of the record: it lives in the keychain.
struct EmailSmtpConfig {
  std::string host;
  // The 0 is only the value before filling: the JSON reader requires the key and takes an integer
  // that fits 16 bits, so 65536 and "25" both fail.
  std::uint16_t port = 0;
  std::string username;
  std::string from_email;
  // The one field a stored record may lack; when it is none, the writer leaves the key out instead
  // of writing null.
  std::optional<std::string> from_name;
};

// Used by the JSON table when ui_language is missing. It must agree with the initializer of
// UserConfig::ui_language, or a file without the key would read differently from a fresh record.
std::string default_ui_language();

// The initializers below do double duty: they make up the fresh record, and they supply the value
// of a defaulted key that is missing from the JSON. A new field also needs an entry in
// json::Record<UserConfig>, or it is neither read nor saved.
struct UserConfig {
  std::string name;
  Gender gender = Gender::prefer_not_to_say;
  std::string job;
  std::string primary_language = "en";
  // None is written as null, and both null and a missing key read back as none.
  std::optional<std::string> secondary_language;
  std::string ui_language = "en";
  UiTheme ui_theme = UiTheme::system;
  bool personalized_summaries = false;
  bool ask_before_each_send = false;
  bool first_run_completed = false;
  std::optional<std::string> byok_key_id;
  std::optional<std::string> meeting_root;
  // With no other setting, this default makes tvrn4b both the backend and the model name that
  // llm_env hands out.
  BurstcellBackend burstcell_backend = BurstcellBackend::tvrn4b;
  // Maps a workload name to a backend name, as in {"summary":"spark"}. Reading accepts any strings
  // here and does not check them against BurstcellBackend. The map is sorted by key, so the same
  // choices give the same text.
  std::map<std::string, std::string> workload_backends;
  ActiveCorpus active_corpus = ActiveCorpus::real;
  bool debug_show_galaxy = false;
  // While this is set, effective_llm_model ignores llm_model and burstcell_backend, and
  // workload_backends_env returns none. The stored choices stay in the record and apply again once
  // it is cleared.
  bool debug_byok_enabled = false;
  ByokDebugProvider debug_byok_provider = ByokDebugProvider::openai;
  std::optional<std::string> archive_suggestion_dismissed_at;
  // True by default, so a file without this key reads as true, not as the false of an empty bool.
  bool entity_extraction = true;
  bool asr_vad_chunking = false;
  bool calendar_enabled = false;
  std::vector<std::string> calendar_calendar_ids;
  BurstcellRegion burstcell_region = BurstcellRegion::us_east_1;
  bool burstcell_envelope_enabled = false;
  bool speaker_naming_local = false;
  CjkAsrEngine cjk_asr_engine = CjkAsrEngine::whisper_turbo;
  DataSource q9_data_source = DataSource::device;
  // Stored as a JSON integer from 0 to 4294967295. 500.0 and 5e2 are refused although they equal
  // 500, because they are written as floating point.
  std::uint32_t q9_cache_max_mb = 500;
  bool auto_summary = true;
  // Kept as it was entered: reading the record does not check it. llm_env trims and validates it
  // each time, so a refused URL can sit in the record without reaching a sidecar.
  std::optional<std::string> self_hosted_url;
  // Trimmed when used, not when stored; blanks alone act as none.
  std::optional<std::string> llm_model;
  bool ai_engine_configured = false;
  // An unknown theme name in the file becomes minoshi on reading, so the next save writes
  // "minoshi" and the earlier name is gone.
  PaperTheme paper_theme = PaperTheme::minoshi;
  bool analytics_enabled = false;
  std::optional<std::string> analytics_install_id;
  // None leaves the key out of the file. When present, its own required keys apply, and one
  // missing key such as port makes the whole settings record fail to read.
  std::optional<EmailSmtpConfig> email_smtp;
  std::optional<std::string> account_provider;
  std::optional<std::string> account_email;
  std::optional<std::string> account_platform_suffix;

  // The record used for a fresh or reset user.json (`default` is a keyword in C++).
  static UserConfig default_() { return UserConfig{}; }

  // The model name for language-model work.
  std::string effective_llm_model() const;
  // The per-workload backend choices as compact JSON; none when off or empty.
  std::optional<std::string> workload_backends_env() const;
  // The environment pairs a language-model sidecar receives, in the order they are set.
  std::vector<std::pair<std::string, std::string>> llm_env() const;

  // Compares every member, so a new field is covered without a change here. email_smtp is compared
  // through the operator written out below.
  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// Written out by hand, so a new member must be added here too; otherwise two records that differ
// only in it would compare equal.
inline bool operator==(const EmailSmtpConfig& a, const EmailSmtpConfig& b) {
  return a.host == b.host && a.port == b.port && a.username == b.username && a.from_email == b.from_email &&
         a.from_name == b.from_name;
}

// Text reader of user.json: the whole text must be one record.
std::expected<UserConfig, json::Error> deserialize_user_config_json(std::string_view text);
// Pretty writer used for user.json; compact writer used for the get_user_config reply.
std::string serialize_user_config_pretty(const UserConfig& c);
std::string serialize_user_config_compact(const UserConfig& c);

}  // namespace types

namespace llm_server {
// The port the local language-model server listens on while it runs; 0 when stopped.
inline std::atomic<std::uint16_t> TVRN4B_PORT{0};
}  // namespace llm_server

// The strings in these tables are the file format. Renaming one makes files that hold the old
// string fail to read, except for PaperTheme, which has a fallback. Matching is exact: "Dark" is
// not "dark".
template <>
struct json::Enum<types::Gender> {
  using E = types::Gender;
  static constexpr std::array entries{EnumEntry<E>{"male", E::male}, EnumEntry<E>{"female", E::female},
                                      EnumEntry<E>{"non_binary", E::non_binary},
                                      EnumEntry<E>{"prefer_not_to_say", E::prefer_not_to_say}};
};
template <>
struct json::Enum<types::UiTheme> {
  using E = types::UiTheme;
  // The error for an unknown string lists the names in the order of this table: expected one of
  // `light`, `dark`, `system`.
  static constexpr std::array entries{EnumEntry<E>{"light", E::light}, EnumEntry<E>{"dark", E::dark},
                                      EnumEntry<E>{"system", E::system}};
};
template <>
struct json::Enum<types::BurstcellBackend> {
  using E = types::BurstcellBackend;
  static constexpr std::array entries{EnumEntry<E>{"openai", E::openai},   EnumEntry<E>{"runpod", E::runpod},
                                      EnumEntry<E>{"spark", E::spark},     EnumEntry<E>{"claude", E::claude},
                                      EnumEntry<E>{"gemini", E::gemini},   EnumEntry<E>{"self_hosted", E::self_hosted},
                                      EnumEntry<E>{"tvrn4b", E::tvrn4b}};
};
template <>
struct json::Enum<types::ActiveCorpus> {
  using E = types::ActiveCorpus;
  static constexpr std::array entries{EnumEntry<E>{"real", E::real}, EnumEntry<E>{"demo", E::demo}};
};
template <>
struct json::Enum<types::ByokDebugProvider> {
  using E = types::ByokDebugProvider;
  // The same spellings as in the BurstcellBackend table, so QUORVANE_BURSTCELL_BACKEND holds a
  // known backend name in debug mode too.
  static constexpr std::array entries{EnumEntry<E>{"openai", E::openai}, EnumEntry<E>{"claude", E::claude},
                                      EnumEntry<E>{"gemini", E::gemini}};
};
template <>
struct json::Enum<types::BurstcellRegion> {
  using E = types::BurstcellRegion;
  // The stored names use hyphens where the C++ names have underscores, so "us_east_1" in a file is
  // refused.
  static constexpr std::array entries{EnumEntry<E>{"us-east-1", E::us_east_1}, EnumEntry<E>{"eu-west-1", E::eu_west_1},
                                      EnumEntry<E>{"apac-jp", E::apac_jp}, EnumEntry<E>{"apac-sg", E::apac_sg}};
};
template <>
struct json::Enum<types::CjkAsrEngine> {
  using E = types::CjkAsrEngine;
  static constexpr std::array entries{EnumEntry<E>{"sensevoice", E::sensevoice},
                                      EnumEntry<E>{"whisper_turbo", E::whisper_turbo},
                                      EnumEntry<E>{"whisper_cpp", E::whisper_cpp}};
};
template <>
struct json::Enum<types::DataSource> {
  using E = types::DataSource;
  static constexpr std::array entries{EnumEntry<E>{"device", E::device},
                                      EnumEntry<E>{"device_no_cache", E::device_no_cache},
                                      EnumEntry<E>{"mac_legacy", E::mac_legacy}};
};
template <>
struct json::Enum<types::PaperTheme> {
  using E = types::PaperTheme;
  static constexpr std::array entries{EnumEntry<E>{"papyrus", E::papyrus}, EnumEntry<E>{"amate", E::amate},
                                      EnumEntry<E>{"minoshi", E::minoshi}, EnumEntry<E>{"xuan", E::xuan},
                                      EnumEntry<E>{"silos", E::silos},     EnumEntry<E>{"gutenberg", E::gutenberg},
                                      EnumEntry<E>{"ingres", E::ingres}};
  // Covers unknown strings only. A value of another type, such as the number 3, is still an error.
  static constexpr E fallback = E::minoshi;
};

template <>
struct json::Record<types::EmailSmtpConfig> {
  using T = types::EmailSmtpConfig;
  // Shown in error texts, as in "expected struct EmailSmtpConfig with 5 elements".
  static constexpr std::string_view name = "EmailSmtpConfig";
  // The order counts, because a record may also be a JSON array matched by position.
  // ["h",25,"u","f"] reads, since only the defaulted from_name is absent; three elements fail for
  // lack of from_email.
  static constexpr auto fields = std::tuple{
      required("host", &T::host),
      required("port", &T::port),
      required("username", &T::username),
      required("from_email", &T::from_email),
      defaulted("from_name", &T::from_name).omit_if_none(),
  };
};

template <>
struct json::Record<types::UserConfig> {
  using T = types::UserConfig;
  static constexpr std::string_view name = "UserConfig";
  // The order here is the order of the written keys and of the positions in the array form, so
  // moving an entry changes both. A missing required key fails the read. An optional key may be
  // absent from an object but not from an array, while a defaulted one may be absent from either.
  // A new key should be defaulted, or existing files without it stop loading.
  static constexpr auto fields = std::tuple{
      required("name", &T::name),
      required("gender", &T::gender),
      required("job", &T::job),
      required("primary_language", &T::primary_language),
      optional("secondary_language", &T::secondary_language),
      defaulted("ui_language", &T::ui_language, &types::default_ui_language),
      required("ui_theme", &T::ui_theme),
      required("personalized_summaries", &T::personalized_summaries),
      required("ask_before_each_send", &T::ask_before_each_send),
      required("first_run_completed", &T::first_run_completed),
      optional("byok_key_id", &T::byok_key_id),
      defaulted("meeting_root", &T::meeting_root),
      defaulted("burstcell_backend", &T::burstcell_backend),
      defaulted("workload_backends", &T::workload_backends),
      defaulted("active_corpus", &T::active_corpus),
      defaulted("debug_show_galaxy", &T::debug_show_galaxy),
      defaulted("debug_byok_enabled", &T::debug_byok_enabled),
      defaulted("debug_byok_provider", &T::debug_byok_provider),
      defaulted("archive_suggestion_dismissed_at", &T::archive_suggestion_dismissed_at),
      defaulted("entity_extraction", &T::entity_extraction),
      defaulted("asr_vad_chunking", &T::asr_vad_chunking),
      defaulted("calendar_enabled", &T::calendar_enabled),
      defaulted("calendar_calendar_ids", &T::calendar_calendar_ids),
      defaulted("burstcell_region", &T::burstcell_region),
      defaulted("burstcell_envelope_enabled", &T::burstcell_envelope_enabled),
      defaulted("speaker_naming_local", &T::speaker_naming_local),
      defaulted("cjk_asr_engine", &T::cjk_asr_engine),
      defaulted("q9_data_source", &T::q9_data_source),
      defaulted("q9_cache_max_mb", &T::q9_cache_max_mb),
      defaulted("auto_summary", &T::auto_summary),
      defaulted("self_hosted_url", &T::self_hosted_url).omit_if_none(),
      defaulted("llm_model", &T::llm_model).omit_if_none(),
      defaulted("ai_engine_configured", &T::ai_engine_configured),
      defaulted("paper_theme", &T::paper_theme),
      defaulted("analytics_enabled", &T::analytics_enabled),
      defaulted("analytics_install_id", &T::analytics_install_id),
      defaulted("email_smtp", &T::email_smtp).omit_if_none(),
      defaulted("account_provider", &T::account_provider),
      defaulted("account_email", &T::account_email),
      defaulted("account_platform_suffix", &T::account_platform_suffix),
  };
};
