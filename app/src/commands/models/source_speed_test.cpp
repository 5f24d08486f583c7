/*
 * Tests the probe, the ranking and the source choice against HTTP servers on loopback ports, with
 * delays standing in for slow hosts and port 1 for a host that refuses connections. Request
 * counters show whether an answer came from the network or from the cache. The cache, the
 * environment switches and the preferred source are shared by the whole process, so tests that
 * measure start by forgetting earlier results and unset the variables they changed.
 */
#include "commands/models/source_speed.h"
#include "commands/models/source_speed_internal.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ss = commands::source_speed;
namespace cp = commands::coreml_provision;
using namespace std::chrono_literals;

// A loopback source serving the probed file; `delay` holds each answer back, `hang` never answers
// until the server goes away.
class Source {
 public:
  // The body is 64 KiB, well below the 2 MiB a probe asks for, so a probe gets the whole file and
  // the delay dominates the measured speed.
  explicit Source(std::chrono::milliseconds delay = 0ms, bool hang = false) {
    body_.assign(64 * 1024, 'x');
    server_.Get(R"(/.*)", [this, delay, hang](const httplib::Request& req, httplib::Response& res) {
      // Counted before any waiting, so a request that hangs or is abandoned by its client is
      // included.
      ++requests_;
      last_path_ = req.path;
      if (hang) {
        std::unique_lock lock(mu_);
        // The predicate covers the case where `closing_` was set before the wait began, when the
        // notification alone would be missed.
        cv_.wait(lock, [&] { return closing_; });
        return;
      }
      std::this_thread::sleep_for(delay);
      res.set_content(body_, "application/octet-stream");
    });
    // Binding happens before the thread starts, so the port is known to base() and the system
    // picks a free one for each Source. A different port also means a different cache key.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // `closing_` is set and signalled before the server stops: a handler still waiting would
  // otherwise keep its worker busy, and the join below would not return.
  ~Source() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string last_path() const { return last_path_; }

 private:
  httplib::Server server_;
  std::string body_;
  std::atomic<int> requests_{0};
  std::string last_path_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Read and written under `mu_`, together with `cv_`.
  bool closing_ = false;
  int port_ = 0;
  std::thread thread_;
};

TEST(SourceProbe, AnswersSpeedsAndAbandonedHangs) {
  ss::forget_measurements();
  Source fast, slow(250ms), hanging(0ms, true);
  const auto f = ss::probe_source(fast.base() + "/model.onnx");
  const auto s = ss::probe_source(slow.base() + "/model.onnx");
  EXPECT_TRUE(f.answered);
  EXPECT_TRUE(s.answered);
  // Both send the same 64 KiB, but the slow one waits 250 ms first, which holds its average to
  // about 262144 bytes per second at most.
  EXPECT_GT(f.speed, s.speed);
  // A source that never answers is given up at the total limit and counts as not answered.
  EXPECT_EQ(ss::probe_source(hanging.base() + "/model.onnx", {.connect = 200ms, .total = 300ms}), ss::Probe{});
  // A refused connection and a missing file are no answer either.
  EXPECT_EQ(ss::probe_source("http://127.0.0.1:1/model.onnx"), ss::Probe{});
  httplib::Server missing;
  missing.Get("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const int port = missing.bind_to_any_port("127.0.0.1");
  std::thread t([&] { missing.listen_after_bind(); });
  while (!missing.is_running()) std::this_thread::sleep_for(1ms);
  // The server does answer here, but the probe treats a 404 as a failure and its body is not
  // counted as a measurement.
  EXPECT_FALSE(ss::probe_source("http://127.0.0.1:" + std::to_string(port) + "/model.onnx").answered);
  missing.stop();
  t.join();

  // Switched off, nothing is sent.
  ::setenv("TOVRIN_SOURCE_PROBE", "off", 1);
  // The speed of `fast` is already in the cache, yet the result is empty, because the switch is
  // looked at before the cache.
  EXPECT_EQ(ss::probe_source(fast.base() + "/model.onnx"), ss::Probe{});
  ::setenv("TOVRIN_SOURCE_PROBE", "0", 1);
  EXPECT_EQ(ss::probe_source(fast.base() + "/model.onnx"), ss::Probe{});
  ::unsetenv("TOVRIN_SOURCE_PROBE");
  // The single request is the first probe of this test; the two made while switched off added
  // none.
  EXPECT_EQ(fast.requests(), 1);
}

TEST(SourceRanking, HostKeys) {
  // The port stays in the key, while path and query are dropped.
  EXPECT_EQ(ss::host_of("https://hub.example:8443/org/m/resolve/main/x.bin?dl=1"), "https://hub.example:8443");
  EXPECT_EQ(ss::host_of("https://hub.example"), "https://hub.example");
  EXPECT_EQ(ss::host_of("hub.example/x"), "hub.example/x");  // no "://": its own key
  std::set<std::string> seen;
  EXPECT_TRUE(ss::needs_probe(seen, "https://a.example/1"));
  // Another path on a host already in `seen` needs no second probe, even though nothing has been
  // measured.
  EXPECT_FALSE(ss::needs_probe(seen, "https://a.example/2"));
  EXPECT_TRUE(ss::needs_probe(seen, "https://b.example/1"));
}

TEST(SourceRanking, FastestFirstFailuresLastEachHostOnce) {
  ss::forget_measurements();
  Source slow(300ms), fast;
  const std::string dead = "http://127.0.0.1:1/m.bin";
  // Second source fails, third is faster than the first: third, first, second.
  const std::vector<std::string> urls = {slow.base() + "/m.bin", dead, fast.base() + "/m.bin"};
  // The failed source gets the lowest key, so it moves from second place to last although it
  // refuses at once.
  EXPECT_EQ(ss::rank_sources_by_speed(urls), (std::vector<std::string>{urls[2], urls[0], urls[1]}));
  // The ranking asks for every URL twice, from a thread and again when building its keys; one
  // request shows the second pass used the cache.
  EXPECT_EQ(slow.requests(), 1);
  EXPECT_EQ(fast.requests(), 1);
  // Measured hosts answer from the cache; two URLs on one host keep their order.
  const std::vector<std::string> again = {dead, slow.base() + "/a", slow.base() + "/b", fast.base() + "/c"};
  // The paths are new but the hosts are not. Both slow URLs share one stored speed and tie, so
  // "/a" stays ahead of "/b", and the dead host drops from first to last.
  EXPECT_EQ(ss::rank_sources_by_speed(again), (std::vector<std::string>{again[3], again[1], again[2], again[0]}));
  EXPECT_EQ(slow.requests(), 1);
  EXPECT_EQ(fast.requests(), 1);
}

TEST(SourceRanking, UnmeasuredCases) {
  ss::forget_measurements();
  Source a, b(50ms);
  // A list of one is returned before any probe, which the request count below confirms.
  const std::vector<std::string> one = {b.base() + "/x"};
  EXPECT_EQ(ss::rank_sources_by_speed(one), one);
  // The slower source is listed first, so an unchanged order means no ranking took place, and a
  // swapped one means it did.
  const std::vector<std::string> two = {b.base() + "/x", a.base() + "/x"};
  for (const char* off : {"0", "off"}) {
    ::setenv("TOVRIN_SOURCE_PROBE", off, 1);
    EXPECT_EQ(ss::rank_sources_by_speed(two), two) << off;
  }
  EXPECT_EQ(a.requests() + b.requests(), 0);
  ::setenv("TOVRIN_SOURCE_PROBE", "OFF", 1);  // case matters: this is not off
  // With probing on, the source without the 50 ms delay overtakes the other.
  EXPECT_EQ(ss::rank_sources_by_speed(two), (std::vector<std::string>{two[1], two[0]}));
  ::unsetenv("TOVRIN_SOURCE_PROBE");
  // A 404 measures nothing and sorts last; when all fail the order is the input's.
  ss::forget_measurements();
  httplib::Server missing;
  missing.Get("/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const int port = missing.bind_to_any_port("127.0.0.1");
  std::thread t([&] { missing.listen_after_bind(); });
  while (!missing.is_running()) std::this_thread::sleep_for(1ms);
  const std::vector<std::string> failing = {"http://127.0.0.1:" + std::to_string(port) + "/x", "http://127.0.0.1:1/x"};
  // Both keys are -1, one from a 404 and one from a refused connection, so the stable sort leaves
  // them as given.
  EXPECT_EQ(ss::rank_sources_by_speed(failing), failing);
  // The failing host now answers from the cache, while `a` is measured afresh because the cache
  // was cleared above.
  const std::vector<std::string> mixed = {failing[0], a.base() + "/x"};
  EXPECT_EQ(ss::rank_sources_by_speed(mixed), (std::vector<std::string>{mixed[1], mixed[0]}));
  missing.stop();
  t.join();
}

// The six rows cover neither answering, one answering, either side being faster and a tie. Neither
// answering and the tie both go to the hub.
TEST(SourceProbe, ChoiceRule) {
  const ss::Probe none{}, slow{true, 100}, fast{true, 200};
  struct Case {
    ss::Probe hub, ms;
    cp::ModelSource want;
  } cases[] = {
      {none, none, cp::ModelSource::hub},      {fast, none, cp::ModelSource::hub},
      {none, slow, cp::ModelSource::modelscope}, {slow, fast, cp::ModelSource::modelscope},
      {fast, slow, cp::ModelSource::hub},      {slow, slow, cp::ModelSource::hub},
  };
  for (const auto& c : cases) EXPECT_EQ(cp::choose_source(c.hub, c.ms), c.want) << c.hub.speed << " " << c.ms.speed;
}

// The preferred source is fixed by its first call in the process, so the variables must be set
// before any caller runs, and no other test in this binary may ask for it earlier.
TEST(SourceProbe, PreferredSourceIsDecidedOnceForEveryCaller) {
  ss::forget_measurements();
  Source mirror(50ms);
  ::setenv("QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:1", 1);  // the hub cannot be reached
  ::setenv("QUORVANE_MODELSCOPE_ENDPOINT", (mirror.base() + "/").c_str(), 1);
  ::setenv("QUORVANE_PUNCT_MODEL_REPO", "org/punct", 1);
  EXPECT_EQ(cp::hub_probe_url(), "http://127.0.0.1:1/org/punct/resolve/main/model.onnx");
  std::vector<std::thread> callers;
  // Each caller adds 1 when it got ModelScope, so 6 means that all six threads saw the same
  // choice.
  std::atomic<int> modelscope{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] { modelscope += cp::preferred_source() == cp::ModelSource::modelscope; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(modelscope, 6);
  EXPECT_EQ(mirror.requests(), 1);  // callers that came during the probe waited for it
  // The endpoint was set with a slash at its end, and the requested path still begins with a
  // single one.
  EXPECT_EQ(mirror.last_path(), "/models/org/punct/resolve/master/model.onnx");
  EXPECT_EQ(cp::preferred_source(), cp::ModelSource::modelscope);
  // Still one request: the later call returned the kept choice without probing again.
  EXPECT_EQ(mirror.requests(), 1);
  ::unsetenv("QUORVANE_MODEL_HUB_URL");
  ::unsetenv("QUORVANE_MODELSCOPE_ENDPOINT");
  ::unsetenv("QUORVANE_PUNCT_MODEL_REPO");
}

}  // namespace
