// Whisper notes end to end: a spoken memo staged, transcribed by the real sidecar, its to-dos asked
// of a loopback chat endpoint over TLS, its documents written and indexed, pushed to a simulated
// Q9; the failure report and the launch pass; and the whisper commands through the dispatcher.
#include "commands/whispers/whispers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "testing/commands/test_q9.h"
#include "json/reader.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/storage.h"
#include "proc/proc.h"
#include "q9lib/client.h"
#include "platform/keychain.h"
#include "storage/whispers.h"
#include "text/ascii.h"
#include "text/text.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
namespace w = commands::whispers;
using commands::testing::put;
using commands::testing::slurp;
using storage::whispers::WhisperMeta;
using storage::whispers::WhisperStatus;

// True only for exit status 0. The text goes through the shell, so callers put quotes around
// paths.
bool run_shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Word error rate of `got` against `want`, both lower-cased words.
double word_error_rate(const std::string& want, const std::string& got) {
  // Anything but letters and digits becomes a blank, so "Monday." and "monday" count as the same
  // word and punctuation never counts as an error.
  auto words = [](std::string s) {
    std::vector<std::string> out;
    for (char& c : s) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : ' ';
    std::istringstream in(s);
    for (std::string t; in >> t;) out.push_back(t);
    return out;
  };
  const auto a = words(want), b = words(got);
  // d[i][j] is the fewest insertions, deletions and substitutions that turn the first i wanted
  // words into the first j heard ones.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against no heard words, i deletions are needed; the next loop fills the matching row for
  // insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  // Divided by the number of wanted words: one wrong word out of twelve is about 0.083. With
  // nothing wanted the rate is 0, which also avoids dividing by zero.
  return a.empty() ? 0.0 : static_cast<double>(d[a.size()][b.size()]) / static_cast<double>(a.size());
}

// A loopback chat-completions endpoint over TLS with a test CA made for it. It answers from the
// prompt's transcript unless told otherwise.
struct ChatFake {
  // Holds the keys and certificates; tests point QUORVANE_CA_FILE at the ca.pem in it.
  fsys::path dir;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Requests are handled on the server's threads, so the handler takes this around the recorded
  // requests and its read of the mode.
  std::mutex mu;
  std::string mode = "answer";  // answer, prose, error, huge, not_json
  // One entry per request in order of arrival, so the size also tells how many requests were made.
  std::vector<std::string> bodies, auths;

  // Returns only when the server is answering, or with a null server when the certificates could
  // not be made. Tests therefore assert on `server` before they use it.
  explicit ChatFake(const fsys::path& where) : dir(where) {
    fsys::create_directories(dir);
    // Makes a CA, then a server key and certificate signed by it. The subjectAltName entry is
    // needed because the client connects to a bare IP address, and TLS clients match that against
    // this field.
    const std::string cmd = "cd '" + dir.string() +
                            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 1 "
                            "-subj /CN=test-ca >/dev/null 2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
                            "srv.key -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
                            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext >/dev/null 2>&1";
    // Leaves server null and the thread unstarted; the destructor copes with both.
    if (!run_shell(cmd)) return;
    server = std::make_unique<httplib::SSLServer>((dir / "srv.pem").c_str(), (dir / "srv.key").c_str());
    // The handler captures this object, so the server has to be stopped and its thread joined
    // before the members go away; the destructor does that.
    server->Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      std::string m;
      {
        // Held just long enough to record the request and copy the mode; the reply is then built
        // without it.
        std::lock_guard lk(mu);
        bodies.push_back(req.body);
        auths.push_back(req.get_header_value("Authorization"));
        m = mode;
      }
      std::string content;
      // Prose is not sent from here: it falls through to the well-formed reply below, so only the
      // inner parse of extract_todos fails.
      if (m == "prose") content = "- call the bank\n- buy milk";
      if (m == "error") return res.set_content(R"({"error":{"message":"bad key","type":"invalid_request_error"}})", "application/json");
      if (m == "not_json") return res.set_content("<html>oops</html>", "text/html");
      // 3 << 20 is 3 MiB, three times the 1 MiB the pipeline accepts.
      if (m == "huge") return res.set_content(std::string(3 << 20, 'x'), "text/plain");
      if (m == "answer") {
        // Every "remember to <words>" of the transcript is a to-do, up to the next full stop.
        auto body = json::parse(req.body);
        std::string prompt = body ? (*body->find("messages")).as_array()[0].find("content")->as_string() : "";
        // "transcript:" and its line feed are 12 characters, so this begins at the first spoken
        // word.
        const std::string transcript = prompt.substr(prompt.find("transcript:\n") + 12);
        json::Value list = json::Value::array();
        // Searched in lower case but cut from the original text, so capitals survive in the
        // to-dos. Lowering ASCII letters keeps the length, so positions agree in both strings.
        const std::string lower = text::ascii_lower(transcript);
        // "remember to " is 12 characters long as well, which gives the start of each to-do.
        for (std::size_t at = lower.find("remember to "); at != std::string::npos; at = lower.find("remember to ", at + 1)) {
          const std::size_t from = at + 12;
          // The nearer of the next full stop and the next " remember" ends the item; with neither,
          // it runs to the end of the text. "Remember to buy milk. Remember to pay rent." gives
          // "buy milk" and "pay rent".
          const std::size_t end = std::min(lower.find('.', from), lower.find(" remember", from));
          list.as_array().push_back(json::Value(text::trim(transcript.substr(from, end - from))));
        }
        content = json::write(list);
      }
      // Built as choices[0].message.content, the path extract_todos follows, with the list as text
      // inside the string.
      json::Value message = json::Value::object();
      message.set("role", "assistant");
      message.set("content", content);
      json::Value choice = json::Value::object();
      choice.set("message", std::move(message));
      json::Value reply = json::Value::object();
      json::Value choices = json::Value::array();
      choices.as_array().push_back(std::move(choice));
      reply.set("choices", std::move(choices));
      res.set_content(json::write(reply), "application/json");
    });
    // Binding comes before the thread starts, so the port the system picked is known before base()
    // is asked for.
    port = server->bind_to_any_port("127.0.0.1");
    // The wait that follows keeps the first request of a test from arriving before the server
    // listens.
    thread = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~ChatFake() {
    // stop() makes the listening call return, which lets the join finish; in the other order the
    // join would wait for good.
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
};

class Whispers : public commands::testing::Q9Library {
 protected:
  fsys::path wroot, mroot;
  std::shared_ptr<platform::keychain::Backend> keys;

