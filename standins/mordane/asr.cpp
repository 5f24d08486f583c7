/*
 * Turns a recording into timed words by handing its audio to rastik, either in pieces cut at quiet
 * spots or as one whole file. A piece goes through the warm daemon when the environment names its
 * pipes, otherwise through a child process, and both leave a JSON result file in the work folder.
 * The words read from that file are shifted by the piece's start, so their times count from the
 * start of the recording. Pieces run in order and append to one list, and a piece that fails ends
 * the run with its error. A daemon that fails is dropped for the rest of the run.
 */
#include "asr.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "S0Normalizer.h"
#include "bytes.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "runtime/cores.h"

namespace mordane {
namespace {

using Clock = std::chrono::steady_clock;
// Samples per second, used to turn sample positions into seconds. write_piece and cut_points spell
// the same rate out as 16000, so they must change with it.
constexpr double kRate = 16000.0;

// A fixed allowance plus a share of the audio's length: a base of 60 and a factor of 2 give 300 s
// of audio 660 s.
std::chrono::milliseconds limit_for(const AsrOptions& o, double audio_seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>((o.time_limit_base_s + o.time_limit_factor * audio_seconds) * 1000));
}

// A float WAV, the same form as the stage-0 scratch, so rastik reads a piece as it reads the whole.
// A piece lives only in the run's work folder until rastik has read it, so it is written plainly:
// waiting for it to reach the disk (tens of MiB a piece) would only hold the workers up.
std::expected<void, std::string> write_piece(const std::filesystem::path& path, const std::vector<float>& samples) {
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  auto u32 = [](std::string& s, std::uint32_t v) { bytes::put_le32(s, v); };
  auto u16 = [](std::string& s, std::uint16_t v) { bytes::put_le16(s, v); };
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. One second of audio is 64000 bytes of data, so 64036 is written.
  u32(out, 36 + data);
  out += "WAVEfmt ";
  u32(out, 16);
  u16(out, 3);  // IEEE float
  u16(out, 1);
  u32(out, 16000);
  u32(out, 16000 * 4);
  u16(out, 4);
  u16(out, 32);
  out += "data";
  u32(out, data);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  // A leftover piece of the same name is overwritten, but a symbolic link in its place makes the
  // open fail. Close-on-exec keeps the descriptor out of a rastik child.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // write may take less than it was given, so the loop goes on from what was accepted; an
  // interrupted call is simply repeated.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may change errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some write errors surface only at close, so a failure here fails the piece as well.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Piece boundaries (samples): each piece about `length(samples left)` long, its end moved back to
// the quietest 100 ms of the 10 s before it, so a cut falls into a pause rather than a word. A
// rest of up to half a piece more stays with the last piece.
std::expected<std::vector<std::size_t>, std::string> cut_points(AudioPipeline::ScratchReader& reader,
                                                                const std::function<std::size_t(std::size_t)>& length) {
  std::vector<std::size_t> cuts{0};
  const std::size_t n = reader.samples(), frame = 1600;
  // The rest is compared with one and a half pieces. With 300 s pieces, 1000 s is cut near 300 and
  // 600; the 400 s then left are under 450 and stay whole. `length` must give more than zero for
  // the loop to advance.
  for (std::size_t piece = length(n); n - cuts.back() > piece + piece / 2; piece = length(n - cuts.back())) {
    // At most half a piece, so that a short piece length still puts the cut after the previous
    // one.
    const std::size_t look = std::min<std::size_t>(10 * 16000, piece / 2);
    const std::size_t target = cuts.back() + piece;
    auto window = reader.read(target - look, look);
    if (!window) return std::unexpected(window.error());
    // The fallback when the window is too short to hold one 100 ms frame.
    std::size_t best = target;
    double quietest = INFINITY;
    // Frames overlap by half, stepping 50 ms, so a pause across a frame border is still seen.
    // Among equally quiet frames the earliest wins.
    for (std::size_t f = 0; f + frame <= window->size(); f += frame / 2) {
      double e = 0;
      for (std::size_t i = f; i < f + frame; ++i) e += double((*window)[i]) * (*window)[i];
      // The cut goes in the middle of the frame. With the target at sample 4800000, a look of
      // 160000 and f at 80000, it falls on 4720800, which is 295.05 s.
      if (e < quietest) quietest = e, best = target - look + f + frame / 2;
    }
    cuts.push_back(best);
  }
  cuts.push_back(n);
  return cuts;
}

// The words of a rastik result file, moved by `offset_ms`.
std::expected<void, std::string> read_result(const std::filesystem::path& file, std::int64_t offset_ms,
                                             std::vector<Word>& words) {
  auto text = fs::read_file(file);
  if (!text) return std::unexpected(fmt::format("rastik result: {}", text.error()));
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::unexpected(std::string("rastik result: not a JSON object"));
  const json::Value* segments = doc->find("segments");
  if (!segments || !segments->is_array()) return std::unexpected(std::string("rastik result: no segments"));
  for (const auto& seg : segments->as_array()) {
    // A segment without a word list is skipped, and so is a word lacking text or numeric times. A
    // file with no usable words is still a success that adds nothing, whereas a missing "segments"
    // array is an error.
    const json::Value* ws = seg.is_object() ? seg.find("words") : nullptr;
    if (!ws || !ws->is_array()) continue;
    for (const auto& w : ws->as_array()) {
      const json::Value* t = w.is_object() ? w.find("text") : nullptr;
      const json::Value* s = w.is_object() ? w.find("start_ms") : nullptr;
      const json::Value* e = w.is_object() ? w.find("end_ms") : nullptr;
      if (!t || !t->is_string() || !s || !s->is_number() || !e || !e->is_number()) continue;
      if (t->as_string().empty()) continue;
      // Both times count from the start of the piece: with an offset of 295050, a word at 1200 ms
      // lands at 296250.
      words.push_back({offset_ms + static_cast<std::int64_t>(s->number()), offset_ms + static_cast<std::int64_t>(e->number()),
                       t->as_string()});
    }
  }
  return {};
}

// The warm daemon's pipes: requests go to `w`, answers come from `r`, one JSON line each.
class DaemonPipe {
 public:
  static std::optional<DaemonPipe> from_env() {
    const char* v = std::getenv("QUORVANE_RASTIK_DAEMON_FDS");
    int r = -1, w = -1;
    char tail = 0;
    // The read end comes first, then the write end. The trailing %c catches extra text: "5,6"
    // converts two values and passes, "5,6x" converts three and is refused. No daemon is then
    // used.
    if (!v || std::sscanf(v, "%d,%d%c", &r, &w, &tail) != 2 || r < 0 || w < 0) return std::nullopt;
    return DaemonPipe(r, w);
  }

  std::expected<void, std::string> transcribe(const std::filesystem::path& audio, const std::filesystem::path& out,
                                              std::chrono::milliseconds limit) {
    // The process id and the counter keep this request apart from those of other processes and
    // from earlier ones whose answers arrive late.
    const std::string id = fmt::format("mordane-{}-{}", ::getpid(), ++count_);
    json::Value req = json::Object{{"id", id}, {"audio_path", audio.string()}, {"output_json", out.string()}};
    const std::string line = json::write(req) + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::write(w_, line.data() + sent, line.size() - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(fmt::format("daemon write: {}", std::strerror(errno)));
      sent += static_cast<std::size_t>(n);
    }
    // The limit starts once the request has been sent in full.
    const auto deadline = Clock::now() + limit;
    while (true) {
      // Buffered lines are used up before polling, because one read can bring several lines and
      // poll does not report bytes already taken. An unfinished line stays in buf_ for the next
      // read.
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string answer = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto v = json::parse(answer);
        if (!v || !v->is_object()) continue;
        const json::Value* got = v->find("id");
        if (!got || !got->is_string() || got->as_string() != id) continue;  // not ours
        const json::Value* ok = v->find("ok");
        // Success needs "ok" to be true; an answer with our id but without it counts as a failure.
        if (ok && ok->is_bool() && ok->as_bool()) return {};
        const json::Value* err = v->find("error");
        return std::unexpected(err && err->is_string() ? err->as_string() : std::string("daemon answered a failure"));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::unexpected(fmt::format("daemon gave no answer within {} s", limit.count() / 1000));
      pollfd p{r_, POLLIN, 0};
      // Capped so that a very long limit fits poll's int. A poll that times out returns to the
      // top, where the deadline decides.
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return std::unexpected(fmt::format("daemon poll: {}", std::strerror(errno)));
      if (rc == 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(r_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes means the other end is closed, so no answer can come any more.
      if (n <= 0) return std::unexpected(std::string("daemon closed its pipe"));
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  DaemonPipe(int r, int w) : r_(r), w_(w) {}
  int r_, w_;
  int count_ = 0;
  std::string buf_;
};

std::expected<void, std::string> one_shot(const std::filesystem::path& audio, const std::filesystem::path& out,
                                          std::chrono::milliseconds limit, std::size_t threads) {
  auto rastik = proc::find_program("rastik", "MORDANE_STANDIN_RASTIK");
  if (!rastik) return std::unexpected(std::string("rastik not found (checked beside mordane, the build tree and PATH)"));
  proc::Options o;
  o.timeout = limit;
  o.env.emplace_back("QUORVANE_RASTIK_THREADS", std::to_string(threads));
  o.max_output = 1 << 20;
  auto r = proc::run(*rastik, {"--audio", audio.string(), "--output-json", out.string()}, o);
  if (!r) return std::unexpected(r.error().text);
  // Tested before the signal and the exit status, so that a child stopped for its time limit is
  // reported as late rather than as crashed.
  if (r->timed_out) return std::unexpected(fmt::format("rastik gave no result within {} s and was stopped", limit.count() / 1000));
  if (r->signal) return std::unexpected(fmt::format("rastik crashed (signal {})", r->signal));
  if (r->exit_code != 0) {
    std::string last = r->err;
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    // Keeps the last line of standard error: "loading\nbad file\n" loses its final newline first,
    // then gives "bad file".
    if (auto nl = last.rfind('\n'); nl != std::string::npos) last.erase(0, nl + 1);
    return std::unexpected(fmt::format("rastik exited with status {}: {}", r->exit_code, last));
  }
  return {};
}

// One call of rastik on `audio`: the daemon while it serves, else a child of our own hearing on
// `threads` threads.
std::expected<void, std::string> recognise(std::optional<DaemonPipe>& daemon, const std::filesystem::path& audio,
                                           const std::filesystem::path& out, std::chrono::milliseconds limit,
                                           std::size_t threads, AsrRun& run) {
  if (daemon) {
    auto done = daemon->transcribe(audio, out, limit);
    if (done) {
      // Stays true once the daemon has served any piece, even if a child handles later ones.
      run.via_daemon = true;
      return done;
    }
    // A daemon that failed once is not trusted with the rest; a child of our own takes over.
    std::fprintf(stderr, "mordane: rastik daemon failed (%s); using a one-shot rastik\n", done.error().c_str());
    // The caller's own object is emptied, so later pieces go straight to a child. The current
    // piece is retried with its full limit again, on the same audio and output paths.
    daemon.reset();
  }
  return one_shot(audio, out, limit, threads);
}


}  // namespace

std::expected<AsrRun, std::string> transcribe(const std::filesystem::path& scratch, const AsrOptions& options) {
  auto reader = AudioPipeline::ScratchReader::open(scratch);
  if (!reader) return std::unexpected(reader.error());
  const double total = reader->samples() / kRate;
  const std::size_t threads = options.workers > 0 ? options.workers : runtime::usable_cores();
  // The piece length is the same whatever remains, so the cuts depend on the audio and
  // piece_seconds, not on the number of threads.
  auto cuts = cut_points(*reader, [&](std::size_t) { return static_cast<std::size_t>(options.piece_seconds * kRate); });
  if (!cuts) return std::unexpected(cuts.error());
  const std::size_t pieces = cuts->size() - 1;

  // One piece at a time, each by one rastik hearing it on every thread: the model is loaded once
  // per piece, whatever the number of cores, and the pieces (and so the words) are the same on
  // one core as on many.
  AsrRun run;
  std::optional<DaemonPipe> daemon = DaemonPipe::from_env();
  const auto start = Clock::now();
  double done_seconds = 0;
  for (std::size_t p = 0; p < pieces; ++p) {
    const std::size_t a = (*cuts)[p], b = (*cuts)[p + 1];
    std::filesystem::path audio = scratch;
    // A recording that fits one piece is passed as the scratch file itself, without a copy.
    if (pieces > 1) {
      auto samples = reader->read(a, b - a);
      if (!samples) return std::unexpected(samples.error());
      audio = options.work_dir / fmt::format("piece-{}.wav", p);
      if (auto w = write_piece(audio, *samples); !w) return std::unexpected(fmt::format("write piece: {}", w.error()));
    }
    const auto out = options.work_dir / fmt::format("piece-{}.json", p);
    if (auto r = recognise(daemon, audio, out, limit_for(options, (b - a) / kRate), threads, run); !r)
      return std::unexpected(r.error());
    // The piece's first sample in milliseconds: 4720800 gives 295050.
    if (auto r = read_result(out, static_cast<std::int64_t>(std::llround(a / kRate * 1000)), run.words); !r)
      return std::unexpected(r.error());
    // With a single piece, `audio` is the caller's scratch file, which must not be deleted.
    if (pieces > 1) std::filesystem::remove(audio);
    done_seconds += (b - a) / kRate;
    // Called after the piece's words are in, so the last call reports the full length.
    if (options.progress) options.progress(done_seconds, total);
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

// Hands over a file as it is, uncut. `seconds` serves only to set the time limit, and no progress
// is reported.
std::expected<AsrRun, std::string> transcribe_whole(const std::filesystem::path& audio, double seconds,
                                                    const AsrOptions& options) {
  AsrRun run;
  auto daemon = DaemonPipe::from_env();
  const auto start = Clock::now();
  const auto out = options.work_dir / "whole.json";
  const std::size_t threads = options.workers > 0 ? options.workers : runtime::usable_cores();
  // Made absolute because the daemon may run in another working directory.
  if (auto done = recognise(daemon, std::filesystem::absolute(audio), out, limit_for(options, seconds), threads, run); !done)
    return std::unexpected(done.error());
  if (auto r = read_result(out, 0, run.words); !r) return std::unexpected(r.error());
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

}  // namespace mordane
