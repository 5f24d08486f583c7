// The remote GPU's side jobs through the command table, against a loopback fake that speaks the
// endpoint's protocol (/health with worker counts, /run checking the exact job body and bearer)
// and RunPod's GraphQL (/graphql, exact query body, bearer, pod lists from fixtures). Time is a
// fake clock; the key lives in the keychain and must reach nothing but the request header.
#include "commands/remote_gpu/burstcell_remote.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "log/log.h"
#include "platform/keychain.h"
#include "proc/proc.h"
#include "runtime/clock.h"
#include "runtime/thread_set.h"
#include "storage/user_config.h"

namespace {

namespace bc = commands::burstcell;
namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;
using namespace std::chrono_literals;

// SetUp stores this key in the keychain, and the tests then search for it as plain text in
// requests, files, log events and process output. It has to be a string that turns up nowhere
// else, or those searches would report a leak that did not happen.
constexpr const char* kBurstcellKey = "rp-secret-5d1c0a9e";

// The endpoint "ep1" and RunPod's API on one loopback server.
class Remote {
 public:
  // Registers the three handlers, binds the port and starts the listening thread. When it returns
  // the server is accepting requests, so url() can be used at once.
  Remote() {
    // Runs first in the three handlers. It notes the request before checking the key, so refused
    // requests show up in count() too. The lock ends with this lambda, which lets the handlers
    // take the non-recursive mu again afterwards.
    auto authorised = [this](const httplib::Request& q, httplib::Response& s) {
      std::lock_guard lock(mu);
      seen += q.method + " " + q.path + "\n";
      // The Authorization header is the one place the key belongs. Finding it in another header,
      // in the body or in the request target marks a leak, and the flag stays set for the rest of
      // the test.
      for (const auto& [name, value] : q.headers)
        if (name != "Authorization" && value.find(kBurstcellKey) != std::string::npos) leaked = true;
      if (q.body.find(kBurstcellKey) != std::string::npos || q.target.find(kBurstcellKey) != std::string::npos) leaked = true;
      // The whole header value must match, "Bearer " prefix included. On false the 401 reply is
      // already filled in, and the handler must return without touching it.
      if (q.get_header_value("Authorization") != std::string("Bearer ") + kBurstcellKey) {
        s.status = 401;
        s.set_content(R"({"error":"unauthorised"})", "application/json");
        return false;
      }
      return true;
    };
    // The [=] copies `authorised` into the handler. The lambda is a local of this constructor and
    // would be gone by the time a request arrives if it were captured by reference.
    server.Get("/v2/ep1/health", [=, this](const httplib::Request& q, httplib::Response& s) {
      if (!authorised(q, s)) return;
      // Holds the reply back for up to 1000 × 10 ms = 10 s, longer than the 8 s health limit, yet
      // ends soon after the flag is cleared. It waits before taking mu, so count() and set() are
      // not blocked meanwhile.
      for (int i = 0; i < 1000 && stall_health; ++i) std::this_thread::sleep_for(10ms);
      std::lock_guard lock(mu);
      s.status = health_status;
      s.set_content(health, "application/json");
    });
    server.Post("/v2/ep1/run", [=, this](const httplib::Request& q, httplib::Response& s) {
      if (!authorised(q, s)) return;
      std::lock_guard lock(mu);
      // A job body that differs by a single byte gets 400, which the prewarm tests then see as
      // run_submitted=false where they expect true.
      if (q.body != bc::kPrewarmBody || q.get_header_value("Content-Type") != "application/json") {
        s.status = 400;
        s.set_content(R"({"error":"bad job"})", "application/json");
        return;
      }
      // The body reads as an accepted job whatever the status, so a test that sets run_status to
      // 500 checks that the status decides and not the text.
      s.status = run_status;
      s.set_content(R"({"id":"job-1","status":"IN_QUEUE"})", "application/json");
    });
    server.Post("/graphql", [=, this](const httplib::Request& q, httplib::Response& s) {
      if (!authorised(q, s)) return;
      std::lock_guard lock(mu);
      // The same strictness for the pod query: another body or content type gets 400 and no pod
      // list, so the location tests cannot resolve a place.
      if (q.body != bc::kPodsQueryBody || q.get_header_value("Content-Type") != "application/json") {
        s.status = 400;
        return;
      }
      s.status = graphql_status;
      s.set_content(graphql, "application/json");
    });
    // The system picks a free port, so test processes running side by side do not collide. The
    // port has to be known before the thread starts, because url() reads it without a lock.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop() that comes before the loop runs is lost and the join would wait for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: clearing the stall lets a sleeping health handler finish, stop() ends the
  // accept loop, and then the join can return. Destroying the thread object unjoined would
  // terminate the process.
  ~Remote() {
    stall_health = false;
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Counts where the text occurs in `seen`, so the argument may be a prefix. "GET " counts all GET
  // requests, while "POST /graphql\n" with its newline matches that exact path.
  int count(const std::string& line) {
    std::lock_guard lock(mu);
    int n = 0;
    for (std::size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1)) ++n;
    return n;
  }
  // Replaces a reply text under mu, since a server thread may be reading it. The status fields are
  // atomics and are assigned directly.
  void set(std::string* field, std::string v) {
    std::lock_guard lock(mu);
    *field = std::move(v);
  }

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  // One "METHOD path\n" entry per request in order of arrival, guarded by mu.
  std::string seen;
  std::atomic<bool> leaked{false};
  std::atomic<bool> stall_health{false};
  // The default reply shows one idle worker, so a wake-up in a test that changes nothing is
  // recorded as "warm" with a count of 1.
  std::string health = R"({"jobs":{},"workers":{"idle":1}})";
  std::atomic<int> health_status{200}, run_status{200}, graphql_status{200};
  std::string graphql;
};

// A pod list of endpoint "ep1" (and a stranger's endpoint before it).
std::string pods(const std::string& list) {
  // The stranger's endpoint comes first and has a running pod in EU-NO-1. A lookup that took the
  // first endpoint instead of matching the id "ep1" would give that place. `list` is raw JSON,
  // pods separated by commas; an empty one leaves ep1 without pods.
  return R"({"data":{"myself":{"endpoints":[{"id":"other","pods":[{"id":"x","desiredStatus":"RUNNING","machine":{"dataCenterId":"EU-NO-1"}}]},)"
         R"({"id":"ep1","pods":[)" + list + "]}]}}}";
}

// Ties one Remote and one fake clock to a temporary home. The tests go through call(), the command
// table's entry, and reach into the bc namespace where a command cannot do the job, as with the
// cancel flag or a restart.
class Burstcell : public commands::testing::Library {
 protected:
  // The environment variable comes before the key so that the key goes into the in-memory
  // keychain, and the base class must have set up its home before the configuration folder is
  // asked for. The caches are cleared last, once the key, the endpoint and the clock are in place.
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
    ASSERT_TRUE(platform::keychain::set("quorvane-runpod", "default", kBurstcellKey));
    ::setenv("QUORVANE_RUNPOD_API_BASE", remote.url().c_str(), 1);
    config = storage::user_config::config_dir();
    select(types::BurstcellBackend::runpod);
    // The configured URL ends in /openai/v1, while the fake serves /v2/ep1/health and /v2/ep1/run.
    // The side jobs must therefore work out the endpoint's root from it; the import test gives the
    // root without that suffix and expects the same paths.
    put(config / "burstcell-endpoints.json", R"({"endpoints":{"us":")" + remote.url() + R"(/v2/ep1/openai/v1"}})");
    bc::use_clock(&clock);
    bc::reset_state_for_testing();
  }
  // The clock pointer is dropped first, because `clock` is a member of this fixture and dies with
  // it. The environment variables are removed so that later tests in the process do not inherit
  // them.
  void TearDown() override {
    bc::use_clock(nullptr);
    bc::reset_state_for_testing();
    (void)platform::keychain::remove("quorvane-runpod", "default");
    for (const char* v : {"QUORVANE_KEYCHAIN", "QUORVANE_RUNPOD_API_BASE"}) ::unsetenv(v);
    Library::TearDown();
  }
  // Loads, changes and saves the configuration, so other settings survive. The change counts from
  // the next command on without a reset, which lets a test switch backends halfway.
  void select(types::BurstcellBackend backend) {
    auto c = storage::user_config::load();
    c.burstcell_backend = backend;
    c.ai_engine_configured = true;  // a remote engine the user chose, kept as chosen
    ASSERT_TRUE(storage::user_config::save(c).has_value());
  }
  std::string warmth() { return call("get_burstcell_warmth").json; }
  std::string warmth_log() { return slurp(config / "logs" / bc::kWarmthLog); }
  // The last complete line without its newline; the text must end in one. For "a\nb\n" the final
  // newline is at 3 and the one before it at 1, so the result is substr(2, 1) = "b". With a single
  // line there is no earlier newline and the result starts at 0.
  std::string last_line(const std::string& text) {
    auto end = text.rfind('\n');
    auto start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  }
  // Nothing the app wrote under the home holds the key.
  void expect_key_nowhere() {
    // Covers what went over the network; the loop below covers what was written to disk.
    EXPECT_FALSE(remote.leaked);
    for (const auto& e : fsys::recursive_directory_iterator(home))
      if (e.is_regular_file()) { EXPECT_EQ(slurp(e.path()).find(kBurstcellKey), std::string::npos) << e.path(); }
  }