  void SetUp() override {
    // Has to run first: `home`, from which both roots are built, comes from the base fixture.
    Q9Library::SetUp();
    wroot = home / "whispers";
    mroot = home / "memory";
    ::setenv("QUORVANE_WHISPER_ROOT", wroot.c_str(), 1);
    ::setenv("QUORVANE_MEMORY_ROOT", mroot.c_str(), 1);
    ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
    ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
    (void)platform::keychain::remove(w::kTodoKeyService, "default");
    // The events to be recorded, which seen() hands back as lines of the event name, a blank and
    // the JSON. Reading them also empties the record, so a bare seen() in a test discards what
    // came before.
    record({"w://importing-started", "w://transcribing-started", "w://transcribing-done", "w://todos-extracted", "w://failed",
            "w://deleted"});
  }
  void TearDown() override {
    (void)platform::keychain::remove(w::kTodoKeyService, "default");
    // These outlive a test because the environment belongs to the process; a leftover time limit
    // or endpoint would change the next one.
    for (const char* v : {"QUORVANE_WHISPER_ROOT", "QUORVANE_MEMORY_ROOT", "QUORVANE_MORDANE_CLI", "QUORVANE_OPENAI_API_BASE",
                          "QUORVANE_CA_FILE", "QUORVANE_WHISPER_ASR_TIMEOUT_SECS"})
      ::unsetenv(v);
    pool.shutdown();  // background runs end before the home goes
    Q9Library::TearDown();
  }
  const shell::AppHandle& handle() { return the_app().handle(); }

  // A whisper folder with meta.md and, unless empty, audio.mp3.
  fsys::path make_whisper(const std::string& id, WhisperStatus status = WhisperStatus::ready, std::string date = "2025-01-02",
                          std::string time = "09:30", std::string audio = "x") {
    // Writes the record straight to disk, bypassing staging, so a test can start from whichever
    // status it needs. The default audio is one letter, enough where the sidecar is a script that
    // never opens it.
    const fsys::path folder = wroot / id;
    fsys::create_directories(folder);
    WhisperMeta m;
    m.whisper_id = id;
    m.date = std::move(date);
    m.start_time = std::move(time);
    m.status = status;
    m.duration_seconds = 7;
    EXPECT_TRUE(storage::whispers::write_meta(folder, m));
    // Empty audio leaves the file out, for tests of a missing recording and for those that put
    // their own there.
    if (!audio.empty()) put(folder / "audio.mp3", audio);
    return folder;
  }
  // A spoken memo by flite, as WAVE, then in the format asked for by FFmpeg.
  std::string speak(const std::string& words, const fsys::path& out) {
    // The speech is always made as WAVE under `base` first, so no extra file appears in the
    // whisper folder. The words stand in single quotes in the shell command and must not contain
    // an apostrophe.
    const fsys::path wav = base / (out.filename().string() + ".wav");
    EXPECT_TRUE(run_shell(fmt::format("flite -voice slt -t '{}' -o '{}'", words, wav.string())));
    if (out.extension() == ".wav") {
      fsys::copy_file(wav, out, fsys::copy_options::overwrite_existing);
    } else {
      // A .ogg name gets Opus, any other name MP3; both are mono at 16 kHz.
      const std::string codec = out.extension() == ".ogg" ? "-c:a libopus -b:a 32k" : "-c:a libmp3lame -b:a 64k";
      EXPECT_TRUE(run_shell(fmt::format("ffmpeg -loglevel error -y -i '{}' -ar 16000 -ac 1 {} '{}'", wav.string(), codec, out.string())));
    }
    return slurp(out);
  }
  // A fake sidecar: a shell script run as `mordane asr --audio <path>`.
  fsys::path fake_mordane(const std::string& body) {
    // Always the same path, so a second call in a test replaces the first script. The script sees
    // asr as $1, --audio as $2 and the path as $3.
    const fsys::path p = base / "fake-mordane";
    put(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    ::setenv("QUORVANE_MORDANE_CLI", p.c_str(), 1);
    return p;
  }
  // Keeps only the event names, in order. The id is matched anywhere in the line, so ids used
  // together should not contain one another. The call empties the record of events for all
  // whispers, not just this one.
  std::vector<std::string> events_for(std::string_view id) {
    std::vector<std::string> out;
    for (auto& e : seen())
      if (e.find(id) != std::string::npos) out.push_back(e.substr(0, e.find(' ')));
    return out;
  }
  // Counts the index rows of one whisper. A database that does not exist, or has no such table
  // yet, counts as 0, so callers can ask before anything was indexed.
  static std::size_t brain_rows(const fsys::path& db, const std::string& id) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      // SQLite normally hands out a handle even when opening fails, and it still has to be closed.
      sqlite3_close(h);
      return 0;
    }
    sqlite3_stmt* st = nullptr;
    std::size_t n = 0;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM sentence_index WHERE meeting_id = ?1", -1, &st, nullptr) == SQLITE_OK) {
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = static_cast<std::size_t>(sqlite3_column_int64(st, 0));
    }
    // The statement goes before the connection: sqlite3_close refuses to close while one is still
    // open.
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
  }
};

// ---- the documents ----

