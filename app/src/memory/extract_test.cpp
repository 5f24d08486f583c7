#include "memory/extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "json/reader.h"
#include "log/log.h"
#include "text/text.h"
#include "testing/memory/test_support.h"
#include "net/net.h"
#include "proc/proc.h"
#include "storage/user_config.h"
#include "tvrn_llm/tvrn_llm.h"

namespace {

using memory::extract::ExtractError;
using memory::extract::LlmClient;
using memory::extract::SubprocessLlmClient;
using memory::testing::EnvVar;
using memory::testing::TempDir;
using XKind = ExtractError::Kind;

// A client that answers with a fixed reply and keeps the task it was given.
class ScriptedClient : public LlmClient {
 public:
  explicit ScriptedClient(std::expected<std::string, ExtractError> reply) : reply_(std::move(reply)) {}
  std::expected<std::string, ExtractError> call(std::string_view task) const override {
    ++calls;
    last_task = std::string(task);
    return reply_;
  }
  // Mutable because call() is const in the interface, yet the tests need to see how often it ran
  // and with what text.
  mutable int calls = 0;
  mutable std::string last_task;

 private:
  std::expected<std::string, ExtractError> reply_;
};

TEST(ExtractErrors, DisplayAndClassification) {
  EXPECT_EQ((ExtractError{XKind::TooManyTouchedEngrams, "", 31, 4}).display(), "TooManyTouchedEngrams: 31 persons, 4 topics");
  // A kind counts only with its exact name in front: "Empty" is no kind, so the whole text becomes
  // a TransportError. Counts that cannot be read turn into 0 one by one: "many persons" gives 0
  // and 0, while the 23-digit number overflows to 0 and the 2 topics beside it are still read.
  // "TransportError:no blank" lacks the blank after the colon, so its prefix stays in the message.
  const std::pair<std::string, ExtractError> cases[] = {
      {"TooManyTouchedEngrams: 31 persons, 4 topics", {XKind::TooManyTouchedEngrams, "", 31, 4}},
      {"TooManyTouchedEngrams: many persons", {XKind::TooManyTouchedEngrams, "", 0, 0}},
      {"TooManyTouchedEngrams: 99999999999999999999999 persons, 2 topics", {XKind::TooManyTouchedEngrams, "", 0, 2}},
      {"ParseFailed", {XKind::ParseFailed, "ParseFailed"}},
      {"EmptyTranscript!", {XKind::EmptyTranscript, ""}},
      {"Empty", {XKind::TransportError, "Empty"}},
      {"TransportError: engine answered HTTP 500: boom", {XKind::TransportError, "engine answered HTTP 500: boom"}},
      {"TransportError:no blank", {XKind::TransportError, "TransportError:no blank"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(memory::extract::classify_error(text), want) << text;
}

class LlmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default backend is the on-device engine; without a model the pre-flight says so and
    // the call goes on.
    storage::user_config::save(types::UserConfig{});
  }
  // The time limit is global and one test lowers it to 300 ms. Putting 30 minutes back here, not
  // at the end of that test, also covers a test that an ASSERT ended early.
  void TearDown() override { memory::extract::set_child_time_limit(std::chrono::minutes(30)); }
  TempDir home_;
  EnvVar user_home_{"QUORVANE_USER_HOME", home_.path.string()};
  EnvVar cli_{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};
};

// The same {"error": ...} object is a plain reply when the program exits with 0 and a failure when
// it exits with 1. Each block's variables go out of scope at its end, so the cases do not mix.
TEST_F(LlmClientTest, ExitStatusDecidesBetweenReplyAndError) {
  auto client = SubprocessLlmClient::create();
  ASSERT_TRUE(client) << client.error().display();
  {
    EnvVar out("MORDANE_STANDIN_ENGRAMS_STDOUT", R"({"error":"engine said no"})");
    EXPECT_EQ(client->call("{}").value(), R"({"error":"engine said no"})");
  }
  {
    // On a failing exit the error text from standard output is classified, so the counts 31 and 4
    // come back as numbers.
    EnvVar out("MORDANE_STANDIN_ENGRAMS_STDOUT", R"({"error":"TooManyTouchedEngrams: 31 persons, 4 topics"})");
    EnvVar code("MORDANE_STANDIN_ENGRAMS_FAIL_EXIT", "1");
    EXPECT_EQ(client->call("{}").error(), (ExtractError{XKind::TooManyTouchedEngrams, "", 31, 4}));
  }
  {
    // With nothing on standard output there is no error text to classify, so the message is made
    // from the exit code and standard error.
    EnvVar out("MORDANE_STANDIN_ENGRAMS_STDOUT", "");
    EnvVar code("MORDANE_STANDIN_ENGRAMS_FAIL_EXIT", "2");
    EnvVar err("MORDANE_STANDIN_ENGRAMS_FAIL_STDERR", "boom");
    EXPECT_EQ(client->call("{}").error().display(), "TransportError: mordane engrams exited Some(2); stderr: boom");
  }
  {
    memory::extract::set_child_time_limit(std::chrono::milliseconds(300));
    EnvVar hang("MORDANE_STANDIN_ENGRAMS_HANG", "1");
    auto r = client->call("{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("TransportError: wait mordane engrams: no reply within the time limit of 0.3 s"))
        << r.error().display();
  }
  // create() is where the program is looked for, so a path that does not exist fails there, before
  // any task is sent.
  EnvVar missing("QUORVANE_MORDANE_CLI", "/nonexistent/mordane");
  EXPECT_EQ(SubprocessLlmClient::create().error().display(),
            "ScriptMissing: mordane binary not found (checked dev build + bundled sidecar)");
}

// The stand-in is started by fixtures that read its first line and then leave its standard output
// alone, so a request's log line must not go there: past a pipe's worth of lines (about 1,500
// requests) every answer would stall.
TEST(EngineStandIn, AnswersPastAPipeFullOfRequestLines) {
  // The port is read from engine below, and the object has to live until the last request has been
  // answered.
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  net::HttpRequest ask{.url = "http://127.0.0.1:" + std::to_string(engine.port) + "/v1/chat/completions",
                       .method = "POST",
                       .body = R"({"messages":[{"role":"user","content":"hello"}]})"};
  ask.headers = {{"Content-Type", "application/json"}};
  // A stalled answer then ends as a failed outcome after 30 seconds instead of blocking the test
  // run.
  ask.max_time = std::chrono::seconds(30);
  // 2,500 requests go well past the roughly 1,500 whose log lines would fill a pipe.
  for (int i = 0; i < 2500; ++i) {
    const net::HttpResponse r = net::http(ask);
    ASSERT_TRUE(r.outcome.ok()) << "request " << i << ": " << r.outcome.message;
  }
}

TEST_F(LlmClientTest, TasksReachTheConfiguredEngine) {
  // The engine stand-in on a port of ours, configured as the self-hosted endpoint.
  memory::testing::StandinEngine engine(LUMARIS_STANDIN);
  ASSERT_TRUE(engine.child);
  ASSERT_TRUE(engine.configure());
  types::UserConfig config = storage::user_config::load();
  auto client = SubprocessLlmClient::create();
  ASSERT_TRUE(client);

  // The wording feeds the checks below: "Lisbon launch" and "venue budget" become topics, Bob's
  // promise must appear in the meeting page, and Dana and Acme Labs must be found as entities.
  const std::string transcript =
      "Alice: The Lisbon launch budget doubled because the venue budget doubled.\n"
      "Bob: I'll send the revised budget to finance by Friday.\n"
      "Alice: Dana from Acme Labs will book the venue.\n";
  auto ents = memory::extract::extract_entities(transcript, "m1", "Launch sync", "2025-03-04", *client);
  ASSERT_TRUE(ents) << ents.error().display();
  std::vector<std::string> slugs;
  for (const auto& e : ents->entities) slugs.push_back(e.slug);
  // Looked up by slug and not by position, so the order of the entities and any further ones do
  // not matter here.
  EXPECT_NE(std::find(slugs.begin(), slugs.end(), "dana"), slugs.end());
  EXPECT_NE(std::find(slugs.begin(), slugs.end(), "acme-labs"), slugs.end());
  EXPECT_EQ(ents->model, "standin");
  EXPECT_GT(ents->total_tokens, 0u);

  // Bob's slug "bob" leads to person/bob.md, and the cluster name "Weekly_Sync Team" to
  // topic/weekly-sync-team.md.
  memory::extract::MeetingMeta meta{"m1", "Launch sync", "2025-03-04", 300,
                                    {{"Bob", "bob", "SPEAKER_01"}}, {{"c1", "Weekly_Sync Team", "#123456"}}, ""};
  // Bob's stored page is passed in with the text "Older notes." so that the checks below can tell
  // whether old text leaks into the update.
  auto up = memory::extract::extract_engram_updates(transcript, meta, {{"person/bob.md", "---\nname: Bob\n---\nOlder notes.\n"}}, *client);
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_NE(up->meeting_engram.body.find("I'll send the revised budget to finance by Friday"), std::string::npos)
      << up->meeting_engram.body;
  // An ASSERT, because the lines after it index element 0.
  ASSERT_EQ(up->person_updates.size(), 1u);
  EXPECT_EQ(up->person_updates[0].path, "person/bob.md");
  // This meeting's entry alone: the encoder keeps the stored page's other text around it.
  EXPECT_TRUE(up->person_updates[0].body.starts_with("## 2025-03-04 — Launch sync\n<!-- meeting: m1 -->\n"))
      << up->person_updates[0].body;
  EXPECT_EQ(up->person_updates[0].body.find("Older notes."), std::string::npos) << up->person_updates[0].body;
  // The meeting's cluster, then the subjects it keeps coming back to: the launch its title names
  // and the budget of the venue.
  std::vector<std::string> topic_paths;
  for (const auto& t : up->topic_updates) topic_paths.push_back(t.path);
  // The whole list is compared, so the order counts as well: the cluster comes first, then the
  // topics found in the transcript.
  EXPECT_EQ(topic_paths, (std::vector<std::string>{"topic/weekly-sync-team.md", "topic/lisbon-launch.md", "topic/venue-budget.md"}));

  // The summary task and the recall synthesis through the same engine.
  auto sum = client->call(R"({"task":"raptor_summarize","passages":"Cats purr. Cats sleep all day. Dogs bark."})");
  ASSERT_TRUE(sum) << sum.error().display();
  auto v = json::parse(*sum);
  ASSERT_TRUE(v);
  EXPECT_NE(v->find("summary")->as_string().find("Cats"), std::string::npos);
  // Many tasks in one start of the sidecar, answered as a call each would answer them; a task
  // it cannot read fails alone.
  const std::vector<std::string> tasks = {R"({"task":"raptor_summarize","passages":"Cats purr. Cats nap."})", "not a task",
                                          R"({"task":"raptor_summarize","passages":"Dogs bark. Dogs run."})"};
  // The sink has to be in place before call_many runs. The answers alone would not show how many
  // starts they took, so the log is searched for the message of a batch that did not answer.
  logging::CaptureSink logs;
  auto many = client->call_many(tasks);
  for (const auto& e : logs.events()) EXPECT_FALSE(e.message.starts_with("engrams batch did not answer")) << "one start for all";
  ASSERT_EQ(many.size(), 3u);
  // Only the first and third tasks are valid; the middle one is checked after the loop. Each batch
  // answer is compared with a single call for the same task, leaving aside white space at the
  // ends.
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(many[i]) << many[i].error().display();
    auto alone = client->call(tasks[i]);
    ASSERT_TRUE(alone);
    EXPECT_EQ(text::trim(*many[i]), text::trim(*alone));
  }
  ASSERT_FALSE(many[1]);
  EXPECT_EQ(many[1].error().kind, XKind::ParseFailed);
  // The excerpts' speakers and days come from the meetings' own files, and only from inside the
  // meetings root: "../outside" is no meeting.
  const std::filesystem::path meetings = home_.path / "meetings";
  EnvVar meeting_root("QUORVANE_MEETING_ROOT", meetings.string());
  std::filesystem::create_directories(meetings / "m1");
  // This folder really exists and names a speaker, Eve. If "../outside" were followed out of the
  // meetings root, her name would turn up in the synthesis and the last check on the body would
  // fail.
  std::filesystem::create_directories(home_.path / "outside");
  // The turn starts at 00:00:12, which matches the 12s of the excerpt's time range in the query.
  // That match ties the excerpt to Ana Ruiz.
  std::ofstream(meetings / "m1" / "transcript.md") << "# Transcript\n\n[00:00:12] **Ana Ruiz**: The budget doubled.\n";
  std::ofstream(meetings / "m1" / "meta.md") << "---\nmeeting_id: m1\ndate: '2025-03-04'\n---\n";
  std::ofstream(home_.path / "outside" / "transcript.md") << "[00:00:01] **Eve**: The budget was approved.\n";
  auto syn = client->call(
      R"({"task":"recall_synthesis","user":"Query: budget\nPivot type: topic\n\nMeeting excerpts:\n[meeting:m1 [12s-20s]] The budget doubled.\n[meeting:../outside] The budget was approved.\n\nProduce the JSON synthesis.","max_tokens":1500})");
  ASSERT_TRUE(syn) << syn.error().display();
  auto sv = json::parse(*syn);
  ASSERT_TRUE(sv) << *syn;
  // themes and cite are references into sv, which must stay alive while they are used.
  const auto& themes = sv->find("themes")->as_array();
  ASSERT_FALSE(themes.empty()) << *syn;
  const auto& cite = themes[0].find("citations")->as_array()[0];
  EXPECT_EQ(cite.find("meeting_id")->as_string(), "m1");
  EXPECT_EQ(cite.find("ts_start")->number(), 12);
  EXPECT_EQ(cite.find("excerpt")->as_string(), "The budget doubled.");
  const std::string body = themes[0].find("body")->as_string();
  // The line is put together from three sources: the name from transcript.md, the day from meta.md
  // and the quote from the excerpt.
  EXPECT_NE(body.find("Ana Ruiz (2025-03-04): \"The budget doubled.\""), std::string::npos) << body;
  EXPECT_EQ(body.find("Eve"), std::string::npos) << body;

  // An engine that fails its requests fails the task, as a transport error.
  config.self_hosted_url = "http://127.0.0.1:1";
  // Nothing is expected to listen on port 1, so the connection is refused, which curl reports as
  // error 7. The client made at the start is used again, so the new address has to be picked up at
  // call time and not at create().
  ASSERT_TRUE(storage::user_config::save(config));
  auto down = client->call(R"({"task":"raptor_summarize","passages":"x"})");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, XKind::TransportError);
  EXPECT_NE(down.error().text.find("engine request failed"), std::string::npos) << down.error().text;
  // Both tasks are valid, so each one must carry the engine's failure itself; the batch still
  // gives one result per task.
  for (const auto& r : client->call_many({R"({"task":"raptor_summarize","passages":"x"})", R"({"task":"raptor_summarize","passages":"y"})"})) {
    ASSERT_FALSE(r);
    // The same failure, told apart only by how long curl took to be refused ("after 0 ms").
    EXPECT_EQ(r.error().kind, down.error().kind);
    EXPECT_NE(r.error().text.find("engine request failed (curl 7)"), std::string::npos) << r.error().text;
  }
}

// The on-device engine as the default backend meets it: the engine stand-in with a model of the
// current size (sparse: no disk used), the chat template and its files in a folder of the test's.
class ExtractOnDeviceEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path / "Resources");
    // The temporary stream is closed at the end of the statement, so the template is on disk
    // before the engine is configured.
    std::ofstream(dir_.path / "Resources" / "chat_template.jinja") << "{{ messages }}";
    { std::ofstream(dir_.path / "model.gguf", std::ios::app); }
    // The block above has created and closed an empty file; resizing stretches it to exactly the
    // size the engine code expects of a current model.
    std::filesystem::resize_file(dir_.path / "model.gguf", tvrn_llm::kModelCurrentBytes);
    tvrn_llm::Settings s;
    // Each callback holds its own copy of the folder path in d, so the settings do not depend on
    // the fixture object once they have been moved into configure().
    s.model_path = [d = dir_.path] { return d / "model.gguf"; };
    s.log_path = [d = dir_.path] { return d / "logs" / "lumaris.log"; };
    s.url_file = [d = dir_.path] { return d / "support" / "tvrn4b-url"; };
    s.pid_file = [d = dir_.path] { return d / "lumaris.pid"; };
    s.chat_template = [d = dir_.path]() -> std::optional<std::filesystem::path> {
      return d / "Resources" / "chat_template.jinja";
    };
    s.sidecar = [] { return std::filesystem::path(LUMARIS_STANDIN); };
    s.standin_manifest = [d = dir_.path]() -> std::optional<std::filesystem::path> {
      return d / "res" / "standin-manifest.json";
    };
    tvrn_llm::configure(std::move(s));
  }
  void TearDown() override {
    // Stopped first, while the settings still name this test's pid file and log. The failure count
    // and the settings are cleared after that, so the next test starts from the defaults.
    tvrn_llm::stop();
    tvrn_llm::reset_failures();
    tvrn_llm::configure({});
  }
  // Destroyed with the fixture, after TearDown has run, so the engine has been told to stop before
  // then.
  TempDir dir_;
};