  // Constructed before SetUp runs, which is why SetUp can already put its URL into the environment
  // and the endpoints file.
  Remote remote;
  runtime::FakeClock clock;  // 2025-01-01T00:00:00Z = 1735689600
  fsys::path config;
};

// Pins how a phase is chosen: "warm" if ready, running and idle add up to more than 0, otherwise
// "warming" if workers are initializing or the job was accepted, otherwise "cold". Worked counts:
// 4294967299 is 2^32 + 3, so its low 32 bits count as 3; two times 4294967295 plus 7 stops at
// 4294967295 instead of wrapping round.
TEST_F(Burstcell, PrewarmRecordsThePhaseTheEndpointShows) {
  struct Case {
    std::string health;
    int health_status, run_status;
    std::string phase;
    std::uint32_t workers;
    std::string detail;
  } cases[] = {
      {R"({"workers":{"idle":1}})", 200, 200, "warm", 1, "health_ok=true warm=1 init=0 run_submitted=true"},
      {R"({"workers":{"ready":2,"running":1,"idle":0,"initializing":3}})", 200, 500, "warm", 3,
       "health_ok=true warm=3 init=3 run_submitted=false"},
      // Health unreachable, the job accepted.
      {"", 503, 200, "warming", 0, "health_ok=false warm=0 init=0 run_submitted=true"},
      {R"({"workers":{"initializing":2}})", 200, 500, "warming", 0, "health_ok=true warm=0 init=2 run_submitted=false"},
      {R"({"workers":{}})", 200, 200, "warming", 0, "health_ok=true warm=0 init=0 run_submitted=true"},
      {"not json", 200, 500, "cold", 0, "health_ok=true warm=0 init=0 run_submitted=false"},
      {R"({"workers":[1,2]})", 200, 500, "cold", 0, "health_ok=true warm=0 init=0 run_submitted=false"},
      // Counts: low 32 bits of whole numbers, nothing else counted, the sum saturating.
      {R"({"workers":{"ready":4294967299,"running":-4,"idle":1.5,"initializing":"2"}})", 200, 500, "warm", 3,
       "health_ok=true warm=3 init=0 run_submitted=false"},
      {R"({"workers":{"ready":4294967295,"running":4294967295,"idle":7}})", 200, 200, "warm", 4294967295u,
       "health_ok=true warm=4294967295 init=0 run_submitted=true"},
      {"", 500, 500, "cold", 0, "health_ok=false warm=0 init=0 run_submitted=false"},
      // An empty reply reads as no workers; one too large to be a health reply as no answer.
      {"", 200, 200, "warming", 0, "health_ok=true warm=0 init=0 run_submitted=true"},
      {R"({"workers":{"idle":1},"pad":")" + std::string(2u << 20, 'x') + R"("})", 200, 500, "cold", 0,
       "health_ok=false warm=0 init=0 run_submitted=false"},
  };
  // Created before the first wake-up so that log events from all the cases are there for the key
  // search at the end.
  logging::CaptureSink logs;
  int n = 0;
  for (const auto& c : cases) {
    remote.set(&remote.health, c.health);
    remote.health_status = c.health_status;
    remote.run_status = c.run_status;
    // One second per case gives each its own updated_at, so a phase left over from the case before
    // cannot pass for the new one.
    clock.advance(1s);
    // The command succeeds with "null" even when the endpoint answers 500: a failed wake-up shows
    // in the phase, not as a command error.
    auto r = call("prewarm_burstcell", R"({"trigger":"meeting_opened"})");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, "null");
    ++n;
    // The fake clock starts at 1735689600, so the first case expects 1735689601.0. Whole seconds
    // are still written with ".0".
    const std::string ts = std::to_string(1735689600 + n) + ".0";
    const std::string shown = c.phase;
    EXPECT_EQ(warmth(), R"({"phase":")" + shown + R"(","workers_running":)" + std::to_string(c.workers) +
                            R"(,"updated_at":)" + ts + R"(,"last_trigger":"meeting_opened"})")
        << c.health;
    // The log line and the warmth reply must agree on time, phase and workers; the detail text is
    // in the log alone.
    EXPECT_EQ(last_line(warmth_log()), R"({"ts":)" + ts + R"(,"trigger":"meeting_opened","phase":")" + c.phase +
                                           R"(","workers_running":)" + std::to_string(c.workers) + R"(,"detail":")" +
                                           c.detail + R"("})");
  }
  // One health check and one job per wake-up; the job body exact and authorised (the fake
  // answers 400 or 401 otherwise).
  EXPECT_EQ(remote.count("GET /v2/ep1/health\n"), n);
  EXPECT_EQ(remote.count("POST /v2/ep1/run\n"), n);
  // Counted before the next wake-up adds its own line. Equality with n shows that lines are
  // appended, neither overwritten nor doubled.
  std::size_t lines = 0;
  for (char ch : warmth_log()) lines += ch == '\n';
  EXPECT_EQ(lines, static_cast<std::size_t>(n));
  // A trigger left out is the user's asking.
  call("prewarm_burstcell");
  EXPECT_NE(warmth().find(R"("last_trigger":"manual")"), std::string::npos);
  // The fake compares the job with this same constant and so would accept an edited one. The
  // length check is what notices a change to the text itself.
  EXPECT_EQ(bc::kPrewarmBody.size(), 181u);
  expect_key_nowhere();
  for (const auto& e : logs.events()) EXPECT_EQ(logging::format_event(e).find(kBurstcellKey), std::string::npos);
}

