#include "hearing_threads.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "audio_decode.h"
#include "runtime/cores.h"

namespace rastik {

std::size_t hearingThreads() {
  if (const char* v = std::getenv(std::string(kThreadsVariable).c_str()); v && *v) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n >= 1 && static_cast<std::size_t>(n) <= kMostHearingThreads)
      return static_cast<std::size_t>(n);
  }
  return std::min(runtime::usable_cores(), kMostHearingThreads);
}

namespace {

struct Piece {
  std::vector<std::int16_t> samples;
  std::size_t begin = 0, end = 0;
  std::optional<std::expected<HeardPieces, std::string>> heard;  // set once a worker is done
};

// The listener's failure, thrown or returned, as an error.
std::expected<HeardPieces, std::string> listenSafely(const WorkerListener& listen, std::size_t worker, const Piece& p) {
  try {
    return listen(worker, p.samples.data(), p.samples.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory hearing the speech"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The pieces in the file's order, from the first not yet placed; workers take the first not yet
// taken.
class Pieces {
 public:
  explicit Pieces(std::size_t ahead) : ahead_(ahead) {}

  // Whether as many pieces as may be ahead are unplaced: the calling thread places one first.
  bool full() {
    std::lock_guard lock(mu_);
    return unplaced_.size() >= ahead_;
  }
  void add(std::shared_ptr<Piece> p) {
    std::lock_guard lock(mu_);
    unplaced_.push_back(p);
    untaken_.push_back(std::move(p));
    changed_.notify_all();
  }
  // The first unplaced piece once it is heard (`wait`), or none (none left, or not yet heard).
  std::shared_ptr<Piece> firstHeard(bool wait) {
    std::unique_lock lock(mu_);
    if (wait) changed_.wait(lock, [&] { return unplaced_.empty() || unplaced_.front()->heard.has_value(); });
    if (unplaced_.empty() || !unplaced_.front()->heard) return nullptr;
    auto p = std::move(unplaced_.front());
    unplaced_.pop_front();
    changed_.notify_all();
    return p;
  }
  bool anyUnplaced() {
    std::lock_guard lock(mu_);
    return !unplaced_.empty();
  }
  // A worker: the next piece to hear, or none once the file is done.
  std::shared_ptr<Piece> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !untaken_.empty(); });
    if (untaken_.empty()) return nullptr;
    auto p = std::move(untaken_.front());
    untaken_.pop_front();
    return p;
  }
  void heard(Piece& p, std::expected<HeardPieces, std::string> words) {
    std::lock_guard lock(mu_);
    p.heard = std::move(words);
    changed_.notify_all();
  }
  // No more pieces; with `drop`, those not yet taken are not heard at all.
  void close(bool drop) {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (drop) {
      untaken_.clear();
      unplaced_.clear();
    }
    changed_.notify_all();
  }

 private:
  const std::size_t ahead_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Piece>> unplaced_, untaken_;
  bool closed_ = false;
};

}  // namespace

std::expected<Transcription, std::string> transcribeOnThreads(const std::filesystem::path& audio, const GatePlan& gate,
                                                              const SplitPlan& split, std::size_t threads,
                                                              const WorkerListener& listen, const WordPlacer& place) {
  if (threads <= 1)
    return transcribeByPieces(audio, gate, split,
                              [&](const std::int16_t* samples, std::size_t begin, std::size_t end, std::string& text,
                                  std::vector<TokenTiming>& tokens) -> std::expected<void, std::string> {
                                auto words = listen(0, samples, end - begin);
                                if (!words) return std::unexpected(words.error());
                                return place(std::move(*words), samples, begin, end, text, tokens);
                              });

  // Two pieces ahead for each worker keep every one busy while the calling thread places words;
  // each piece is at most a split's length, so what is held stays small.
  Pieces pieces(2 * threads);
  std::vector<std::jthread> workers;
  struct CloseOnExit {
    Pieces& pieces;
    std::vector<std::jthread>& workers;
    ~CloseOnExit() {
      pieces.close(true);
      workers.clear();  // joins
      // Each worker's heap keeps the most its pieces needed; a server waiting for its next file
      // gives it back (once a file: the next file's pieces take it again in a few milliseconds).
      ::malloc_trim(0);
    }
  } closeOnExit{pieces, workers};
  for (std::size_t w = 0; w < threads; ++w)
    workers.emplace_back([&, w] {
      while (auto p = pieces.take()) pieces.heard(*p, listenSafely(listen, w, *p));
    });

  const auto started = std::chrono::steady_clock::now();
  Transcription result;
  std::vector<TokenTiming> tokens;
  auto placeOne = [&](Piece& p) -> std::expected<void, std::string> {
    if (!*p.heard) return std::unexpected(p.heard->error());
    return place(std::move(**p.heard), p.samples.data(), p.begin, p.end, result.text, tokens);
  };
  auto total = forEachSpeechPiece(audio, gate, split,
                                  [&](const std::int16_t* samples, std::size_t begin,
                                      std::size_t end) -> std::expected<void, std::string> {
                                    while (pieces.full())
                                      if (auto done = pieces.firstHeard(true))
                                        if (auto r = placeOne(*done); !r) return r;
                                    auto p = std::make_shared<Piece>();
                                    p->samples.assign(samples, samples + (end - begin));
                                    p->begin = begin;
                                    p->end = end;
                                    pieces.add(std::move(p));
                                    // Whatever is heard by now is placed while the workers go on.
                                    while (auto done = pieces.firstHeard(false))
                                      if (auto r = placeOne(*done); !r) return r;
                                    return {};
                                  });
  if (!total) return std::unexpected(total.error());
  pieces.close(false);
  while (pieces.anyUnplaced())
    if (auto done = pieces.firstHeard(true))
      if (auto r = placeOne(*done); !r) return std::unexpected(r.error());
  result.durationSeconds = static_cast<double>(*total) / audio::kSampleRate;
  result.tokenTimings = std::move(tokens);
  result.processingSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

}  // namespace rastik