// The whole road of a memory task on the default backend: the client's pre-flight brings the
// engine up, the configuration exports its URL, and mordane engrams asks it.
TEST_F(ExtractOnDeviceEngine, AMemoryTaskBringsTheEngineUpAndIsAnsweredByIt) {
  EnvVar home("QUORVANE_USER_HOME", dir_.path.string());
  EnvVar cli("QUORVANE_MORDANE_CLI", MORDANE_STANDIN);
  // The configuration is cached for the whole process. Without this reset, values read under
  // another test's home could still be in use here.
  storage::user_config::reset_cache_for_testing();
  ASSERT_TRUE(storage::user_config::save(types::UserConfig{}));  // burstcell_backend tvrn4b
  auto client = SubprocessLlmClient::create();
  ASSERT_TRUE(client);
  // Still idle after create(), which shows that it is the call below that starts the engine.
  ASSERT_EQ(tvrn_llm::state(), tvrn_llm::TvrnEngineState::idle);
  auto reply = client->call(R"({"task":"raptor_summarize","passages":"Budgets rose. Budgets fell again. Cats nap."})");
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(tvrn_llm::state(), tvrn_llm::TvrnEngineState::ready);
  // The model name in the reply shows that the answer came by way of the default backend.
  EXPECT_NE(reply->find(R"("model":"tvrn4b")"), std::string::npos) << *reply;
  EXPECT_NE(reply->find("Budgets"), std::string::npos) << *reply;
  // Drops what was cached under this test's home before the variable naming that home goes out of
  // scope.
  storage::user_config::reset_cache_for_testing();
}