// The phase is worked out when it is read, from its age on the fake clock, so time alone can turn
// it "cold" without a new wake-up.
TEST_F(Burstcell, WarmthDecaysWithAgeAndOnlyWakeUpsSetIt) {
  EXPECT_EQ(warmth(), R"({"phase":"cold","workers_running":0,"updated_at":0.0,"last_trigger":null})");
  call("prewarm_burstcell", R"({"trigger":"launch"})");
  EXPECT_NE(warmth().find(R"("phase":"warm")"), std::string::npos);
  // An age of exactly 35 s is still "warm"; the second after it is not.
  clock.advance(35s);
  EXPECT_NE(warmth().find(R"("phase":"warm")"), std::string::npos);
  clock.advance(1s);
  // Decay changes the phase alone. The worker count, the time and the trigger stay as recorded, so
  // updated_at still shows 1735689600 although the clock reads 1735689636.
  EXPECT_EQ(warmth(), R"({"phase":"cold","workers_running":1,"updated_at":1735689600.0,"last_trigger":"launch"})");

  // An initializing worker with none ready gives "warming", which has its own, longer limit: 400 +
  // 20 = 420 s still counts, 421 s does not.
  remote.set(&remote.health, R"({"workers":{"initializing":1}})");
  call("prewarm_burstcell", R"({"trigger":"import"})");
  clock.advance(400s);
  EXPECT_NE(warmth().find(R"("phase":"warming")"), std::string::npos);
  clock.advance(20s);
  EXPECT_NE(warmth().find(R"("phase":"warming")"), std::string::npos);  // 420 s: still
  clock.advance(1s);
  EXPECT_NE(warmth().find(R"("phase":"cold")"), std::string::npos);

  // Another backend: nothing is asked and the warmth stays as it was.
  const std::string before = warmth();
  // The prefix "GET " takes in all health checks so far. Comparing with this number later shows
  // that no new one was sent.
  const int calls = remote.count("GET ");
  for (auto other : {types::BurstcellBackend::tvrn4b, types::BurstcellBackend::self_hosted}) {
    select(other);
    EXPECT_EQ(call("prewarm_burstcell", R"({"trigger":"x"})").json, "null");
    EXPECT_EQ(warmth(), before);
  }
  EXPECT_EQ(remote.count("GET "), calls);

  // Selected but no configuration resolves: recorded cold, said on standard error.
  select(types::BurstcellBackend::runpod);
  (void)platform::keychain::remove("quorvane-runpod", "default");
  ::testing::internal::CaptureStderr();
  // With the key gone from the keychain the attempt ends before the network, but it is still
  // logged. That differs from an unselected backend, which leaves both the warmth and the trigger
  // alone.
  call("prewarm_burstcell", R"({"trigger":"t1"})");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[prewarm_burstcell] t1: prewarm skipped (prewarm_error)\n"), std::string::npos) << err;
  EXPECT_NE(last_line(warmth_log()).find(R"("trigger":"t1","phase":"cold","workers_running":0,"detail":"prewarm_error")"),
            std::string::npos);
  EXPECT_EQ(remote.count("GET "), calls);
}