TEST(WhisperDocuments, HashDurationContentAndPage) {
  // A hash from another library, so the expected values do not come from the code under test.
  const auto sha = [](std::string_view s) { return q9lib::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}); };
  // Without to-dos the separator is still there, so the input is "hi|" and not "hi".
  EXPECT_EQ(w::content_hash("hi", {}), sha("hi|"));
  EXPECT_EQ(w::content_hash("a", {"b", "c"}), sha("a|b|c"));
  EXPECT_EQ(w::content_hash("a", {"b|c"}), w::content_hash("a", {"b", "c"}));  // the join is not escaped
  // The last pair shows that minutes run past the hour: 66 * 60 + 40 is 4000.
  for (auto [secs, text] : {std::pair{0u, "0:00"}, {7u, "0:07"}, {59u, "0:59"}, {60u, "1:00"}, {65u, "1:05"}, {4000u, "66:40"}})
    EXPECT_EQ(w::duration_text(secs), text);

  // The 65 seconds appear as 1:05 in content.md but as the plain number in the memory page.
  WhisperMeta m{.whisper_id = "wsp-1", .date = "2025-01-02", .start_time = "09:30", .duration_seconds = 65};
  // One to-do with quotes and one with the separator: content.md shows both untouched, the page
  // puts a backslash before each inner quote.
  const std::vector<std::string> todos{"say \"hi\"", "pay | rent"};
  EXPECT_EQ(w::render_content_md(m, "wsp-1", "Hello there.", todos, "HASH"),
            "[//]: # content_hash: HASH\n\n# Whisper \u00b7 2025-01-02 \u00b7 09:30\n\nwhisper_id: wsp-1\nDuration: 1:05\n\n"
            "## Transcript\n\nHello there.\n\n## Todos\n\n- say \"hi\"\n- pay | rent\n");
  EXPECT_TRUE(w::render_content_md(m, "wsp-1", "t", {}, "H").ends_with("## Todos\n\n_(none)_\n"));
  const std::string long_text = std::string(150, 'a') + std::string(100, 'e') + "\u00e9\u00e9";  // 252 characters
  // The excerpt is 200 characters: all 150 of the first letter and 50 of the second, with no
  // ellipsis.
  EXPECT_EQ(w::render_whisper_page(m, "wsp-1", long_text, todos, "HASH"),
            "---\nkind: whisper\nwhisper_id: \"wsp-1\"\ndate: \"2025-01-02\"\nduration_seconds: 65\ncontent_hash: \"HASH\"\n"
            "encoding_version: 1\nsource_path: \"whispers/wsp-1/\"\ntodos:\n  - \"say \\\"hi\\\"\"\n  - \"pay | rent\"\n---\n\n"
            "## Transcript excerpt\n\n" +
                std::string(150, 'a') + std::string(50, 'e') + "\n");
  EXPECT_NE(w::render_whisper_page(m, "wsp-1", "t", {}, "H").find("todos:\n  []\n---"), std::string::npos);
  // Two characters of prefix and eight hex digits.
  EXPECT_EQ(w::ref_name_for_whisper("wsp-1").size(), 10u);
  EXPECT_TRUE(w::ref_name_for_whisper("wsp-1").starts_with("w_"));
}

TEST(WhisperDocuments, PreviewCutsAtCharacterBoundaries) {
  EXPECT_EQ(w::transcript_preview_str("  hi \n"), "hi");
  // The limit is inclusive: 240 bytes stay whole, while 241 below are cut and get the ellipsis.
  EXPECT_EQ(w::transcript_preview_str(std::string(240, 'a')), std::string(240, 'a'));
  // 239 ASCII bytes and a two-byte character across byte 240: cut before it.
  EXPECT_EQ(w::transcript_preview_str(std::string(239, 'a') + "\u00e9"), std::string(239, 'a') + "\u2026");
  EXPECT_EQ(w::transcript_preview_str(std::string(241, 'a')), std::string(240, 'a') + "\u2026");
}

// ---- the pipeline ----

TEST_F(Whispers, SpokenMemoBecomesAReadyNoteWithTodosDocumentsIndexAndDevicePush) {
  ChatFake chat(base / "tls");
  ASSERT_TRUE(chat.server && chat.server->is_valid());
  ::setenv("QUORVANE_CA_FILE", (chat.dir / "ca.pem").c_str(), 1);
  ::setenv("QUORVANE_OPENAI_API_BASE", chat.base().c_str(), 1);
  // Saved with a line feed, so the header check below also proves that it is dropped.
  ASSERT_TRUE(platform::keychain::set(w::kTodoKeyService, "default", "sk-test\n"));
  // Without a connection the push at the end of the run would be skipped and the device checks
  // below would find nothing.
  ASSERT_TRUE(call("vessik_connect").ok);

  // Words the tiny model hears with a clear margin through the recorder's Opus and the MP3 made of
  // it, wherever the memo's speech is taken to start ("call the dentist tomorrow" turns to "call the
  // vintage" or back as the start moves by 50 ms).
  const std::string said = "Remember to book the dentist for Monday. The weather is lovely today.";
  const std::string ogg = speak(said, base / "memo.ogg");
  // "OggS" opens each Ogg page, so this shows that the memo really is in the recorder's container
  // and not a renamed WAVE.
  ASSERT_TRUE(ogg.starts_with("OggS"));
  // Staging only; the run below is awaited here rather than racing a detached one.
  ::setenv("QUORVANE_MORDANE_CLI", (base / "none").c_str(), 1);
  // The last argument fixes the id, so the folder, the page and the ref can be named in advance.
  auto staged = w::stage_recorder_whisper("2025Jan02-093000-Wip07.hda",
                                          {reinterpret_cast<const std::uint8_t*>(ogg.data()), ogg.size()}, handle(), "wsp-test-memo");
  ASSERT_TRUE(staged) << staged.error();
  pool.shutdown();  // the staged run ends (it fails: no sidecar)
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  // Drops the events of the failed staging run, which would otherwise stand in front of the three
  // expected below.
  seen();

  const fsys::path folder = wroot / "wsp-test-memo";
  // Runs on the test's own thread, so all its effects are in place when it returns.
  w::process_whisper(handle(), "wsp-test-memo");
  auto meta = storage::whispers::read_meta(folder);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, WhisperStatus::ready);
  ASSERT_TRUE(meta->transcript);
  // Twelve words were spoken, so a rate under 0.5 allows at most five word errors. The bound
  // leaves room for small hearing mistakes.
  EXPECT_LT(word_error_rate(said, *meta->transcript), 0.5) << *meta->transcript;
  // "Remember to" is said once, and the sentence about the weather must not become a to-do.
  ASSERT_EQ(meta->todos.size(), 1u) << *meta->transcript;
  EXPECT_NE(text::trim(meta->todos[0]).find("dentist"), std::string::npos);
  EXPECT_EQ(events_for("wsp-test-memo"),
            (std::vector<std::string>{"w://transcribing-started", "w://transcribing-done", "w://todos-extracted"}));
  {
    std::lock_guard lk(chat.mu);
    // Exactly one, because the staged run failed at the sidecar and never reached the to-do step.
    ASSERT_EQ(chat.bodies.size(), 1u);
    EXPECT_EQ(chat.auths[0], "Bearer sk-test");  // trailing line feeds of the item dropped
    EXPECT_TRUE(chat.bodies[0].starts_with(R"({"model":"gpt-4.1","messages":[{"role":"user","content":"Extract any actionable)"));
    // Either spelling of zero is accepted, since both are the same JSON number.
    EXPECT_TRUE(chat.bodies[0].ends_with(R"("max_tokens":512,"temperature":0.0})") || chat.bodies[0].ends_with(R"("max_tokens":512,"temperature":0})"))
        << chat.bodies[0];
  }
  const std::string content = slurp(folder / "content.md");
  // Computed from the stored record, which ties the document to what meta.md says.
  EXPECT_TRUE(content.starts_with("[//]: # content_hash: " + w::content_hash(*meta->transcript, meta->todos) + "\n\n"));
  const fsys::path page = mroot / "whisper" / "wsp-test-memo.md";
  EXPECT_NE(slurp(page).find("kind: whisper\n"), std::string::npos);
  EXPECT_GT(brain_rows(home / "Library" / "Application Support" / "Quorvane" / "brain.db", "wsp-test-memo"), 0u);

  // The device holds content.md and a commit record under the whisper's ref.
  const auto refs = q9->refs();
  ASSERT_EQ(refs.count(w::ref_name_for_whisper("wsp-test-memo")), 1u);
  const auto objects = q9->objects();
  // Followed the way a reader of the device would: the ref names the record, and the record names
  // the content.
  const auto& commit = objects.at(refs.at(w::ref_name_for_whisper("wsp-test-memo")));
  auto record = json::parse(std::string(commit.begin(), commit.end()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("type")->as_string(), "whisper");
  const auto& pushed = objects.at(record->find("content_sha")->as_string());
  EXPECT_EQ(std::string(pushed.begin(), pushed.end()), content);

  // An unchanged re-run rewrites nothing.
  const auto content_time = fsys::last_write_time(folder / "content.md");
  // Modification times are compared because a rewrite with equal text would not show in the
  // content.
  const auto page_time = fsys::last_write_time(page);
  // Long enough for a rewrite to get a visibly later time.
  std::this_thread::sleep_for(20ms);
  // The sidecar and the endpoint are asked again. The same words and to-dos give the same hash, so
  // encode_whisper stops before it writes.
  w::process_whisper(handle(), "wsp-test-memo");
  EXPECT_EQ(fsys::last_write_time(folder / "content.md"), content_time);
  EXPECT_EQ(fsys::last_write_time(page), page_time);
  EXPECT_EQ(storage::whispers::read_meta(folder)->status, WhisperStatus::ready);
}

TEST_F(Whispers, SilentMemoIsNoSpeechAndNoKeyMeansNoRequest) {
  // Blanks only, so the trimmed text is empty although the sidecar succeeded.
  fake_mordane(R"(echo '{"text":"   ","language":"en"}')");
  make_whisper("wsp-quiet", WhisperStatus::importing);
  w::process_whisper(handle(), "wsp-quiet");
  auto meta = storage::whispers::read_meta(wroot / "wsp-quiet");
  EXPECT_EQ(meta->status, WhisperStatus::ready);
  // The readable placeholder, not the internal marker, is what gets stored.
  EXPECT_EQ(meta->transcript, "(no speech detected)");
  EXPECT_TRUE(meta->todos.empty());
  const auto ev = seen();
  // The raw string needs the delimiter x because the text itself contains a closing bracket
  // followed by a quote, which would end a plain one.
  EXPECT_NE(std::find(ev.begin(), ev.end(), R"x(w://transcribing-done {"whisper_id":"wsp-quiet","transcript_preview":"(no speech detected)"})x"),
            ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), R"(w://todos-extracted {"whisper_id":"wsp-quiet","todo_count":0})"), ev.end());
}