TEST(EntityExtraction, RequestReplyAndFilters) {
  // Five entities go in and two come out: "Person" fails on its capital letter, "location" is not
  // an accepted kind, and one name is empty. The warning 3 is not a string and is dropped. Token
  // counts must be whole and not negative, so -5 and 12.5 become 0 while 7 stays.
  ScriptedClient client(std::string(
      R"({"entities":[{"name":"Dr. Jane O'Neil","kind":"person","evidence_quote":"hi"},{"name":"Acme","kind":"Person"},)"
      R"({"name":"Paris","kind":"location"},{"name":"","kind":"person"},{"name":"Widget","kind":"product"}],)"
      R"("warnings":["w1",3],"model":"m","prompt_tokens":-5,"completion_tokens":12.5,"total_tokens":7})"));
  auto r = memory::extract::extract_entities("  text  ", "id", "title", "2025-01-01", client);
  ASSERT_TRUE(r) << r.error().display();
  // Compared as a whole string, which fixes the order of the keys and shows that the transcript is
  // sent with its outer blanks.
  EXPECT_EQ(client.last_task,
            R"({"task":"entity_extract","transcript":"  text  ","meeting_id":"id","meeting_title":"title","meeting_date":"2025-01-01"})");
  ASSERT_EQ(r->entities.size(), 2u);
  EXPECT_EQ(r->entities[0].slug, "dr-jane-o-neil");
  EXPECT_EQ(r->entities[0].evidence_quote, "hi");
  EXPECT_EQ(r->entities[1].kind, memory::extract::EntityKind::Product);
  EXPECT_EQ(r->warnings, std::vector<std::string>{"w1"});
  EXPECT_EQ(r->prompt_tokens, 0u);
  EXPECT_EQ(r->completion_tokens, 0u);
  EXPECT_EQ(r->total_tokens, 7u);

  // A blank transcript succeeds without any call; the model name "none" marks that no engine was
  // asked.
  ScriptedClient unused(std::string("{}"));
  auto blank = memory::extract::extract_entities(" \n\t", "id", "t", "d", unused);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->model, "none");
  EXPECT_EQ(unused.calls, 0);

  // For entities the error text is wrapped and not classified: even a known kind name in it ends
  // up inside a TransportError. The engram updates below do classify it.
  ScriptedClient err(std::string(R"({"error":"TooManyTouchedEngrams: 1 persons"})"));
  EXPECT_EQ(memory::extract::extract_entities("x", "i", "t", "d", err).error().display(),
            "TransportError: entity_extract python: TooManyTouchedEngrams: 1 persons");
  // The unreadable reply is repeated after "raw:", so the message shows what the engine really
  // sent.
  ScriptedClient garbage(std::string("not json"));
  auto g = memory::extract::extract_entities("x", "i", "t", "d", garbage);
  EXPECT_TRUE(g.error().display().starts_with("ParseFailed: entity_extract JSON: ")) << g.error().display();
  EXPECT_TRUE(g.error().display().ends_with(" | raw: not json"));
}