// Calls fire_prewarm directly, because the command has no way to pass a cancel flag. The stalled
// health reply keeps the transfer open while another thread raises the flag.
TEST_F(Burstcell, AWakeUpCutShortRecordsNothing) {
  remote.stall_health = true;
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    // Leaves time for the health request to be under way, so that the flag interrupts a running
    // transfer and not one still to begin.
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  bc::fire_prewarm("launch", &cancel);
  // Joined before the check so that a failure cannot leave the function with the thread still
  // using `cancel`.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);  // well inside the 8 s health limit
  remote.stall_health = false;
  // Neither the log nor the cached warmth may change. A cut-short attempt recorded as "cold" would
  // say something about the endpoint that was not found out.
  EXPECT_FALSE(fsys::exists(config / "logs" / bc::kWarmthLog));
  EXPECT_NE(warmth().find(R"("last_trigger":null)"), std::string::npos);
}

TEST_F(Burstcell, ActiveJobsFromTheirMarkersOldestFirst) {
  EXPECT_EQ(call("get_burstcell_active").json, "[]");
  put(config / "burstcell_active_b.json", R"({"meeting_id":"m2","label":"Summary","started_at":20})");
  put(config / "burstcell_active_a.json", R"({"meeting_id":null,"label":"Ask","started_at":10.5,"extra":1})");
  put(config / "burstcell_active_c.json.bak", R"({"meeting_id":"m3","label":"Old","started_at":1})");
  put(config / "burstcell_active_d.txt", R"({"meeting_id":"m4","label":"Txt","started_at":2})");
  // One marker without started_at is reported and left out; it must not cost the caller the other
  // jobs.
  put(config / "burstcell_active_bad.json", R"({"label":"no start"})");
  put(config / "burstcell_active_huge.json", std::string(2 << 20, ' '));
  ::testing::internal::CaptureStderr();
  const auto r = call("get_burstcell_active");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The unknown field "extra" is dropped, a null meeting_id stays null, and the whole number 20
  // comes back as 20.0.
  EXPECT_EQ(r.json, R"([{"meeting_id":null,"label":"Ask","started_at":10.5},{"meeting_id":"m2","label":"Summary","started_at":20.0}])");
  EXPECT_NE(err.find("[burstcell] parse \"" + (config / "burstcell_active_bad.json").string() +
                     "\" failed: missing field `started_at`"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("huge"), std::string::npos);  // unreadable (too large): passed over in silence
  EXPECT_EQ(bc::serialize_active_job({"m", "L", 1}), R"({"meeting_id":"m","label":"L","started_at":1.0})");
  // No configuration folder at all: an empty list, nothing said.
  fsys::remove_all(config);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("get_burstcell_active").json, "[]");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Pins which pod is chosen and how its place is named. With r1 running but lacking machine data,
// s1 wins over r2, although r2 is running and has data, because s1 comes earlier in the list. A
// pod without an id gives an empty worker_id, and an unknown place still counts as "resolved",
// with null for city, country and map point.
TEST_F(Burstcell, LocationOfTheWorkerFromItsDataCentre) {
  struct Case {
    std::string pods;
    std::string want;  // the reply after "status"
  } cases[] = {
      {R"({"id":"p1","desiredStatus":"RUNNING","machine":{"location":"Europe","dataCenterId":"EU-RO-1","gpuTypeId":"NVIDIA A40"}})",
       R"("resolved","dc_id":"EU-RO-1","region":"Europe","city":"Bucharest","country":"Romania","lat":44.43,"lng":26.1,"gpu":"NVIDIA A40","worker_id":"p1")"},
      // CA outside the US is not California: the location text decides.
      {R"({"id":"p2","desiredStatus":"RUNNING","machine":{"location":"Canada","dataCenterId":"EU-CA-2"}})",
       R"("resolved","dc_id":"EU-CA-2","region":"Canada","city":"Canada","country":"Canada","lat":56.0,"lng":-106.0,"gpu":null,"worker_id":"p2")"},
      {R"({"id":"p3","desiredStatus":"RUNNING","machine":{"dataCenterId":"US-CA-1"}})",
       R"("resolved","dc_id":"US-CA-1","region":null,"city":"San Jose, CA","country":"United States","lat":37.34,"lng":-121.89,"gpu":null,"worker_id":"p3")"},
      {R"({"id":"p4","desiredStatus":"RUNNING","machine":{"dataCenterId":"CA-MTL-3"}})",
       R"("resolved","dc_id":"CA-MTL-3","region":null,"city":"Montréal","country":"Canada","lat":45.5,"lng":-73.57,"gpu":null,"worker_id":"p4")"},
      {R"({"id":"p5","desiredStatus":"RUNNING","machine":{"dataCenterId":"EU-IS-1"}})",
       R"("resolved","dc_id":"EU-IS-1","region":null,"city":"Reykjavík","country":"Iceland","lat":64.15,"lng":-21.94,"gpu":null,"worker_id":"p5")"},
      // Ids that name no place, and a place only the location text knows.
      {R"({"id":"p6","desiredStatus":"RUNNING","machine":{"location":"Mars","dataCenterId":"XX-ZZ-9"}})",
       R"("resolved","dc_id":"XX-ZZ-9","region":"Mars","city":null,"country":null,"lat":null,"lng":null,"gpu":null,"worker_id":"p6")"},
      {R"({"desiredStatus":"RUNNING","machine":{"location":"SE Asia","dataCenterId":"sg"}})",
       R"("resolved","dc_id":"sg","region":"SE Asia","city":"Singapore","country":"Singapore","lat":1.35,"lng":103.82,"gpu":null,"worker_id":"")"},
      // The running pod without machine data: the first pod that has it, whatever its status.
      {R"({"id":"r1","desiredStatus":"RUNNING","machine":{}},{"id":"s1","desiredStatus":"EXITED","machine":{"dataCenterId":"US-TX-3"}},{"id":"r2","desiredStatus":"RUNNING","machine":{"dataCenterId":"EU-SE-1"}})",
       R"("resolved","dc_id":"US-TX-3","region":null,"city":"Dallas, TX","country":"United States","lat":32.78,"lng":-96.8,"gpu":null,"worker_id":"s1")"},
      {R"({"id":"r1","desiredStatus":"RUNNING","machine":{"dataCenterId":""}},{"id":"s2","desiredStatus":"EXITED","machine":{"dataCenterId":"EU-DK-1"}})",
       R"("resolved","dc_id":"EU-DK-1","region":null,"city":"Copenhagen","country":"Denmark","lat":55.68,"lng":12.57,"gpu":null,"worker_id":"s2")"},
  };
  int n = 0;
  for (const auto& c : cases) {
    remote.set(&remote.graphql, pods(c.pods));
    clock.advance(1s);
    ++n;
    ::testing::internal::CaptureStderr();
    // Forced, because the place found by the case before is a second old and would otherwise be
    // returned from the cache.
    const auto r = call("refresh_burstcell_location", R"({"force":true})");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string ts = std::to_string(1735689600 + n) + ".0";
    EXPECT_EQ(r.json, R"({"status":)" + c.want + R"(,"updated_at":)" + ts + "}") << c.pods;
    EXPECT_NE(err.find("[burstcell_location] resolved dc="), std::string::npos) << err;
    EXPECT_EQ(call("get_burstcell_location").json, r.json);
    // The file matches the command's reply byte for byte, and each resolved place replaces the one
    // before it.
    EXPECT_EQ(slurp(config / bc::kLocationFile), r.json);  // the file holds the last resolved place
  }
  // One query per case: the reads through get_burstcell_location in the loop were answered from
  // the cache.
  EXPECT_EQ(remote.count("POST /graphql\n"), n);
  expect_key_nowhere();
}

// Follows one cache through its life: nothing known, failed lookups, a resolved place, reuse, a
// failed refresh and a restart. The steps build on each other, so their order matters.
TEST_F(Burstcell, LocationIsReusedForFifteenMinutesAndKeptWhenALookupFails) {
  EXPECT_EQ(call("get_burstcell_location").json,
            R"({"status":"unknown","dc_id":null,"region":null,"city":null,"country":null,"lat":null,"lng":null,"gpu":null,"worker_id":null,"updated_at":0.0})");
  // Lookups that give nothing while nothing was known: "locating", with the time of the try.
  for (const std::string& reply : {std::string("not json"), std::string("[]"), pods(""),
                                  pods(R"({"id":"p","desiredStatus":"RUNNING","machine":{"dataCenterId":7}})"),
                                  std::string(R"({"data":{"myself":{"endpoints":[{"id":"ep1","pods":{}}]}}})"),
                                  std::string(5u << 20, '[')}) {
    remote.set(&remote.graphql, reply);
    clock.advance(1s);
    // Not forced, yet a lookup runs for every reply although they are one second apart: the 900 s
    // reuse does not hold back a lookup while no place is resolved.
    const auto r = call("refresh_burstcell_location", R"({"force":false})");
    EXPECT_EQ(r.json.substr(0, 20), R"({"status":"locating")") << reply.substr(0, 80);
    EXPECT_NE(r.json.find(R"("updated_at":)" + std::to_string(static_cast<long>(bc::now_seconds())) + ".0}"),
              std::string::npos);
  }
  EXPECT_FALSE(fsys::exists(config / bc::kLocationFile));  // only resolved places are written

  remote.set(&remote.graphql, pods(R"({"id":"p1","desiredStatus":"RUNNING","machine":{"dataCenterId":"EU-NL-1","gpuTypeId":"L4"}})"));
  const auto first = call("refresh_burstcell_location");
  EXPECT_NE(first.json.find(R"("city":"Amsterdam")"), std::string::npos);
  const int asked = remote.count("POST /graphql\n");
  clock.advance(600s);  // ten minutes later: the cached place, RunPod not asked
  // The whole reply is equal, updated_at included, so answering from the cache does not make the
  // place look newer.
  EXPECT_EQ(call("refresh_burstcell_location", R"({"force":false})").json, first.json);
  EXPECT_EQ(remote.count("POST /graphql\n"), asked);
  // Past 900 s a lookup runs; when it fails the place stays, with a fresh time.
  clock.advance(300s);
  // The clock has moved 600 + 300 = 900 s since the place was found, so a lookup runs at exactly
  // that age. The 500 makes it fail.
  remote.graphql_status = 500;
  const auto kept = call("refresh_burstcell_location");
  EXPECT_EQ(remote.count("POST /graphql\n"), asked + 1);
  EXPECT_NE(kept.json.find(R"("status":"resolved","dc_id":"EU-NL-1")"), std::string::npos);
  EXPECT_NE(kept.json.find(R"("updated_at":)" + std::to_string(static_cast<long>(bc::now_seconds())) + ".0}"),
            std::string::npos);
  // The file is rewritten too, so after a restart the place carries the time of the failed try and
  // not that of the first success.
  EXPECT_EQ(slurp(config / bc::kLocationFile), kept.json);

  // After a restart the file's place is shown at once; a damaged file leaves "unknown".
  bc::reset_state_for_testing();
  // The reset stands for a restart: the memory is empty, and the first read has to take the place
  // from the file.
  EXPECT_EQ(call("get_burstcell_location").json, kept.json);
  bc::reset_state_for_testing();
  // Written after a second reset, since the file is read on the first request alone. It says
  // "resolved" but lacks the other fields, and must not be taken as a place.
  put(config / bc::kLocationFile, R"({"status":"resolved"})");
  EXPECT_NE(call("get_burstcell_location").json.find(R"("status":"unknown")"), std::string::npos);

  // A wrong key: RunPod refuses it (401) and nothing is resolved.
  remote.graphql_status = 200;
  // The status is back at 200, so the fake's 401 is the one reason left to fail. The result is
  // "locating" and not a kept place, because the damaged file had left nothing to keep.
  ASSERT_TRUE(platform::keychain::set("quorvane-runpod", "default", "wrong"));
  EXPECT_NE(call("refresh_burstcell_location", R"({"force":true})").json.find(R"("status":"locating")"), std::string::npos);
}

TEST_F(Burstcell, LocationNeedsTheBackendAndAnEndpointId) {
  // A base URL that ends in a host name has no endpoint id.
  put(config / "burstcell-endpoints.json", R"({"endpoints":{"us":"https://api.runpod.ai/"}})");
  ::testing::internal::CaptureStderr();
  // Forcing does not get past a missing endpoint id. The status stays "unknown" and does not
  // become "locating", since no lookup was tried.
  auto r = call("refresh_burstcell_location", R"({"force":true})");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[burstcell_location] resolve skipped (endpoint_missing)\n"), std::string::npos) << err;
  EXPECT_NE(r.json.find(R"("status":"unknown")"), std::string::npos);
  // No configuration at all.
  fsys::remove(config / "burstcell-endpoints.json");
  ::testing::internal::CaptureStderr();
  call("refresh_burstcell_location", R"({"force":true})");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[burstcell_location] resolve skipped (prewarm_error)\n"), std::string::npos) << err;
  // Another backend: the cached place, nothing asked.
  put(config / "burstcell-endpoints.json", R"({"endpoints":{"us":")" + remote.url() + R"(/v2/ep1"}})");
  // The endpoints file is valid again, so the backend is the one thing that stops the lookup.
  select(types::BurstcellBackend::self_hosted);
  call("refresh_burstcell_location", R"({"force":true})");
  // The count covers the whole test, so it also shows that the two skipped lookups above sent
  // nothing.
  EXPECT_EQ(remote.count("POST /graphql"), 0);
  // A string where a boolean belongs is an error of the command, not read as true or as left out.
  EXPECT_EQ(call("refresh_burstcell_location", R"({"force":"yes"})").ok, false);
}

TEST_F(Burstcell, AnImportWakesTheEndpointBeforeTheOneShotProcessEnds) {
  // The one-shot client: it prints its reply, and its wake-up still reaches the endpoint before
  // the process is gone. The key is in the user's own file here (the child has no keychain).
  put(config / "burstcell-endpoints.json",
      R"({"endpoints":{"us":")" + remote.url() + R"(/v2/ep1"},"api_key":")" + kBurstcellKey + R"("})");
  const fsys::path audio = base / "Weekly sync.wav";
  put(audio, "RIFF-not-really-audio");
  const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  // The child gets the test's home, so both share one configuration folder and log. The two unset
  // variables would defeat the test: one turns the wake-up off, and the other was set by SetUp for
  // this process.
  auto r = proc::run(exe, {"invoke", "import_audio", R"({"path":")" + audio.string() + R"("})"},
                     proc::Options{.env = {{"HOME", home.string()}, {"QUORVANE_USER_HOME", home.string()},
                                           {"QUORVANE_MEETING_ROOT", root.string()},
                                           {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"},
                                           {"QUORVANE_MORDANE_CLI", "/bin/true"}},
                                   .unset_env = {"QUORVANE_IMPORT_NO_SPAWN", "QUORVANE_KEYCHAIN"},
                                   .timeout = 120s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_NE(r->out.find(R"("deduped":false)"), std::string::npos) << r->out;
  // Read straight after the process has ended, with no waiting: a wake-up on a background thread
  // must have finished before the exit.
  EXPECT_EQ(remote.count("GET /v2/ep1/health\n"), 1);
  EXPECT_EQ(remote.count("POST /v2/ep1/run\n"), 1);
  const std::string line = last_line(warmth_log());
  EXPECT_NE(line.find(R"("trigger":"import","phase":"warm","workers_running":1)"), std::string::npos) << line;
  EXPECT_EQ(r->out.find(kBurstcellKey), std::string::npos);
  EXPECT_EQ(r->err.find(kBurstcellKey), std::string::npos);
  // The flag is checked alone here. expect_key_nowhere() would fail, because this test itself put
  // the key into a file under the home.
  EXPECT_FALSE(remote.leaked);

  // With the spawn turned off nothing is queued and nothing woken.
  put(base / "Other.wav", "other bytes");
  ::setenv("QUORVANE_IMPORT_NO_SPAWN", "1", 1);
  EXPECT_TRUE(call("import_audio", R"({"path":")" + (base / "Other.wav").string() + R"("})").ok);
  ::unsetenv("QUORVANE_IMPORT_NO_SPAWN");
  // Gives a wake-up started by mistake the time to reach the fake; without the wait the count
  // below could pass too early.
  EXPECT_TRUE(runtime::background_threads().wait_idle(30s));
  EXPECT_EQ(remote.count("GET /v2/ep1/health\n"), 1);
}

// A wake-up started with spawn_prewarm belongs to runtime::background_threads(), so waiting for
// that set to go idle is enough to see its result.
TEST_F(Burstcell, PrewarmThreadsAreOwnedAndWaitedFor) {
  // spawn_prewarm returns at once; the wake-up finishes on the owner's thread.
  bc::spawn_prewarm("launch");
  ASSERT_TRUE(runtime::background_threads().wait_idle(30s));
  EXPECT_NE(warmth().find(R"("last_trigger":"launch")"), std::string::npos);
  EXPECT_EQ(remote.count("POST /v2/ep1/run\n"), 1);
  // The front end's way in: the bridge answers as the dispatcher does.
  EXPECT_EQ(bridge_call("get_burstcell_warmth", "{}"), std::make_pair(200, warmth()));
  auto located = bridge_call("refresh_burstcell_location", R"({"force":true})");
  EXPECT_EQ(located.first, 200);
  EXPECT_TRUE(located.second.starts_with(R"({"status":"locating")")) << located.second;  // no pods served
  // Unlike spawn_prewarm, the command answers after the wake-up is done, so the next count needs
  // no wait: one job from the spawn and one from here make 2.
  EXPECT_EQ(bridge_call("prewarm_burstcell", R"({"trigger":"meeting_opened"})"), std::make_pair(200, std::string("null")));
  EXPECT_EQ(remote.count("POST /v2/ep1/run\n"), 2);
  EXPECT_EQ(bridge_call("get_burstcell_active", "{}"), std::make_pair(200, std::string("[]")));
}

}  // namespace
