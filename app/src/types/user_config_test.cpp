/*
 * Pins down how the settings record is read from and written to JSON, and which environment pairs
 * it produces. The reading tests build a text from kRequired through config_with, then read it
 * directly or by way of a parsed json::Value, since the two paths report some faults differently.
 * The environment tests use a fixture, because llm_env also depends on a process variable and on
 * the global port, and both must be reset between tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "json/record.h"
#include "types/user_config.h"

namespace {

using types::UserConfig;

// Holds the eight required keys and leaves the object open; config_with adds the closing brace.
constexpr const char* kRequired =
    R"({"name":"Ada","gender":"female","job":"eng","primary_language":"en","ui_theme":"dark",)"
    R"("personalized_summaries":true,"ask_before_each_send":false,"first_run_completed":true)";

// Takes members without a leading comma, so `"a":1` gives `...,"a":1}`. Repeating a required key
// here is how the cases produce a duplicate.
std::string config_with(std::string_view extra) {
  std::string s = kRequired;
  if (!extra.empty()) s += std::string(",") + std::string(extra);
  return s + "}";
}

// Reads straight from text, the path used for user.json; its errors end with a line and column.
std::string text_error(std::string_view text) {
  auto r = types::deserialize_user_config_json(text);
  return r ? "ok" : r.error().text();
}

// Parses to a json::Value first and converts that. The "parse: " prefix shows which of the two
// steps failed; errors from the conversion carry no position.
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().text();
  auto r = json::from_value<UserConfig>(*v);
  return r ? "ok" : r.error().text();
}

// Each field not set on expected must come from the initializers in UserConfig, so the comparison
// fails if a missing key reads as anything else.
TEST(UserConfigRecord, OnlyRequiredKeysTakeTheDefaults) {
  auto r = types::deserialize_user_config_json(config_with(""));
  ASSERT_TRUE(r) << r.error().text();
  UserConfig expected = UserConfig::default_();
  expected.name = "Ada";
  expected.gender = types::Gender::female;
  expected.job = "eng";
  expected.ui_theme = types::UiTheme::dark;
  expected.personalized_summaries = true;
  expected.first_run_completed = true;
  EXPECT_EQ(*r, expected);
  EXPECT_TRUE(r->entity_extraction);
  EXPECT_TRUE(r->auto_summary);
  EXPECT_EQ(r->q9_cache_max_mb, 500u);
  EXPECT_EQ(r->burstcell_region, types::BurstcellRegion::us_east_1);
}

// The three keys are those marked omit_if_none in the record table; other empty options are
// written as null.
TEST(UserConfigRecord, DefaultRecordRoundTripsAndLeavesThreeKeysOut) {
  const UserConfig d = UserConfig::default_();
  const std::string pretty = types::serialize_user_config_pretty(d);
  EXPECT_EQ(pretty.find("self_hosted_url"), std::string::npos);
  EXPECT_EQ(pretty.find("llm_model"), std::string::npos);
  EXPECT_EQ(pretty.find("email_smtp"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"secondary_language\": null,\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n  \"workload_backends\": {},\n"), std::string::npos);
  // The prefix is 14 characters: brace, newline, two spaces, the quoted key (6), colon, space and
  // two quotes.
  EXPECT_EQ(pretty.substr(0, 14), "{\n  \"name\": \"\"");
  EXPECT_EQ(pretty.back(), '}');
  auto back = types::deserialize_user_config_json(pretty);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
  const std::string compact = types::serialize_user_config_compact(d);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find(": "), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a prefix test, and it also fixes
  // the order of the first keys.
  EXPECT_EQ(compact.rfind(R"({"name":"","gender":"prefer_not_to_say","job":"","primary_language":"en",)", 0), 0u);
}

// The name carries a non-ASCII letter and quotes, so the round trip covers escaping as well.
TEST(UserConfigRecord, FullRecordRoundTripsWithMailSettings) {
  UserConfig c = UserConfig::default_();
  c.name = "Zoë \"Z\"";
  c.workload_backends = {{"summary", "spark"}};
  c.calendar_calendar_ids = {"a", "b"};
  c.self_hosted_url = "http://h";
  c.llm_model = "m";
  c.email_smtp = types::EmailSmtpConfig{"smtp.x", 587, "u", "u@x", std::nullopt};
  c.paper_theme = types::PaperTheme::ingres;
  auto back = types::deserialize_user_config_json(types::serialize_user_config_pretty(c));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
  // from_name is none here, so the nested object ends after from_email.
  EXPECT_NE(types::serialize_user_config_compact(c).find(R"("email_smtp":{"host":"smtp.x","port":587,"username":"u","from_email":"u@x"})"),
            std::string::npos);
}

// The two expectations differ where parsing hides something. A repeated key is an error in the
// text, but a json::Value keeps one entry: the second ui_theme, "Dark", replaces the first and
// fails as an unknown variant. Keys repeated inside workload_backends are accepted on both paths.
// Unknown keys are skipped, yet their contents must still be valid JSON, so deep nesting or a bad
// byte inside one fails.
TEST(UserConfigRecord, BadInputs) {
  struct Case {
    std::string text;
    std::string from_text;  // without position, checked as a prefix
    std::string from_value;
  } cases[] = {
      {"{}", "missing field `name`", "missing field `name`"},
      {R"({"name":"a","gender":"male","job":"j","primary_language":"en","personalized_summaries":true,"ask_before_each_send":true,"first_run_completed":true})",
       "missing field `ui_theme`", "missing field `ui_theme`"},
      {config_with(R"("name":"again")"), "duplicate field `name`", "ok"},
      {config_with(R"("secondary_language":null)"), "ok", "ok"},
      {R"({"name":null})", "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {config_with(R"("q9_cache_max_mb":4294967296)"), "invalid value: integer `4294967296`, expected u32",
       "invalid value: integer `4294967296`, expected u32"},
      {config_with(R"("q9_cache_max_mb":-1)"), "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {config_with(R"("q9_cache_max_mb":500.0)"), "invalid type: floating point `500.0`, expected u32",
       "invalid type: floating point `500.0`, expected u32"},
      {config_with(R"("q9_cache_max_mb":5e2)"), "invalid type: floating point `500.0`, expected u32",
       "invalid type: floating point `500.0`, expected u32"},
      {config_with(R"("q9_cache_max_mb":0)"), "ok", "ok"},
      {config_with(R"("paper_theme":"Minoshi")"), "ok", "ok"},
      {config_with(R"("paper_theme":3)"), "invalid type: integer `3`, expected a string", "invalid type: integer `3`, expected a string"},
      {config_with(R"("paper_theme":{"xuan":null})"), "invalid type: map, expected a string", "invalid type: map, expected a string"},
      {config_with(R"("ui_theme":"Dark")"), "duplicate field `ui_theme`", "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {config_with(R"("active_corpus":"sensevoice")"), "unknown variant `sensevoice`, expected `real` or `demo`",
       "unknown variant `sensevoice`, expected `real` or `demo`"},
      {config_with(R"("burstcell_region":"us_east_1")"), "unknown variant `us_east_1`, expected one of `us-east-1`, `eu-west-1`, `apac-jp`, `apac-sg`",
       "unknown variant `us_east_1`, expected one of `us-east-1`, `eu-west-1`, `apac-jp`, `apac-sg`"},
      {config_with(R"("workload_backends":{"a":"1","a":"2"})"), "ok", "ok"},
      {config_with(R"("unknown":{"x":[1,[2,{"y":null}]]})"), "ok", "ok"},
      {config_with(R"("email_smtp":{"host":"h","port":65536,"username":"u","from_email":"f"})"),
       "invalid value: integer `65536`, expected u16", "invalid value: integer `65536`, expected u16"},
      {config_with(R"("email_smtp":{"host":"h","username":"u"})"), "missing field `port`", "missing field `port`"},
      {config_with(R"("email_smtp":{"host":"h","port":"25","username":"u","from_email":"f"})"),
       "invalid type: string \"25\", expected u16", "invalid type: string \"25\", expected u16"},
      {config_with(R"("email_smtp":["h",25,"u"])"), "invalid length 3, expected struct EmailSmtpConfig with 5 elements",
       "invalid length 3, expected struct EmailSmtpConfig with 5 elements"},
      {config_with(R"("email_smtp":["h",25,"u","f"])"), "ok", "ok"},
      {config_with(R"("calendar_calendar_ids":[1])"), "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {"[\"a\"]", "invalid length 1, expected struct UserConfig with 40 elements",
       "invalid length 1, expected struct UserConfig with 40 elements"},
      {"5", "invalid type: integer `5`, expected struct UserConfig", "invalid type: integer `5`, expected struct UserConfig"},
      {config_with("") + " x", "trailing characters", "parse: trailing characters"},
      {config_with("\"x\":" + std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded",
       "parse: recursion limit exceeded"},
      {config_with("\"job2\":\"\xff\""), "invalid unicode code point", "parse: invalid unicode code point"},
  };
  for (const auto& c : cases) {
    std::string t = text_error(c.text), v = value_error(c.text);
    // Only the start is compared, because the text error goes on with a position that the table
    // leaves out.
    EXPECT_EQ(t.substr(0, c.from_text.size()), c.from_text) << c.text << " -> " << t;
    EXPECT_EQ(v.substr(0, c.from_value.size()), c.from_value) << c.text << " -> " << v;
    // Every failure on the text path must say where it happened.
    if (c.from_text != "ok") {
      EXPECT_NE(t.find(" at line "), std::string::npos) << t;
    }
  }
}

// Shows which fields an array may leave off at its end: defaulted ones are filled in, while a
// required or optional one stops the read and reports its index as the length.
TEST(UserConfigRecord, ArrayForm) {
  // Yields the first n values in field order, from name to byok_key_id; n must not exceed the 11
  // listed.
  auto array_of = [](int n) {
    const char* values[] = {R"("n")", R"("male")", R"("j")", R"("en")", "null", R"("fr")", R"("light")", "true", "false", "true", "null"};
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + values[i];
    return s + "]";
  };
  // Index 10 is byok_key_id, which is optional and not defaulted, so it must be present in an
  // array even if only as null.
  EXPECT_EQ(text_error(array_of(10)).rfind("invalid length 10, expected struct UserConfig with 40 elements at ", 0), 0u);
  // Five values end before ui_language at index 5, which is defaulted and gets filled in. The
  // required ui_theme at index 6 then fails, hence length 6 and not 5.
  EXPECT_EQ(text_error(array_of(5)).rfind("invalid length 6, expected struct UserConfig with 40 elements at ", 0), 0u);
  // With 11 values, all the remaining fields are defaulted, so the read succeeds.
  auto r = types::deserialize_user_config_json(array_of(11));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ui_language, "fr");
  EXPECT_FALSE(r->meeting_root);
  EXPECT_EQ(r->paper_theme, types::PaperTheme::minoshi);
  // A full array of all 40 values reads back to the record; one more element fails.
  json::Value full = json::Value::array();
  // The three fields set below are left out of the JSON when they are none. Without them the
  // object would have 37 members, and the later values would land in the wrong positions.
  UserConfig d = UserConfig::default_();
  d.self_hosted_url = "u";
  d.llm_model = "m";
  d.email_smtp = types::EmailSmtpConfig{"h", 1, "u", "f", std::nullopt};
  const json::Value as_object = json::to_value(d);
  // Drops the keys and keeps the values; this works because the object lists its members in field
  // order.
  for (const auto& [k, v] : as_object.as_object()) full.push(v);
  ASSERT_EQ(full.as_array().size(), 40u);
  auto back = json::from_value<UserConfig>(full);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
  // Too many elements is a separate error with its own wording, reported after all 40 fields have
  // been read.
  full.push(json::Value(1));
  EXPECT_EQ(json::from_value<UserConfig>(full).error().text(), "invalid length 41, expected fewer elements in array");
}

TEST(SettingsEnums, EveryValueRoundTripsAndObjectFormReads) {
  // Writes a value to JSON text and reads it back. A failed read gives false rather than touching
  // an empty result.
  auto round = [](auto v) {
    using E = decltype(v);
    auto back = json::from_text<E>(json::to_text(v));
    return back && *back == v;
  };
  for (auto v : {types::Gender::male, types::Gender::female, types::Gender::non_binary, types::Gender::prefer_not_to_say}) EXPECT_TRUE(round(v));
  // The casts depend on the enumerators running from 0 without gaps. The bounds are written by
  // hand, so a new enumerator needs its bound raised to be covered.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(round(static_cast<types::BurstcellBackend>(i)));
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(round(static_cast<types::PaperTheme>(i)));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(round(static_cast<types::BurstcellRegion>(i)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(round(static_cast<types::UiTheme>(i)));
    EXPECT_TRUE(round(static_cast<types::CjkAsrEngine>(i)));
    EXPECT_TRUE(round(static_cast<types::DataSource>(i)));
    EXPECT_TRUE(round(static_cast<types::ByokDebugProvider>(i)));
  }
  EXPECT_TRUE(round(types::ActiveCorpus::demo));
  // An enumeration value may also be written as an object with the name as its single key and null
  // as its value.
  EXPECT_EQ(*json::from_text<types::UiTheme>(R"({"dark":null})"), types::UiTheme::dark);
  EXPECT_EQ(*json::from_value<types::UiTheme>(*json::parse(R"({"dark":null})")), types::UiTheme::dark);
  // Names are not trimmed: the leading space makes this an unknown variant.
  EXPECT_EQ(json::from_text<types::UiTheme>(R"(" dark")").error().message,
            "unknown variant ` dark`, expected one of `light`, `dark`, `system`");
  EXPECT_EQ(json::from_text<types::UiTheme>("null").error().text(), "expected value at line 1 column 1");
  EXPECT_EQ(*json::from_text<types::PaperTheme>(R"("")"), types::PaperTheme::minoshi);
}

// Clears the two inputs of llm_env that live outside the record, so that no test depends on the
// caller's environment or on the test before it.
class LlmEnv : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("QUORVANE_LLM_MODEL"); }
  void TearDown() override {
    ::unsetenv("QUORVANE_LLM_MODEL");
    // The port is a process-wide global; left set, it would add a QUORVANE_TVRN4B_URL pair to
    // later results.
    llm_server::TVRN4B_PORT = 0;
  }
  using Env = std::vector<std::pair<std::string, std::string>>;
};

// With no workload map, URL or running server, only the backend and the model remain.
TEST_F(LlmEnv, DefaultRecordGivesTwoPairs) {
  EXPECT_EQ(UserConfig::default_().llm_env(), (Env{{"QUORVANE_BURSTCELL_BACKEND", "tvrn4b"}, {"QUORVANE_LLM_MODEL", "tvrn4b"}}));
}

// Changes one record step by step, so each expectation depends on the settings made above it. The
// indexes into llm_env rest on its fixed order: backend, workload map, model, self-hosted URL,
// local server URL.
TEST_F(LlmEnv, ModelChoiceAndOverrides) {
  UserConfig c;
  c.burstcell_backend = types::BurstcellBackend::runpod;
  c.llm_model = "   ";
  EXPECT_EQ(c.effective_llm_model(), "quorvane-burstcell");
  c.burstcell_backend = types::BurstcellBackend::claude;
  c.llm_model = "  opus-x \t";
  EXPECT_EQ(c.effective_llm_model(), "opus-x");
  c.debug_byok_enabled = true;
  c.debug_byok_provider = types::ByokDebugProvider::gemini;
  c.workload_backends = {{"summary", "spark"}};
  // The workload map and the model "opus-x" are both set, yet neither shows while the debug
  // provider is on.
  EXPECT_EQ(c.llm_env(), (Env{{"QUORVANE_BURSTCELL_BACKEND", "gemini"}, {"QUORVANE_LLM_MODEL", "gemini-2.5-pro"}}));
  c.debug_byok_enabled = false;
  EXPECT_EQ(c.llm_env()[1], (std::pair<std::string, std::string>{"QUORVANE_WORKLOAD_BACKENDS", R"({"summary":"spark"})"}));
  ::setenv("QUORVANE_LLM_MODEL", "  mine  ", 1);
  // The process variable is trimmed and beats the "opus-x" of the record.
  EXPECT_EQ(c.llm_env()[2].second, "mine");
  ::setenv("QUORVANE_LLM_MODEL", "   ", 1);
  // Blanks alone in the variable count as unset, so the record's model returns.
  EXPECT_EQ(c.llm_env()[2].second, "opus-x");
  c.self_hosted_url = " http://box:8000 ";
  llm_server::TVRN4B_PORT = 8080;
  Env env = c.llm_env();
  ASSERT_EQ(env.size(), 5u);
  // The URL is handed on without its surrounding blanks; box has no dot, so it counts as a local
  // host and plain HTTP is accepted.
  EXPECT_EQ(env[3], (std::pair<std::string, std::string>{"QUORVANE_SELF_HOSTED_URL", "http://box:8000"}));
  EXPECT_EQ(env[4], (std::pair<std::string, std::string>{"QUORVANE_TVRN4B_URL", "http://127.0.0.1:8080"}));
  c.self_hosted_url = "  ";
  // A blank URL adds no pair, which leaves the backend, workload map, model and local server URL.
  EXPECT_EQ(c.llm_env().size(), 4u);
}

}  // namespace