TEST_F(Whispers, RealSidecarHearsSilenceInASilentMemo) {
  // Made without audio: this creates the folder, and the command below puts two seconds of digital
  // silence into it.
  make_whisper("wsp-silent", WhisperStatus::importing, "2025-01-02", "09:30", "");
  ASSERT_TRUE(run_shell(fmt::format("sox -n -r 16000 -c 1 '{}' trim 0.0 2.0 && ffmpeg -loglevel error -y -i '{}' '{}'",
                                    (base / "silence.wav").string(), (base / "silence.wav").string(),
                                    (wroot / "wsp-silent" / "audio.mp3").string())));
  // Called directly, since process_whisper would already have replaced the marker with the
  // placeholder.
  auto r = w::run_asr(wroot / "wsp-silent" / "audio.mp3", "wsp-silent");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, w::kSilentMarker);
}

TEST_F(Whispers, SidecarFailuresFailTheWhisperWithAClassCode) {
  // `script` is the body of the fake sidecar; `error_tail` is how the line in the failure log has
  // to end.
  struct Case {
    std::string script, error_tail;
  };
  // One case for each way a started sidecar can fail: a nonzero exit with text on stderr, output
  // that is not JSON, and a run past the limit. Only the end of the message is compared, so the
  // parser's own wording in the middle is left open.
  const Case cases[] = {
      {"echo boom >&2; exit 2", "mordane asr exited with code 2: boom"},
      {"echo 'not json at all'", ": not json at all"},
      {"sleep 5", "mordane asr timed out after 1 s and was stopped"},
  };
  ::setenv("QUORVANE_WHISPER_ASR_TIMEOUT_SECS", "1", 1);
  int n = 0;
  for (const auto& c : cases) {
    // A new id for each case, so neither an earlier status nor an earlier log line can pass for
    // this one.
    const std::string id = "wsp-fail-" + std::to_string(n++);
    fake_mordane(c.script);
    make_whisper(id, WhisperStatus::importing);
    w::process_whisper(handle(), id);
    EXPECT_EQ(storage::whispers::read_meta(wroot / id)->status, WhisperStatus::failed) << c.script;
    const std::string log = slurp(home / "Library" / "Logs" / "quorvane" / "whisper-failures.log");
    // Begins at the id in its two-blank separators, so the time stamp, which differs on each run,
    // is left out.
    const std::string last = log.substr(log.rfind("  " + id + "  "));
    EXPECT_TRUE(last.ends_with(c.error_tail + "\n")) << last;
    const auto ev = seen();
    // Guards the back() calls that follow, which need at least one event.
    ASSERT_FALSE(ev.empty());
    // The failure must be the last event: nothing may follow it as if the run had gone on.
    EXPECT_TRUE(ev.back().starts_with(R"(w://failed {"whisper_id":")" + id + R"(","reason":")")) << ev.back();
    EXPECT_EQ(ev.back().find("boom"), std::string::npos);  // the class code, never the raw text
  }
  // No sidecar at all.
  ::setenv("QUORVANE_MORDANE_CLI", (base / "missing").c_str(), 1);
  // This file was never made, so the lookup fails and no process is started; the audio path does
  // not matter.
  EXPECT_EQ(w::run_asr(base / "a.mp3", "x").error(), "mordane not found for ASR");
}

TEST_F(Whispers, OneRunPerWhisperAtATime) {
  const fsys::path count = base / "runs";
  // Each transcription adds a line to the file, and the one-second sleep keeps the first run busy
  // while the second call is made. The doubled braces are fmt's way to print single ones.
  fake_mordane(fmt::format(R"([ "$1" = asr ] && echo run >> '{}'; sleep 1; echo '{{"text":"hello","language":"en"}}')", count.string()));
  make_whisper("wsp-once", WhisperStatus::importing);
  std::thread first([&] { w::process_whisper(handle(), "wsp-once"); });
  // The file appears only after the sidecar has started, which is later than the in-flight insert,
  // so the next call is certain to find the id taken.
  ASSERT_TRUE(eventually([&] { return fsys::exists(count); }));
  w::process_whisper(handle(), "wsp-once");  // returns at once: the first is running
  first.join();
  // Two calls but one line: the second never reached the sidecar.
  EXPECT_EQ(slurp(count), "run\n");
  EXPECT_EQ(storage::whispers::read_meta(wroot / "wsp-once")->status, WhisperStatus::ready);
}

TEST_F(Whispers, ChatRepliesOfEveryShape) {
  ChatFake chat(base / "tls");
  ASSERT_TRUE(chat.server && chat.server->is_valid());
  ::setenv("QUORVANE_CA_FILE", (chat.dir / "ca.pem").c_str(), 1);
  ::setenv("QUORVANE_OPENAI_API_BASE", chat.base().c_str(), 1);
  // SetUp removed the key, so the result is a plain empty list and, as the next line shows, the
  // endpoint was not contacted.
  EXPECT_EQ(w::extract_todos("remember to x.", "id")->size(), 0u);  // no key: no request
  EXPECT_TRUE(chat.bodies.empty());
  ASSERT_TRUE(platform::keychain::set(w::kTodoKeyService, "default", "sk"));
  using V = std::vector<std::string>;
  chat.mode = "answer";
  // Unlike prose, a JSON list comes through item by item, in order.
  EXPECT_EQ(*w::extract_todos("Remember to buy milk. Remember to pay rent.", "id"), (V{"buy milk", "pay rent"}));
  // Both are successes with nothing in them: prose fails the inner parse, and an error object has
  // no choices to read.
  for (const char* mode : {"prose", "error"}) {
    chat.mode = mode;
    auto r = w::extract_todos("Remember to buy milk.", "id");
    ASSERT_TRUE(r) << mode << ": " << r.error();
    EXPECT_TRUE(r->empty()) << mode;
  }
  chat.mode = "not_json";
  // HTML fails the outer parse, and that is reported as an error.
  EXPECT_TRUE(w::extract_todos("t", "id").error().starts_with("parse response: "));
  chat.mode = "huge";
  // The reply exceeds the size cap, so the transfer itself fails and nothing gets parsed.
  EXPECT_TRUE(w::extract_todos("t", "id").error().starts_with("curl exit ")) << w::extract_todos("t", "id").error();
  ::setenv("QUORVANE_OPENAI_API_BASE", "https://127.0.0.1:1", 1);
  // 7 is curl's code for a failed connection; nothing is expected to listen on port 1.
  EXPECT_EQ(w::extract_todos("t", "id").error(), "curl exit 7");
  // A failed to-do request leaves the whisper ready with no to-dos.
  fake_mordane(R"(echo '{"text":"remember to call","language":"en"}')");
  // The key is still set and the endpoint still unreachable, so this whisper runs into the error
  // just shown.
  make_whisper("wsp-nochat", WhisperStatus::importing);
  w::process_whisper(handle(), "wsp-nochat");
  auto meta = storage::whispers::read_meta(wroot / "wsp-nochat");
  EXPECT_EQ(meta->status, WhisperStatus::ready);
  EXPECT_TRUE(meta->todos.empty());
}

TEST_F(Whispers, EncodeRewritesOnlyWhatChanged) {
  const fsys::path folder = make_whisper("wsp-enc");
  // A first encode, so that content.md and the page both exist with the same hash.
  ASSERT_TRUE(w::encode_whisper(folder, "wsp-enc", "first", {"a"}));
  const fsys::path page = mroot / "whisper" / "wsp-enc.md";
  const std::string page_text = slurp(page);
  // content.md edited by hand without its hash line: rewritten, the page left as it is.
  put(folder / "content.md", "edited\n");
  const auto page_time = fsys::last_write_time(page);
  // Separates the times, so a rewritten page would be noticed.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(w::encode_whisper(folder, "wsp-enc", "first", {"a"}));
  EXPECT_TRUE(slurp(folder / "content.md").starts_with("[//]: # content_hash: "));
  EXPECT_EQ(fsys::last_write_time(page), page_time);
  // New words and no to-dos give a new hash, so both documents are written again.
  ASSERT_TRUE(w::encode_whisper(folder, "wsp-enc", "second", {}));
  EXPECT_NE(slurp(page), page_text);
  // The folder does not exist, so reading its record is the step that fails; rfind with position 0
  // tests for a prefix.
  EXPECT_EQ(w::encode_whisper(wroot / "nowhere", "nowhere", "t", {}).error().rfind("encode_whisper: read_meta: ", 0), 0u);
}

// The events of the capture with this message naming this whisper.
std::size_t logged(const logging::CaptureSink& capture, std::string_view message, std::string_view id) {
  // The comparison counts as 0 or 1, so each event adds one per matching whisper_id field.
  std::size_t n = 0;
  for (const auto& e : capture.events())
    if (e.message == message)
      for (const auto& f : e.fields) n += f.key == "whisper_id" && f.value == id;
  return n;
}

TEST_F(Whispers, TwoNotesAtOnceBothGetIndexedWhileAnotherWriterHoldsTheIndex) {
  // Speech to text answers from the whisper's folder name; embeddings come from the stand-in.
  fake_mordane(fmt::format(
      "if [ \"$1\" = asr ]; then printf '{{\"text\":\"the garden needs water before %s\",\"language\":\"en\"}}\\n' "
      "\"$(basename \"$(dirname \"$3\")\")\"; else exec '{}' \"$@\"; fi",
      MORDANE_STANDIN));
  // Two ids, so the in-flight check does not keep the runs apart and both reach the index.
  make_whisper("wsp-a", WhisperStatus::importing);
  make_whisper("wsp-b", WhisperStatus::importing);
  const fsys::path db_path = home / "Library" / "Application Support" / "Quorvane" / "brain.db";
  fsys::create_directories(db_path.parent_path());
  auto holder = ::memory::storage::open_brain_db(db_path);
  // The schema is put in place before the lock is taken, so the two runs meet a ready database and
  // compete only for writing.
  ASSERT_TRUE(holder && ::memory::hippocampus::enable_wal(*holder) && ::memory::hippocampus::apply_schema(*holder));

  // Another connection holds the write lock while both notes are processed at once; it lets go
  // once a note is waiting for it (or both runs are over, as they are when they fail at once).
  logging::CaptureSink capture;
  // BEGIN IMMEDIATE takes the write lock at once and not at the first change, so it is already
  // held when the threads start.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; DELETE FROM entity_index;"));
  // Atomic because both threads add to it while the loop below reads it.
  std::atomic<int> done{0};
  std::thread a([&] { w::process_whisper(handle(), "wsp-a"); ++done; });
  std::thread b([&] { w::process_whisper(handle(), "wsp-b"); ++done; });
  // At most 60,000 rounds of 2 ms, about two minutes, so a run that hangs cannot hold the lock for
  // ever.
  for (int i = 0; i < 60'000 && done < 2 && !capture.contains("brain.db: busy, waiting for the other writer"); ++i)
    std::this_thread::sleep_for(2ms);
  // Releases the write lock; the waiting run can go on, and the other after it.
  ASSERT_TRUE(holder->exec("COMMIT;"));
  a.join();
  b.join();

  for (const char* id : {"wsp-a", "wsp-b"}) {
    EXPECT_EQ(storage::whispers::read_meta(wroot / id)->status, WhisperStatus::ready) << id;
    EXPECT_GT(brain_rows(db_path, id), 0u) << id;
    // Exactly one line per whisper: the rows went in, and the success was not logged twice.
    EXPECT_EQ(logged(capture, "whisper encode: content.md written + indexed", id), 1u) << id;
  }
  // SQLite's own message for a busy database; waiting has to keep it from showing up.
  EXPECT_FALSE(capture.contains("database is locked"));
}

TEST_F(Whispers, IndexedIsLoggedOnlyWhenTheRowsAreIn) {
  make_whisper("wsp-noidx", WhisperStatus::importing);
  fake_mordane(fmt::format(
      "if [ \"$1\" = asr ]; then echo '{{\"text\":\"call the plumber on tuesday\"}}'; else exec '{}' \"$@\"; fi",
      MORDANE_STANDIN));
  ::setenv("MORDANE_STANDIN_EMBED_STDOUT", R"({"error":"model missing"})", 1);
  logging::CaptureSink capture;
  w::process_whisper(handle(), "wsp-noidx");
  ::unsetenv("MORDANE_STANDIN_EMBED_STDOUT");
  // A missing index does not fail the whisper: encode_whisper returns not_indexed, which is still
  // a success.
  EXPECT_EQ(storage::whispers::read_meta(wroot / "wsp-noidx")->status, WhisperStatus::ready);
  EXPECT_EQ(brain_rows(home / "Library" / "Application Support" / "Quorvane" / "brain.db", "wsp-noidx"), 0u);
  // Together with the next check this pins the wording of the log: it must not claim an index that
  // has no rows.
  EXPECT_EQ(logged(capture, "whisper encode: content.md written + indexed", "wsp-noidx"), 0u);
  EXPECT_EQ(logged(capture, "whisper encode: content.md written, not indexed", "wsp-noidx"), 1u);
}

TEST_F(Whispers, PushIsSkippedWhenTheDeviceIsAbsentOrBusyAndMovesTheRefOtherwise) {
  const fsys::path folder = make_whisper("wsp-push");
  // The push reads content.md from disk, so the document has to exist first.
  ASSERT_TRUE(w::encode_whisper(folder, "wsp-push", "hello", {}));
  const std::string ref = w::ref_name_for_whisper("wsp-push");
  w::push_whisper_to_vessik(handle(), folder, "wsp-push");  // not connected
  EXPECT_TRUE(q9->refs().empty());
  ASSERT_TRUE(call("vessik_connect").ok);
  {
    // This same thread holds the slot, so a push that waited for the lock here would never return.
    auto held = state->client.lock();  // another transfer holds the device
    w::push_whisper_to_vessik(handle(), folder, "wsp-push");
  }
  EXPECT_TRUE(q9->refs().empty());
  // The lock is gone with the block above, so this third attempt is the first to reach the device.
  w::push_whisper_to_vessik(handle(), folder, "wsp-push");
  ASSERT_EQ(q9->refs().count(ref), 1u);
  const std::string first = q9->refs().at(ref);
  // The time in the record is taken in whole seconds, so a little more than one second is sure to
  // change it.
  std::this_thread::sleep_for(1100ms);  // a later completed_at: a new commit moves the ref
  w::push_whisper_to_vessik(handle(), folder, "wsp-push");
  EXPECT_NE(q9->refs().at(ref), first);
  // A device that refuses objects: nothing moves, nothing fails.
  q9->set_faults({.refuse_chunk = true});
  const std::string before = q9->refs().at(ref);
  // New content, which the device now refuses at the first object; the push ends there and never
  // gets to the ref.
  put(folder / "content.md", std::string(5000, 'z'));
  w::push_whisper_to_vessik(handle(), folder, "wsp-push");
  EXPECT_EQ(q9->refs().at(ref), before);
}

TEST_F(Whispers, LaunchPassRetriesFailedWhispersOnly) {
  fake_mordane(R"(echo '{"text":"hello again","language":"en"}')");
  make_whisper("wsp-f1", WhisperStatus::failed);
  make_whisper("wsp-r1", WhisperStatus::ready);
  // A transcribing record may belong to a run still going on, so the pass must leave it alone.
  make_whisper("wsp-t1", WhisperStatus::transcribing);
  fsys::create_directories(wroot / "wsp-bad");
  // It says failed, but the front matter cannot be read, so the folder is skipped and not guessed
  // at.
  put(wroot / "wsp-bad" / "meta.md", "---\nstatus: failed\n");  // never closed
  // The count covers wsp-f1 alone; the other three folders are passed over.
  EXPECT_EQ(w::reconcile_failed(handle()), 1u);
  // The retry runs in the background, so its result has to be waited for.
  ASSERT_TRUE(eventually([&] { return storage::whispers::read_meta(wroot / "wsp-f1")->status == WhisperStatus::ready; }));
  EXPECT_EQ(storage::whispers::read_meta(wroot / "wsp-t1")->status, WhisperStatus::transcribing);
  // Unreadable records stay byte for byte as they were.
  EXPECT_EQ(slurp(wroot / "wsp-bad" / "meta.md"), "---\nstatus: failed\n");
}

// ---- commands ----

TEST_F(Whispers, ListAndGetThroughTheDispatcherAndTheBridge) {
  make_whisper("wsp-old", WhisperStatus::ready, "2025-01-01", "10:00");
  const fsys::path n = make_whisper("wsp-new", WhisperStatus::failed, "2025-01-02", "08:00");
  auto meta = *storage::whispers::read_meta(n);
  // Blanks only: the list has to show no preview for it, not an empty one.
  meta.transcript = "  ";
  meta.combined_into = "mtg-x";
  meta.todos = {"a", "b"};
  ASSERT_TRUE(storage::whispers::write_meta(n, meta));
  fsys::create_directories(wroot / "wsp-broken");
  // Has no front matter at all; the listing leaves it out instead of failing as a whole.
  put(wroot / "wsp-broken" / "meta.md", "not front matter");
  const auto r = call("list_whispers");
  ASSERT_TRUE(r.ok) << r.json;
  // The newer date comes first. combined_into appears only where it is set, while a missing
  // preview is written as null.
  EXPECT_EQ(r.json,
            R"([{"id":"wsp-new","date":"2025-01-02","start_time":"08:00","duration_seconds":7,"status":"failed","transcript_preview":null,)"
            R"("todo_count":2,"combined_into":"mtg-x","labels":[]},{"id":"wsp-old","date":"2025-01-01","start_time":"10:00",)"
            R"("duration_seconds":7,"status":"ready","transcript_preview":null,"todo_count":0,"labels":[]}])");
  // The bridge has to give the very same text as the dispatcher.
  EXPECT_EQ(bridge_call("list_whispers", "{}"), (std::pair<int, std::string>{200, r.json}));
  EXPECT_EQ(call("get_whisper", R"({"id":"wsp-old"})").json,
            R"({"id":"wsp-old","date":"2025-01-01","start_time":"10:00","duration_seconds":7,"status":"ready","source":"tovrin_k7",)"
            R"("transcript":null,"todos":[],"audio_path":")" + (wroot / "wsp-old" / "audio.mp3").string() + R"(","labels":[]})");
  // An unknown id, a broken record and ids that try to leave the root all look alike from outside:
  // null, without an error.
  for (const char* id : {"wsp-none", "wsp-broken", "..", "../whispers/wsp-old", ""})
    EXPECT_EQ(call("get_whisper", json::write(json::Value(json::Object{{"id", id}}))).json, "null") << id;
}

TEST_F(Whispers, DeleteRefusesHostileIdsAndKeepsWhatItMustNot) {
  make_whisper("wsp-del");
  // A folder without meta.md cannot be recognised as a whisper, so it must not be deleted.
  fsys::create_directories(wroot / "wsp-nometa");
  fsys::create_directories(base / "outside");
  put(base / "outside" / "meta.md", "keep");
  // The name is harmless but the target lies outside the root, so the check has to look at the
  // resolved path.
  fsys::create_directory_symlink(base / "outside", wroot / "wsp-link");
  // Longer than the 255 bytes common file systems allow for one name, so looking it up gives an
  // error and not a plain "missing".
  const std::string long_id(300, 'a');
  struct Case {
    std::string id, error;
  };
  // Three groups: malformed ids are turned down with the id quoted, well-formed ones without a
  // folder are not found, and existing folders that must stay are refused with their resolved
  // path. The zero-byte id is built with its length, since a plain literal would end at that byte.
  const Case cases[] = {
      {"", R"(invalid whisper id: "")"},
      {".", R"(invalid whisper id: ".")"},
      {"..", R"(invalid whisper id: "..")"},
      {"../a", R"(invalid whisper id: "../a")"},
      {"a/b", R"(invalid whisper id: "a/b")"},
      {"a\\b", R"(invalid whisper id: "a\\b")"},
      {std::string("a\0b", 3), R"(invalid whisper id: "a\u0000b")"},
      {long_id, "whisper not found: " + long_id},  // no such name can exist
      {"wsp-gone", "whisper not found: wsp-gone"},
      {"wsp-link", "refusing to delete " + fsys::canonical(base / "outside").string() + ": outside whispers root"},
      {"wsp-nometa", "refusing to delete " + fsys::canonical(wroot / "wsp-nometa").string() + ": no meta.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("delete_whisper", json::write(json::Value(json::Object{{"id", c.id}}))), c.error);
  // After all the refusals the link's target and the folder without a record are still there.
  EXPECT_TRUE(fsys::exists(base / "outside" / "meta.md"));
  EXPECT_TRUE(fsys::exists(wroot / "wsp-nometa"));
  // Clears the record, so the deletion has to account for the single event expected below.
  seen();
  EXPECT_EQ(call("delete_whisper", R"({"id":"wsp-del"})").json, "null");
  EXPECT_FALSE(fsys::exists(wroot / "wsp-del"));
  EXPECT_EQ(seen(), (std::vector<std::string>{R"(w://deleted {"whisper_id":"wsp-del"})"}));
  // A missing argument is an error that names the argument.
  EXPECT_TRUE(error_of("delete_whisper", "{}").find("id") != std::string::npos);
}

TEST_F(Whispers, CombineDecodesEveryFormatIntoOneMp3Meeting) {
  fsys::create_directories(wroot / "wsp-a");
  fsys::create_directories(wroot / "wsp-b");
  speak("first memo", wroot / "wsp-a" / "audio.mp3");
  speak("second memo", wroot / "wsp-b" / "audio.mp3");
  // wsp-b is the earlier memo although its name sorts second, so the order checked later can only
  // come from the start times.
  for (auto [id, time] : {std::pair{"wsp-a", "10:00"}, {"wsp-b", "09:00"}}) {
    // Two durations of 4,000,000,000 add up to 8,000,000,000, more than the 4,294,967,295 a 32-bit
    // field can hold.
    WhisperMeta m{.whisper_id = id, .date = "2025-01-02", .start_time = time, .duration_seconds = 4000000000u};
    ASSERT_TRUE(storage::whispers::write_meta(wroot / id, m));
  }
  // wsp-b's audio really is Ogg-Opus under the name audio.mp3, as staging once left it.
  speak("second memo", base / "b.ogg");
  fsys::copy_file(base / "b.ogg", wroot / "wsp-b" / "audio.mp3", fsys::copy_options::overwrite_existing);
  make_whisper("wsp-noaudio", WhisperStatus::ready, "2025-01-02", "09:30", "");
  // Starts like Ogg but cannot be decoded, so looking at the first bytes alone would accept it.
  make_whisper("wsp-garbage", WhisperStatus::ready, "2025-01-02", "09:30", "OggS-not-really");

  using C = std::pair<std::string, std::string>;
  // An id given twice counts once, so ["wsp-a","wsp-a"] is still a single whisper. The other rows
  // cover malformed ids, an unknown whisper and one without audio.
  for (const auto& [ids, error] : {C{R"(["wsp-a"])", "select at least two whispers to combine"},
                                   C{R"(["wsp-a","wsp-a"])", "select at least two whispers to combine"},
                                   C{R"(["wsp-a","../x"])", "invalid whisper id: ../x"},
                                   C{R"(["wsp-a","a/b"])", "invalid whisper id: a/b"},
                                   C{R"(["wsp-a",""])", "invalid whisper id: "},
                                   C{R"(["wsp-a","wsp-zz"])", "whisper not found: wsp-zz"},
                                   C{R"(["wsp-a","wsp-noaudio"])", "wsp-noaudio has no audio yet"}})
    EXPECT_EQ(error_of("combine_whispers", R"({"whisperIds":)" + ids + "}"), error) << ids;
  EXPECT_TRUE(error_of("combine_whispers", R"({"whisperIds":["wsp-a","wsp-garbage"]})").starts_with("read wsp-garbage audio: "));
  EXPECT_TRUE(error_of("combine_whispers", R"({"whisperIds":"wsp-a"})").find("whisperIds") != std::string::npos);
  // `root` is where meetings go; none of the refused calls may leave a half-made folder there.
  EXPECT_TRUE(fsys::is_empty(root));  // nothing left behind

  // wsp-a is named twice on purpose, and the title below still counts two whispers.
  const auto r = call("combine_whispers", R"({"whisperIds":["wsp-a","wsp-a","wsp-b"]})");
  ASSERT_TRUE(r.ok) << r.json;
  const std::string id = json::parse(r.json)->find("meeting_id")->as_string();
  EXPECT_TRUE(id.starts_with("mtg-wsp-") && id.ends_with("-combined"));
  const std::string meta = slurp(root / id / "meta.md");
  EXPECT_NE(meta.find("title: \"Combined whispers (2)\"\n"), std::string::npos);
  EXPECT_NE(meta.find("duration_seconds: 4294967295\n"), std::string::npos);  // saturated
  // Listed by start time, not in the order of the request.
  EXPECT_TRUE(meta.ends_with("_Combined from 2 whispers:_\n\n- `wsp-b` (2025-01-02 09:00)\n- `wsp-a` (2025-01-02 10:00)\n\n")) << meta;
  // One real MP3 of both memos, about the sum of their lengths.
  const fsys::path combined = root / id / "audio.mp3";
  // Has the result examined by another program, so a file that merely carries the .mp3 name would
  // not pass.
  auto probe = proc::run("ffprobe", {"-v", "error", "-show_entries", "format=format_name,duration", "-of", "csv=p=0", combined.string()});
  ASSERT_TRUE(probe && probe->ok());
  EXPECT_NE(probe->out.find("mp3"), std::string::npos) << probe->out;
  // This mark on the source whisper is what makes the next call refuse to use it again.
  EXPECT_EQ(storage::whispers::read_meta(wroot / "wsp-a")->combined_into, id);
  EXPECT_EQ(error_of("combine_whispers", R"({"whisperIds":["wsp-b","wsp-a"]})"), "wsp-b is already part of note " + id);
}

TEST_F(Whispers, MigrationMovesMisroutedFoldersAsideAndNeverDeletesThem) {
  // The Wip token in the name is what makes a meeting folder count as a misplaced whisper; the
  // lower-case name below counts as well.
  fsys::create_directories(root / "MTG-K7-0102-Wip07");
  put(root / "MTG-K7-0102-Wip07" / "audio.hda", "audio-bytes");
  // A file of the user's own, there to show that the whole folder is kept and not just its audio.
  put(root / "MTG-K7-0102-Wip07" / "notes.txt", "mine");
  fsys::create_directories(root / "mtg-k7-0103-wip08");  // no audio
  fsys::create_directories(root / "mtg-k7-0104-rec01");  // not a whisper
  make_whisper("wsp-20240101-0000-wip07");               // an older whisper with a reused token
  // A migrated whisper may be transcribed in the background, so there is a sidecar that answers
  // quickly.
  fake_mordane(R"(echo '{"text":"hi","language":"en"}')");
  auto r = call("migrate_misrouted_whispers");
  ASSERT_TRUE(r.ok) << r.json;
  auto report = json::parse(r.json);
  // The two wip folders; the rec01 one is not even counted.
  EXPECT_EQ(report->find("scanned")->as_uint(), 2u);
  ASSERT_EQ(report->find("migrated")->as_array().size(), 1u);
  const std::string id = report->find("migrated")->as_array()[0].as_string();
  // The new id ends with the token in lower case.
  EXPECT_TRUE(id.ends_with("-wip07")) << id;
  EXPECT_EQ(json::write(*report->find("skipped")), R"(["mtg-k7-0103-wip08: no_audio"])");  // the rec01 folder is no whisper
  EXPECT_EQ(json::write(*report->find("errors")), "[]");
  // The bytes are carried over unchanged under the name the pipeline opens, although the source
  // was called audio.hda.
  EXPECT_EQ(slurp(wroot / id / "audio.mp3"), "audio-bytes");
  EXPECT_FALSE(fsys::exists(root / "MTG-K7-0102-Wip07"));
  // The old folder has moved below the whisper root, complete with the file the migration had no
  // use for.
  EXPECT_EQ(slurp(wroot / ".migrated" / "MTG-K7-0102-Wip07" / "notes.txt"), "mine");
  // Filed again: already migrated by its own name.
  fsys::create_directories(root / "MTG-K7-0102-Wip07");
  put(root / "MTG-K7-0102-Wip07" / "audio.mp3", "again");
  r = call("migrate_misrouted_whispers");
  auto skipped = json::parse(r.json)->find("skipped")->as_array();
  // Both are skipped now: the folder without audio as before, and the one made again under a
  // migrated name.
  ASSERT_EQ(skipped.size(), 2u) << r.json;
  EXPECT_TRUE(std::any_of(skipped.begin(), skipped.end(), [](const json::Value& v) { return v.as_string() == "MTG-K7-0102-Wip07: already_migrated"; }))
      << r.json;
  // Skipping means leaving it alone: the second folder stays where it is, with its audio.
  EXPECT_TRUE(fsys::exists(root / "MTG-K7-0102-Wip07" / "audio.mp3"));
}

}  // namespace