TEST(EngramUpdates, LimitsRequestAndReply) {
  memory::extract::MeetingMeta meta{"m1", "T", "2025-03-04", 60, {{"Ann", "ann", "S0"}}, {{"c1", "Weekly_Sync Team", "#fff"}}, ""};
  // 30 persons and 10 topics are still accepted. Pages are counted by their folder, and each kind
  // is counted separately.
  std::map<std::string, std::string> existing;
  for (int i = 0; i < 30; ++i) existing["person/p" + std::to_string(i) + ".md"] = "";
  for (int i = 0; i < 10; ++i) existing["topic/t" + std::to_string(i) + ".md"] = "";
  // person_updates is missing and must read as an empty list. The ts_end "x" is not a number and
  // must read as none, while ts_start 3 beside it is kept.
  ScriptedClient client(std::string(
      R"({"meeting_engram":{"body":"B"},"topic_updates":[{"path":"topic/x.md","field_evidence":{"f":{"quote":"q","ts_start":3,"ts_end":"x"}}},{}],"model":"m"})"));
  auto r = memory::extract::extract_engram_updates("words", meta, existing, client);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(client.calls, 1);
  // Only the beginning is compared, up to the 40 existing pages. The cluster name already goes out
  // as the slug "weekly-sync-team".
  EXPECT_TRUE(client.last_task.starts_with(
      R"({"meeting_id":"m1","transcript":"words","summary":"","meeting_meta":{"meeting_id":"m1","title":"T","date":"2025-03-04","duration_seconds":60,"speakers":[{"name":"Ann","slug":"ann","speaker_id":"S0"}],"clusters":[{"id":"c1","name":"weekly-sync-team","color":"#fff"}]},"existing_engrams":{)"))
      << client.last_task;
  EXPECT_TRUE(r->person_updates.empty());
  ASSERT_EQ(r->topic_updates.size(), 2u);  // none dropped, the empty one defaulted
  EXPECT_EQ(r->topic_updates[0].field_evidence.at("f").ts_start, 3.0);
  EXPECT_FALSE(r->topic_updates[0].field_evidence.at("f").ts_end);
  EXPECT_TRUE(r->topic_updates[1].frontmatter.is_object());
  EXPECT_EQ(r->meeting_engram.body, "B");

  // The 31st person is one too many. The call count stays at 1 afterwards, so the limit is checked
  // before the client is asked.
  existing["person/one-more.md"] = "";
  EXPECT_EQ(memory::extract::extract_engram_updates("words", meta, existing, client).error(),
            (ExtractError{XKind::TooManyTouchedEngrams, "", 31, 10}));
  EXPECT_EQ(client.calls, 1);
  EXPECT_EQ(memory::extract::extract_engram_updates("  ", meta, {}, client).error().display(), "EmptyTranscript");

  // A reply with neither an error nor a meeting_engram cannot be used. An error that starts with a
  // known kind keeps that kind, and any other text becomes a TransportError.
  const std::pair<std::string, std::string> replies[] = {
      {R"({"person_updates":[]})", "ParseFailed: missing meeting_engram"},
      // A sidecar that names the kind itself has it named once.
      {R"({"error":"ParseFailed: bad"})", "ParseFailed: bad"},
      {R"({"error":"TransportError: QUORVANE_TVRN4B_URL not set"})", "TransportError: QUORVANE_TVRN4B_URL not set"},
      {R"({"error":"EmptyTranscript"})", "EmptyTranscript"},
      {R"({"error":"engine down"})", "TransportError: engine down"},
  };
  for (const auto& [reply, want] : replies) {
    ScriptedClient c(reply);
    EXPECT_EQ(memory::extract::extract_engram_updates("w", meta, {}, c).error().display(), want) << reply;
  }
  // An error from the client itself is passed on unchanged, with no task name added.
  ScriptedClient failing(std::unexpected(ExtractError{XKind::TransportError, "x"}));
  EXPECT_EQ(memory::extract::extract_engram_updates("w", meta, {}, failing).error().display(), "TransportError: x");
}

TEST(EntitySlug, Rules) {
  // Runs of other characters become one hyphen, with none at the ends, so "../../etc/passwd"
  // cannot bring dots or slashes into a page path. Letters outside ASCII are dropped: "Zoë" gives
  // "zo". When nothing is left, the slug is "entity-" and eight hex digits, 7 + 8 = 15 characters.
  const std::pair<std::string, std::string> cases[] = {
      {"Dr. Jane O'Neil", "dr-jane-o-neil"}, {"--Acme__Corp--", "acme-corp"}, {"R2-D2", "r2-d2"},
      {"Zo\xc3\xab", "zo"}, {"", "entity-811c9dc5"}, {"   ", "entity-811c9dc5"},
      {"../../etc/passwd", "etc-passwd"}, {"\xff\xfe", "entity-"},
  };
  for (const auto& [name, want] : cases) {
    auto slug = memory::extract::entity_slug(name);
    if (want == "entity-") { EXPECT_TRUE(slug.starts_with("entity-") && slug.size() == 15) << slug; }
    else EXPECT_EQ(slug, want) << name;
  }
  // Two CJK characters: valid UTF-8, but with no ASCII letter or digit, so the fallback applies.
  // The search for other characters starts at 7, just behind "entity-".
  auto cjk = memory::extract::entity_slug("\xe7\x94\xb0\xe4\xb8\xad");
  ASSERT_EQ(cjk.size(), 15u);
  EXPECT_TRUE(cjk.starts_with("entity-"));
  EXPECT_EQ(cjk.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  EXPECT_EQ(memory::types::ImportantDate::default_recurrence(), "once");
}

}  // namespace
