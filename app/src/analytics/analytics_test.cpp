/*
 * Runs usage analytics from the queue file through the upload to the choices made at first run.
 * The service tests pair a scripted loopback server with a service started on a temporary folder:
 * an event goes in through track, idle() waits until the service has settled, and then the
 * recorded requests, the recorded pauses and the queue file are compared. Asserting before that
 * wait would race with the delivery. The settings, region and launch tests steer the code through
 * environment variables and a cached user configuration; both belong to the whole process and
 * outlive a single test unless they are put back.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "analytics/install.h"
#include "analytics/launch.h"
#include "analytics/queue.h"
#include "analytics/sender.h"
#include "analytics/service.h"
#include "fs/test_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/test_ca.h"
#include "platform/system.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;
namespace ev = analytics::event;
using namespace std::chrono_literals;

// Has the form load_settings asks for, 48 lower-case hexadecimal characters, so the settings test
// can share it with the upload tests.
const std::string kToken(48, 'a');

struct TempDir {
  fsys::path path;
  TempDir() {
    // mkdtemp writes the final name over the six X in place, so it needs a mutable string of its
    // own. The name is new on every call, which keeps tests from meeting each other's files.
    std::string t = (fsys::temp_directory_path() / "quorvane-analytics.XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error_code, a filesystem error is reported rather than thrown. A destructor is
    // noexcept by default, so an exception leaving it would end the process.
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

using fs::testing::put;
using fs::testing::slurp;

// Timestamps of one digit give lines of equal length, which the cap test relies on when it counts
// in whole lines.
ev::QueuedEvent launched(std::uint64_t ts, std::string model = "Mac14,2") {
  return {ts, ev::AppLaunchedProps{"0.21.1", "14.5", std::move(model), ev::RamGbBucket::sixteen, "en"}};
}
// The newline is part of the length: three such lines fill a cap of three lengths exactly.
std::string line_of(const ev::QueuedEvent& e) { return ev::write_queued_event(e) + "\n"; }

// ---- the queue ----

TEST(AnalyticsQueue, LinesCapAndClear) {
  TempDir d;
  // Neither folder exists yet, so the first append has to create the whole parent path.
  const auto path = d.path / "new" / "folder" / "analytics-queue.jsonl";
  analytics::queue::AnalyticsQueue q(path);
  ASSERT_TRUE(q.append(launched(1)));
  EXPECT_EQ(slurp(path), line_of(launched(1)));

  // Blank lines, a damaged line, a line of two objects, CRLF ends and trailing blanks.
  put(path, "\n  \t\n" + ev::write_queued_event(launched(2)) + "\r\n{oops\n" + ev::write_queued_event(launched(3)) +
                "{\"x\":1}\n" + ev::write_queued_event(launched(4)) + "   \r\n");
  // Events 2 and 4 survive. The line with event 3 is refused as a whole, because text follows its
  // object, while a carriage return or blanks at the end of a line do no harm.
  auto events = q.read_valid_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ts_ms, 2u);
  EXPECT_EQ(events[1].ts_ms, 4u);
  ASSERT_TRUE(q.append(launched(5)));
  // The damaged lines stay (they count toward the cap), line ends become "\n", blanks go.
  EXPECT_EQ(slurp(path), ev::write_queued_event(launched(2)) + "\n{oops\n" + ev::write_queued_event(launched(3)) +
                             "{\"x\":1}\n" + ev::write_queued_event(launched(4)) + "   \n" + line_of(launched(5)));

  // Bytes that are not UTF-8 read as an empty queue; the next append leaves only the new line.
  put(path, "\xff\xfe" + line_of(launched(6)));
  EXPECT_TRUE(q.read_valid_events().empty());
  ASSERT_TRUE(q.append(launched(7)));
  EXPECT_EQ(slurp(path), line_of(launched(7)));

  // Clearing leaves an existing file in place at zero bytes, but creates neither file nor folder
  // for a queue that was never written.
  ASSERT_TRUE(q.clear());
  EXPECT_TRUE(fsys::exists(path));
  EXPECT_EQ(fsys::file_size(path), 0u);
  const auto missing = d.path / "missing" / "q.jsonl";
  ASSERT_TRUE(analytics::queue::AnalyticsQueue(missing).clear());
  EXPECT_FALSE(fsys::exists(missing));
  EXPECT_FALSE(fsys::exists(missing.parent_path()));
  // No temporary file is left beside the queue.
  for (const auto& e : fsys::directory_iterator(path.parent_path())) EXPECT_EQ(e.path().filename(), "analytics-queue.jsonl");
}

TEST(AnalyticsQueue, TrimsOldestAtTheCapAndRefusesOversizedLines) {
  TempDir d;
  const auto path = d.path / "q.jsonl";
  const std::size_t line = line_of(launched(1)).size();
  // Three lines fit exactly: nothing trimmed at the cap, the oldest goes one byte past it.
  analytics::queue::AnalyticsQueue exact(path, 3 * line);
  for (std::uint64_t ts : {1, 2, 3}) ASSERT_TRUE(exact.append(launched(ts)));
  EXPECT_EQ(exact.read_valid_events().size(), 3u);
  // The file holds 1, 2 and 3 when 4 arrives. Dropping 1 still leaves three lines, one byte over
  // this cap, so 2 goes as well and 3 and 4 remain.
  analytics::queue::AnalyticsQueue tight(path, 3 * line - 1);
  ASSERT_TRUE(tight.append(launched(4)));
  auto left = tight.read_valid_events();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].ts_ms, 3u);
  EXPECT_EQ(left[1].ts_ms, 4u);

  // A line that alone is past the cap is refused; the file keeps what it held.
  const std::string before = slurp(path);
  // The model text alone is as long as three lines, so no trimming could make room. The refusal
  // has to come before any trimming, or 3 and 4 would be lost for a line that cannot be stored.
  auto big = tight.append(launched(5, std::string(3 * line, 'm')));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with("analytics queue: an event line of ")) << big.error();
  EXPECT_EQ(slurp(path), before);

  // A folder where the file should be: nothing reads, the append fails and the folder stays.
  const auto folder = d.path / "dir.jsonl";
  // The inner folder would be gone if a failing append had cleared the path to make way for its
  // file.
  fsys::create_directories(folder / "inside");
  analytics::queue::AnalyticsQueue in_folder(folder);
  EXPECT_TRUE(in_folder.read_valid_events().empty());
  EXPECT_FALSE(in_folder.append(launched(1)));
  EXPECT_TRUE(fsys::is_directory(folder / "inside"));
  // A bare file name has an empty parent path, which is refused rather than taken to mean the
  // working directory.
  EXPECT_EQ(analytics::queue::write_atomic("q.jsonl", "").error(), "analytics queue path has no parent dir");
}

// ---- the wire form ----

TEST(AnalyticsWire, EventsWithTheirInstallIdNameAndProps) {
  const std::vector<ev::QueuedEvent> events = {
      launched(1),
      {2, ev::AskUsed{}},
      {3, ev::SummaryGeneratedProps{ev::LatencyBucket::s10_30, true, ev::SummaryBackend::byok}},
      {4, ev::NoteExportedProps{ev::ExportFormat::pdf}},
  };
  // The expected text pins the key order, which differs from the order of initialisation above:
  // locale is given last and written first, and backend also moves to the front. The timestamps 1
  // to 4 are absent, since ts_ms belongs to the queue's form only. An event without properties
  // still gets an empty props object.
  EXPECT_EQ(json::write(analytics::sender::build_wire_payload("id-1", events)),
            R"({"events":[)"
            R"({"install_id":"id-1","name":"app_launched","props":{"locale":"en","app_version":"0.21.1","os_version":"14.5","mac_model":"Mac14,2","ram_gb_bucket":"sixteen"}},)"
            R"({"install_id":"id-1","name":"ask_used","props":{}},)"
            R"({"install_id":"id-1","name":"summary_generated","props":{"backend":"byok","latency_bucket":"10-30s","ok":true}},)"
            R"({"install_id":"id-1","name":"note_exported","props":{"format":"pdf"}}]})");
}

// ---- the endpoint ----

// A loopback ingestion endpoint that records every request and answers by script: a status, or
// -1 for an answer held until the endpoint goes away, or 302 pointing at `redirect_to`.
class Endpoint {
 public:
  struct Request {
    std::string token, content_type, body;
  };
  // Uses the given server, as the TLS test needs, or else makes and owns a plain one. The caller
  // keeps ownership of a server it passes in and must let it outlive this object.
  explicit Endpoint(std::vector<int> script = {}, httplib::Server* server = nullptr)
      : owned_(server ? nullptr : std::make_unique<httplib::Server>()), server_(server ? *server : *owned_),
        script_(std::move(script)) {
    server_.Post("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      int status = 204;
      {
        // The handler runs on the server's threads while the test reads requests(), hence the
        // lock. Recording comes before any answer, so a test can see a request that is still being
        // held.
        std::lock_guard lock(mu_);
        requests_.push_back({req.get_header_value("x-analytics-token"), req.get_header_value("Content-Type"), req.body});
        if (!script_.empty()) {
          status = script_.front();
          // The last status stays in the script and repeats: {204, 400} answers 204 once and 400
          // from then on, and {302} answers 302 to every attempt. An empty script keeps the
          // default of 204.
          if (script_.size() > 1) script_.erase(script_.begin());
        }
      }
      if (status == -1) {
        // The inner scope above has given the mutex back; locking it twice on one thread would
        // deadlock. wait releases it while sleeping, so further requests can be recorded while
        // this one hangs.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closing_; });
        return;
      }
      res.status = status;
      if (status == 302) res.set_header("Location", redirect_to + "/v1/events");
    });
    // The system picks a free port. Binding here, ahead of the listening thread, means the port is
    // known and url() is valid once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Endpoint() {
    // Held handlers have to wake first, because the listening thread ends only after its handlers
    // have returned and join would otherwise hang. Joining last keeps the members alive for as
    // long as that thread uses them.
    release();
    server_.stop();
    thread_.join();
  }
  // Held answers go out now (empty).
  void release() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so a handler between testing the flag and falling asleep cannot miss
      // the notification. It stays set, and a later -1 is answered at once.
      closing_ = true;
    }
    cv_.notify_all();
  }
  std::string url(std::string scheme = "http") const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() {
    // The copy made under the lock stays stable while handlers go on recording.
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The handler reads this without the lock, so it has to be set before the first request arrives.
  std::string redirect_to;

 private:
  // Declared before server_, which may refer to the object held here: members are initialised in
  // declaration order.
  std::unique_ptr<httplib::Server> owned_;
  httplib::Server& server_;
  // Guards closing_, script_ and requests_, which the handler threads share with the test.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::vector<int> script_;
  std::vector<Request> requests_;
  int port_ = 0;
  std::thread thread_;
};

// A service on a folder of its own. handle is declared last and so destroyed first, while the
// folder and the pauses its callback writes to still exist. That callback captures this, so the
// object must stay where it was built.
struct Service {
  TempDir dir;
  fsys::path queue = dir.path / "analytics-queue.jsonl";
  std::vector<std::chrono::milliseconds> pauses;
  std::optional<analytics::AnalyticsHandle> handle;

  Service(const std::string& base, bool enabled, std::chrono::milliseconds total = 5000ms) {
    analytics::sender::Sender s(analytics::sender::Settings{base + "/v1/events", kToken});
    // Records the wait between attempts instead of sleeping, which keeps retry tests fast and lets
    // them check the lengths. Read pauses only after idle() has returned.
    s.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    s.connect_timeout = 1000ms;
    s.total_timeout = total;
    handle = analytics::AnalyticsHandle::spawn(queue, enabled, "install-1", std::move(s));
  }
  // A fatal assertion leaves only this function: on a timeout the failure is recorded and the
  // calling test carries on.
  void idle() { ASSERT_TRUE(handle->wait_idle(20s)); }
  // Keeps the order of the upload's events array, so a test can check which events went out and
  // also that older ones stand first.
  std::vector<std::string> names_sent(const Endpoint::Request& r) {
    std::vector<std::string> out;
    auto v = json::parse(r.body);
    EXPECT_TRUE(v) << r.body;
    for (const auto& e : v->find("events")->as_array()) out.push_back(e.find("name")->as_string());
    return out;
  }
};

TEST(AnalyticsService, AcceptedAndRejectedBatchesEmptyTheQueue) {
  Endpoint ok({204, 400});
  Service s(ok.url(), true);
  s.handle->track(ev::AskUsed{});
  s.idle();
  ASSERT_EQ(ok.requests().size(), 1u);
  EXPECT_EQ(ok.requests()[0].token, kToken);
  EXPECT_EQ(ok.requests()[0].content_type, "application/json");
  EXPECT_EQ(ok.requests()[0].body, R"({"events":[{"install_id":"install-1","name":"ask_used","props":{}}]})");
  EXPECT_EQ(fsys::file_size(s.queue), 0u);
  // 400: one request, the batch is dropped all the same.
  s.handle->track(ev::MemoryViewed{});
  s.idle();
  EXPECT_EQ(ok.requests().size(), 2u);
  EXPECT_EQ(fsys::file_size(s.queue), 0u);
  // Neither 204 nor 400 leads to another attempt, so no pause was asked for.
  EXPECT_TRUE(s.pauses.empty());
}

TEST(AnalyticsService, FailedBatchesStayAndGoWithTheNextEvent) {
  Endpoint busy({503, 503, 503, 204});
  Service s(busy.url(), true);
  // Placed before the first event, so the service meets the damaged line when it reads the queue
  // for the upload.
  put(s.queue, "not an event\n");
  s.handle->track(ev::AskUsed{});
  s.idle();
  EXPECT_EQ(busy.requests().size(), 3u);
  // Three attempts have two gaps, 200 ms and then twice that; no wait follows the last attempt.
  EXPECT_EQ(s.pauses, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
  EXPECT_EQ(s.names_sent(busy.requests()[0]), std::vector<std::string>{"ask_used"});  // the bad line is not sent
  EXPECT_NE(slurp(s.queue).find("\"event_name\":\"ask_used\""), std::string::npos);
  // The first event used up the three 503 answers, which leaves 204 for this one. Its upload
  // carries the older ask_used in front, and success empties the whole file, damaged line
  // included.
  s.handle->track(ev::SpeakerRenamed{});
  s.idle();
  ASSERT_EQ(busy.requests().size(), 4u);
  EXPECT_EQ(s.names_sent(busy.requests()[3]), (std::vector<std::string>{"ask_used", "speaker_renamed"}));
  EXPECT_EQ(fsys::file_size(s.queue), 0u);
}

TEST(AnalyticsService, HangsAndRedirectsDoNotStallOrLeak) {
  Endpoint other;
  Endpoint moved({302});
  // The other endpoint would answer 204, so following the redirect would show up twice: as a
  // request recorded there and as an emptied queue here.
  moved.redirect_to = other.url();
  {
    Service s(moved.url(), true);
    s.handle->track(ev::AskUsed{});
    s.idle();
    EXPECT_EQ(moved.requests().size(), 3u);  // 3xx is retried, never followed
    EXPECT_TRUE(other.requests().empty());   // so the token never reaches the other host
    EXPECT_GT(fsys::file_size(s.queue), 0u);                 // the batch waits for the next event
  }
  Endpoint stuck({-1});
  // Three attempts of 300 ms take about a second, since the pauses are not slept, and so stay well
  // inside the 20 s that idle() allows.
  Service s(stuck.url(), true, 300ms);
  s.handle->track(ev::AskUsed{});
  s.idle();  // each attempt ends at its time limit; the loop goes on
  EXPECT_EQ(stuck.requests().size(), 3u);
  EXPECT_NE(slurp(s.queue).find("ask_used"), std::string::npos);
}

TEST(AnalyticsService, NothingIsQueuedOrSentWithoutConsent) {
  Endpoint endpoint;
  Service s(endpoint.url(), false);
  for (int i = 0; i < 50; ++i) s.handle->track(ev::AskUsed{});
  s.idle();
  EXPECT_TRUE(endpoint.requests().empty());
  // Without consent the file is not even created, whereas withdrawing consent later leaves an
  // existing file at zero bytes.
  EXPECT_FALSE(fsys::exists(s.queue));
}

TEST(AnalyticsService, WithdrawalDropsWaitingEventsAndEmptiesTheQueue) {
  Endpoint endpoint({-1});  // the first upload holds the service while events wait
  Service s(endpoint.url(), true, 500ms);
  s.handle->track(ev::AskUsed{});
  // Waits up to 2 s (200 times 10 ms) for the upload to reach the endpoint. If consent were
  // withdrawn before that, there would be no attempt under way and the count of 1 would not hold.
  for (int i = 0; i < 200 && endpoint.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  // Consent still holds when these are tracked, so keeping them back depends on looking at it
  // again later.
  for (int i = 0; i < 3; ++i) s.handle->track(ev::MemoryViewed{});
  // An endpoint that does not answer would otherwise see three attempts, as in the hang test; a
  // count of 1 shows that withdrawal also stops the retries.
  s.handle->set_enabled(false);
  s.idle();
  // The attempt under way ends; no further attempt and no waiting event goes out.
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(fsys::file_size(s.queue), 0u);
  s.handle->track(ev::AskUsed{});
  s.idle();
  EXPECT_EQ(fsys::file_size(s.queue), 0u);
}

TEST(AnalyticsService, AFullChannelDropsNewEvents) {
  Endpoint endpoint({-1});  // the service is held in an upload while the events pile up
  // The long limit keeps the upload from timing out while the channel fills; release() ends it
  // early.
  Service s(endpoint.url(), true, 20000ms);
  s.handle->track(ev::AskUsed{});
  for (int i = 0; i < 200 && endpoint.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(endpoint.requests().size(), 1u);
  // Nothing drains while the upload is held, so pending() stops at kCapacity. The surplus is
  // dropped and track returns without waiting for room.
  for (int i = 0; i < 300; ++i) s.handle->track(ev::AskUsed{});
  EXPECT_EQ(s.handle->pending(), analytics::AnalyticsHandle::kCapacity);
  // Consent has to go off before the held answer is released. The other way round, the service
  // could start sending the waiting events first, and a second request would arrive.
  s.handle->set_enabled(false);
  endpoint.release();
  s.idle();
  EXPECT_EQ(s.handle->pending(), 0u);
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(fsys::file_size(s.queue), 0u);
}

// One run over TLS against a test CA made now: the endpoint's certificate is checked.
TEST(AnalyticsService, UploadsOverTlsWithTheTestCa) {
  const net::testing::TestCa ca;
  // The certificate has to name the loopback address, because url() reaches the endpoint by number
  // and the client compares the two.
  const auto server = ca.issue("srv", {"IP:127.0.0.1"});
  ASSERT_TRUE(ca.error().empty()) << ca.error();
  // Declared ahead of endpoint, which only borrows it. Destruction runs in reverse, so the
  // endpoint stops and joins its thread before the server goes away.
  httplib::SSLServer tls(server.cert.c_str(), server.key.c_str());
  ASSERT_TRUE(tls.is_valid());
  Endpoint endpoint({204}, &tls);
  ::setenv("QUORVANE_CA_FILE", ca.ca_file().c_str(), 1);
  {
    Service s(endpoint.url("https"), true);
    s.handle->track(ev::AskUsed{});
    s.idle();
    EXPECT_EQ(endpoint.requests().size(), 1u);
    EXPECT_EQ(fsys::file_size(s.queue), 0u);
  }
  ::unsetenv("QUORVANE_CA_FILE");  // the system's trust store does not know the test CA
  Service s(endpoint.url("https"), true);
  s.handle->track(ev::AskUsed{});
  s.idle();
  // The count stays at 1: the handshake fails before a request carrying the token can be written,
  // and the event stays queued.
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_GT(fsys::file_size(s.queue), 0u);
}

// ---- settings ----

TEST(AnalyticsSender, SettingsFromTheEnvironmentOrTheConfigurationFolder) {
  TempDir home;
  ::setenv("QUORVANE_USER_HOME", home.path.c_str(), 1);
  std::string why;
  EXPECT_FALSE(analytics::sender::load_settings(&why));
  EXPECT_EQ(why, "no endpoint or token set");
  put(storage::user_config::config_dir() / "analytics-endpoint.json",
      R"({"endpoint":"https://ingest.example/","token":")" + kToken + R"("})");
  auto s = analytics::sender::load_settings();
  ASSERT_TRUE(s);
  // The base ends in a slash and the path begins with one, yet the joined address has a single
  // slash there.
  EXPECT_EQ(s->endpoint, "https://ingest.example/v1/events");
  ::setenv("QUORVANE_ANALYTICS_TOKEN", "ABC", 1);
  // The file still holds a valid token, so this failure shows that the variable takes precedence
  // and that a bad one is reported instead of being passed over for the file.
  EXPECT_FALSE(analytics::sender::load_settings(&why));
  EXPECT_EQ(why, "the ingestion token is not 48 lower-case hexadecimal characters");
  // The reason must not quote the rejected text, or a mistyped token would appear wherever the
  // reason is shown.
  EXPECT_EQ(why.find("ABC"), std::string::npos);
  ::setenv("QUORVANE_ANALYTICS_TOKEN", kToken.c_str(), 1);
  ::setenv("QUORVANE_ANALYTICS_ENDPOINT", "http://ingest.example", 1);
  EXPECT_FALSE(analytics::sender::load_settings(&why));  // plain http only to loopback
  ::unsetenv("QUORVANE_ANALYTICS_TOKEN");
  ::unsetenv("QUORVANE_ANALYTICS_ENDPOINT");
  ::unsetenv("QUORVANE_USER_HOME");
}

// ---- region and first run ----

TEST(AnalyticsConsent, RegionFromTheLocale) {
  // A region is a part of two letters after the language. Longer parts such as Hans, Latn or POSIX
  // are passed over, the numeric areas 001 and 419 give no region, en_us comes back in upper case,
  // and whatever follows an @ is ignored.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en_US", "US"},        {"de_DE", "DE"},      {"en_DE", "DE"},     {"de-AT", "AT"},
      {"zh-Hans_CN", "CN"},   {"sr_Latn_RS", "RS"}, {"en_US_POSIX", "US"}, {"en_001", std::nullopt},
      {"es_419", std::nullopt}, {"en", std::nullopt}, {"en_us", "US"},   {"fr_CH@calendar=buddhist", "CH"},
      {"en_GB", "GB"},        {"C", std::nullopt},  {"POSIX", std::nullopt}, {"@@__--", std::nullopt},
  };
  for (const auto& [locale, region] : cases) EXPECT_EQ(analytics::region::parse_region_from_locale(locale), region) << locale;
  // A missing region counts as EU, so an unreadable locale leads to consent being off at first.
  // Case is ignored (gr), NO is included although Norway is not an EU member, and the three-letter
  // DEU matches nothing.
  const std::pair<std::optional<std::string>, bool> eu[] = {
      {std::nullopt, true}, {"DE", true}, {"gr", true}, {"NO", true}, {"GB", false}, {"CH", false}, {"US", false}, {"DEU", false}};
  for (const auto& [region, want] : eu) EXPECT_EQ(analytics::region::is_eu_or_unknown(region), want) << region.value_or("none");

  ::setenv("LC_ALL", "de_AT.UTF-8@euro", 1);
  // The encoding and the @ modifier are both cut off before the locale is used.
  EXPECT_EQ(analytics::region::system_locale(), "de_AT");
  EXPECT_EQ(analytics::region::detect_mac_region(), "AT");
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "C.UTF-8", 1);
  // An empty LC_ALL counts as unset, so LC_MESSAGES decides, and C names no region.
  EXPECT_EQ(analytics::region::detect_mac_region(), std::nullopt);
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "en_GB.UTF-8", 1);
  // With LC_MESSAGES removed as well, LANG is asked last.
  EXPECT_EQ(analytics::region::detect_mac_region(), "GB");
  ::unsetenv("LC_ALL");
}

TEST(AnalyticsConsent, FirstRunTakesTheRegionLaterRunsKeepTheUsersChoice) {
  types::UserConfig c;
  // Starts out on, so the check below shows that FR actively switches it off.
  c.analytics_enabled = true;
  EXPECT_TRUE(analytics::install::resolve_first_run(c, "FR"));
  EXPECT_FALSE(c.analytics_enabled);
  ASSERT_TRUE(c.analytics_install_id);
  // The text form of a version 4 UUID has 36 characters in groups of 8-4-4-4-12. The version digit
  // opens the third group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(c.analytics_install_id->size(), 36u);
  EXPECT_EQ((*c.analytics_install_id)[14], '4');
  const auto id = *c.analytics_install_id;
  // Resolving again with US would switch consent on; the id already present marks the choice as
  // made, so nothing changes.
  EXPECT_FALSE(analytics::install::resolve_first_run(c, "US"));
  EXPECT_EQ(*c.analytics_install_id, id);
  EXPECT_FALSE(c.analytics_enabled);
  types::UserConfig empty_id;
  empty_id.analytics_install_id = "";
  EXPECT_FALSE(analytics::install::resolve_first_run(empty_id, "US"));
  EXPECT_EQ(*empty_id.analytics_install_id, "");

  TempDir home;
  ::setenv("QUORVANE_USER_HOME", home.path.c_str(), 1);
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  storage::user_config::reset_cache_for_testing();
  const auto first = analytics::install::ensure_first_run_resolved();
  EXPECT_TRUE(first.analytics_enabled);
  // Dropping the cache forces the next load to read the disk, which proves that the id was saved
  // and not merely returned.
  storage::user_config::reset_cache_for_testing();
  EXPECT_EQ(storage::user_config::load().analytics_install_id, first.analytics_install_id);
  ::setenv("LC_ALL", "de_DE", 1);
  EXPECT_TRUE(analytics::install::ensure_first_run_resolved().analytics_enabled);  // not resolved again
  ::unsetenv("LC_ALL");
  ::unsetenv("QUORVANE_USER_HOME");
  storage::user_config::reset_cache_for_testing();
}

// ---- launch facts ----

class FakeSystem : public platform::system::System {
 public:
  // Ends in a newline, as a command's output does; the property has to come out without it. The
  // test later assigns an error here.
  std::expected<std::string, std::string> model = std::string("Mac14,2\n");
  std::expected<std::string, std::string> sysctl(std::string_view name) override {
    if (name == "hw.model") return model;
    return std::unexpected(std::string("exit Some(1): sysctl: unknown oid"));
  }
  std::expected<std::string, std::string> product_version() override { return std::string("14.5"); }
  std::optional<platform::system::DiskSpace> disk_space(const std::filesystem::path&) override { return std::nullopt; }
};

TEST(AnalyticsLaunchFacts, FromTheHardwareFactsTheModelAndTheLanguage) {
  TempDir home;
  ::setenv("QUORVANE_USER_HOME", home.path.c_str(), 1);
  storage::user_config::reset_cache_for_testing();
  FakeSystem fake;
  // Declared after fake, so fake is still alive when this is destroyed.
  platform::system::ScopedSystem scoped(fake);
  // The hardware facts come from the caller's check, not from the system asked here (14.5).
  auto p = analytics::launch::current_app_launched_props({.os_version = "26.0", .memory_gb = 24});
  EXPECT_EQ(p.app_version, QUORVANE_VERSION_TEXT);
  EXPECT_EQ(p.os_version, "26.0");
  EXPECT_EQ(p.mac_model, "Mac14,2");
  // 24 is the lowest size in its bucket, which runs up to but not including 32.
  EXPECT_EQ(p.ram_gb_bucket, ev::RamGbBucket::twenty_four);
  EXPECT_EQ(p.locale, "en");  // the defaults' interface language

  types::UserConfig config;
  config.ui_language = "not a tag!";
  ASSERT_TRUE(storage::user_config::save(config));
  // Without this, the language read earlier in the test could be served again from the cache.
  storage::user_config::reset_cache_for_testing();
  fake.model = std::unexpected(std::string("no such oid"));
  // The two texts fail in different ways, the model as an error and the version because a blank
  // and brackets are not allowed in a token, yet both become "unknown".
  p = analytics::launch::current_app_launched_props({.os_version = "26 (beta)", .memory_gb = 8});
  EXPECT_EQ(p.mac_model, "unknown");
  EXPECT_EQ(p.os_version, "unknown");
  EXPECT_EQ(p.ram_gb_bucket, ev::RamGbBucket::under16);
  // The interface language is passed on as saved; no language tag check applies to it here.
  EXPECT_EQ(p.locale, "not a tag!");
  ::unsetenv("QUORVANE_USER_HOME");
  storage::user_config::reset_cache_for_testing();
}

}  // namespace
