// k7_sync_now of 50 WAV recordings (500 MiB) from the simulated recorder over the in-memory USB
// link into meeting folders, against `cp -r` of the same files on the same disk; and Opus to MP3
// of one hour of speech against `ffmpeg -c:a libmp3lame -b:a 128k`. Everything runs pinned to one
// core; each figure is the median of 5 interleaved repetitions. Each half runs in a child process
// of its own, so its peak memory is its own: the figure is the growth of the peak resident size
// over the recorder's (or the input's) own bytes.
//
//   k7_sync_bench [sync|opus] [--files N] [--mib M] [--minutes M] [--reps R]
// One long recording:  taskset -c 13 k7_sync_bench sync --files 1 --mib 300
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/library/opu.h"
#include "fs/fs.h"
#include "k7/daemon.h"
#include "k7/daemon_sync.h"
#include "k7/usb_transport.h"
#include "k7sim/audio.h"
#include "k7sim/recorder.h"
#include "log/log.h"
#include "platform/ble.h"
#include "platform/usb.h"
#include "proc/proc.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/dispatch.h"

#include "harness.h"
#include "usage.h"

namespace {

using bench::pinned_cpu;
using bench::pin_to;
using bench::median;
using bench::seconds;

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures a recorder sync against cp and an Opus to MP3 conversion against ffmpeg, then prints
// medians, ratios and memory growth. Without a mode, main starts this same program once for each
// half and relays its output; with a mode, it runs that half directly. Each half prepares its
// input, takes its peak memory as a baseline, and then alternates its own work with the rival
// command in each repetition. The Opus half has its input made by one more child process, run in
// the make-opus mode. The options carry the mode and the sizes through these steps.
struct Options {
  std::string mode;
  int files = 50;
  int mib = 10;
  int minutes = 60;
  int reps = 5;
  std::string out;
};

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is a high-water mark that
// doesn't fall when memory is freed, so a difference between two readings shows only growth beyond
// the earlier peak.
double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The clock adds up the CPU time of this process's threads and leaves out child processes, so the
// cp runs don't count.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// taskset's own arguments go in front, so {"cp", "-r", a, b} on CPU 3 runs as taskset -c 3 cp -r a
// b, and args[2] is the command's name for the error message. The time includes starting the
// processes, and it is returned even when the command fails.
double run_pinned(int cpu, std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", std::to_string(cpu)});
  double s = 0;
  s = seconds([&] {
    auto r = proc::run("taskset", args, proc::Options{.timeout = std::chrono::minutes(30)});
    if (!r || !r->ok()) fmt::print(stderr, "{} failed: {}\n", args[2], r ? r->err : r.error().text);
  });
  return s;
}

int sync_half(const Options& o) {
  const int cpu = pinned_cpu();
  // On Linux a new thread inherits the affinity of the thread that starts it, so pinning comes
  // before the worker pool is made.
  pin_to(cpu);
  const fsys::path home = bench::make_work_dir("k7-sync-bench", "/var/tmp");
  if (home.empty()) {
    fmt::print(stderr, "cannot make a work folder in {}\n", bench::temp_root("/var/tmp").string());
    return 1;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
  ::setenv("QUORVANE_WHISPER_ROOT", (home / "whispers").c_str(), 1);
  logging::set_filter("warn");

  auto& clock = runtime::real_clock();
  platform::usb::memory::Bus bus;
  platform::ble::memory::Manager ble;
  auto rec = std::make_shared<k7sim::Recorder>();
  // The cast comes before the shift because an int would overflow from 2048 MiB on. The default 10
  // gives 10485760 bytes.
  const std::size_t bytes = static_cast<std::size_t>(o.mib) << 20;
  fsys::create_directories(home / "source");
  std::vector<k7::contract::K7FileEntry> listing;  // built as the recordings are made: no copy of them
  for (int i = 0; i < o.files; ++i) {
    // The 44 bytes taken off are the WAV header's, so that the whole recording, header included,
    // comes to `bytes`.
    k7sim::Recording r{fmt::format("REC{:03}.WAV", i), k7sim::make_wav(bytes - 44, static_cast<std::uint32_t>(i))};
    // A minute must stay within 0 to 59, so recording 60 starts again at 0.
    r.minute = static_cast<std::uint8_t>(i % 60);
    (void)fs::atomic_write(home / "source" / r.name, std::string_view(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
    // The entry is filled from r before the next line moves r into the recorder.
    listing.push_back({r.name, r.bytes.size(), r.year, r.month, r.day, r.hour, r.minute, "", false, std::nullopt});
    rec->add_recording(std::move(r));
  }
  // Read once the recordings are in memory, so that their bytes are part of the baseline and not
  // of the growth.
  const double baseline = peak_rss_mib();
  auto dev = k7sim::UsbLink::plug(bus, clock, rec, k7sim::usb_identity("K7BENCH"));
  auto t = k7::usb_transport::UsbTransport::open_device_info(bus, dev->info(), k7::device::TovrinModel::K7, clock);
  if (!t) {
    fmt::print(stderr, "open: {}\n", t.error().display());
    return 1;
  }
  // The app gets a pointer to this pool. Locals are destroyed in reverse order, so declaring the
  // pool first lets it outlive the app.
  runtime::WorkerPool pool{1, "bench", 4};
  auto app = shell::App::create(shell::AppOptions{{}, &pool, {}});
  const auto& h = (*app)->handle();
  k7::daemon::register_managed_state(h, k7::daemon::K7DaemonLinks{&bus, &ble, &clock, [](std::string_view) {}});
  // The context looks up the states registered just above, so the registration has to come first.
  k7::daemon::Context ctx{h, h.state<k7::daemon::K7DaemonState>(), h.state<k7::daemon::K7BleState>(),
                          h.state<k7::daemon::K7UsbState>(), h.state<k7::daemon::K7DaemonLinks>()};
  auto slot = std::make_shared<k7::daemon::UsbClientSlot>();
  slot->client = std::make_unique<k7::client::K7Client<k7::usb_transport::UsbTransport>>(std::move(*t));
  // The already opened client is stored under the same id that the registry entry and the sync
  // call use below.
  ctx.usb->sessions["K7BENCH"] = k7::daemon::UsbSession{slot};

  std::vector<double> ours, cp, cp_sync, ours_cpu;
  for (int rep = 0; rep < o.reps; ++rep) {
    // Each repetition gets a meeting root of its own, so it does not start from the folders an
    // earlier one filled.
    const fsys::path root = home / fmt::format("meetings-{}", rep);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
    {
      // The device entry is replaced under the registry's mutex with an idle one that has the full
      // listing again. The listing is copied, as later repetitions need it. The lock ends with
      // this block, before the sync starts.
      std::lock_guard l(ctx.registry->mutex);
      auto e = k7::contract::DeviceEntry::make("K7BENCH", "Tovrin K7");
      e.state = k7::contract::K7DeviceState::idle;
      e.files = listing;
      ctx.registry->devices["K7BENCH"] = std::move(e);
    }
    const double c0 = cpu_seconds();
    // The sync and both copies run in turn within each repetition, so a slow spell of the machine
    // tends to touch them all and not just one side. A failed sync prints a message, but its time
    // still enters the median.
    ours.push_back(seconds([&] {
      if (auto r = k7::daemon::k7_sync_now(ctx, "K7BENCH"); !r) fmt::print(stderr, "sync failed: {}\n", r.error());
    }));
    ours_cpu.push_back(cpu_seconds() - c0);
    cp.push_back(run_pinned(cpu, {"cp", "-r", (home / "source").string(), (home / fmt::format("copy-{}", rep)).string()}));
    // The pull makes every file durable before it counts as staged; cp does not, so the second
    // peer is cp followed by sync of what it wrote.
    const auto copy2 = home / fmt::format("copy-sync-{}", rep);
    cp_sync.push_back(run_pinned(cpu, {"sh", "-c", fmt::format("cp -r '{}' '{}' && sync '{}'/*", (home / "source").string(),
                                                               copy2.string(), copy2.string())}));
    std::error_code ec;
    // Clean-up happens between the measurements and keeps the disk from filling with one set of
    // copies per repetition. Errors go into ec and do not stop the run.
    fsys::remove_all(root, ec);
    fsys::remove_all(home / fmt::format("copy-{}", rep), ec);
    fsys::remove_all(copy2, ec);
  }
  const double growth = peak_rss_mib() - baseline;
  const double mib = static_cast<double>(o.files) * o.mib;
  fmt::print("k7_sync_now of {} files ({} MiB) vs cp -r, cpu {}, median of {}:\n", o.files, mib, cpu, o.reps);
  fmt::print("  k7_sync_now {:.3f} s ({:.0f} MiB/s)   cp {:.3f} s ({:.0f} MiB/s)   ratio {:.2f}x (target <= 1.5x)\n",
             median(ours), mib / median(ours), median(cp), mib / median(cp), median(ours) / median(cp));
  std::vector<double> per_rep;
  // Each sync is divided by the cp of its own repetition. After sorting, the front and back are
  // the lowest and highest ratio, shown next to the ratio of the medians.
  for (std::size_t i = 0; i < ours.size() && i < cp_sync.size(); ++i) per_rep.push_back(ours[i] / cp_sync[i]);
  std::sort(per_rep.begin(), per_rep.end());
  fmt::print("  cp -r then sync of the copies {:.3f} s: ratio {:.2f}x (rounds {:.2f}-{:.2f}x, target <= 1.5x)\n", median(cp_sync),
             median(ours) / median(cp_sync), per_rep.empty() ? 0.0 : per_rep.front(), per_rep.empty() ? 0.0 : per_rep.back());
  fmt::print("  k7_sync_now CPU {:.3f} s (protocol framing and the recorder simulator included)\n", median(ours_cpu));
  fmt::print("  peak memory growth over the recorder's bytes: {:.1f} MiB (target < 64 MiB)\n", growth);
  std::error_code ec;
  fsys::remove_all(home, ec);
  return 0;
}

// flite speech, looped to the wanted length and lifted to 48 kHz by sample repetition.
std::vector<std::int16_t> speech_48k(int minutes, const fsys::path& dir) {
  const fsys::path wav = dir / "speech.wav";
  (void)proc::run("flite", {"-voice", "slt", "-t",
                            "The recorder copies every meeting to the library, and the library keeps what was said "
                            "so that anyone can ask about it later, in plain words, without listening again.",
                            "-o", wav.string()});
  auto bytes = fs::read_file(wav);
  std::vector<std::int16_t> base;
  // The 44 header bytes are skipped and the rest is read as 16-bit samples, so 32044 bytes give
  // 16000 samples. An odd last byte is dropped by the division.
  if (bytes && bytes->size() > 44) {
    base.resize((bytes->size() - 44) / 2);
    std::memcpy(base.data(), bytes->data() + 44, base.size() * 2);
  } else {
    // Without usable speech the input becomes 16000 samples of silence, because the loop below
    // takes an index modulo the length of base.
    base.assign(16000, 0);
  }
  // The cast makes the product 64 bits wide. An hour is 172800000 samples, which take about 330
  // MiB as 16-bit values.
  const std::size_t want = static_cast<std::size_t>(minutes) * 60 * 48000;
  std::vector<std::int16_t> out;
  out.reserve(want);
  for (std::size_t i = 0; out.size() < want; ++i) {
    const std::int16_t s = base[i % base.size()];
    // Three copies of each sample turn 16 kHz into 48 kHz, and the outer loop starts the speech
    // over when base runs out.
    for (int k = 0; k < 3 && out.size() < want; ++k) out.push_back(s);
  }
  return out;
}

// Writes the Ogg-Opus input in a process of its own, so the PCM it takes never counts below.
int make_opus(const Options& o) {
  const fsys::path dir = o.out;
  auto ogg = k7sim::ogg_opus_from_pcm(speech_48k(o.minutes, dir), 1);
  return fs::atomic_write(dir / "speech.opus", std::string_view(reinterpret_cast<const char*>(ogg.data()), ogg.size()))
             ? 0
             : 1;
}

int opus_half(const Options& o) {
  const int cpu = pinned_cpu();
  pin_to(cpu);
  const fsys::path dir = bench::make_work_dir("k7-opus-bench", "/var/tmp");
  if (dir.empty()) {
    fmt::print(stderr, "cannot make a work folder in {}\n", bench::temp_root("/var/tmp").string());
    return 1;
  }
  const fsys::path in = dir / "speech.opus";
  // The child writes speech.opus into this folder, and the result is checked before the file is
  // read.
  auto made = proc::run(proc::self_exe(), {"make-opus", "--minutes", std::to_string(o.minutes), "--out", dir.string()},
                        proc::Options{.timeout = std::chrono::hours(1)});
  if (!made || !made->ok()) {
    fmt::print(stderr, "making the input failed\n");
    return 1;
  }
  std::error_code sz;
  const std::size_t in_bytes = fsys::file_size(in, sz);
  auto text = fs::read_file(in);
  const std::vector<std::uint8_t> input(text->begin(), text->end());
  *text = std::string();
  // The input is already loaded here, so the growth printed below does not count it.
  const double baseline = peak_rss_mib();
  std::vector<double> ours, ff;
  std::size_t mp3_bytes = 0;
  for (int rep = 0; rep < o.reps; ++rep) {
    ours.push_back(seconds([&] {
      auto mp3 = commands::opu::ogg_opus_to_mp3(input);
      if (!mp3) fmt::print(stderr, "transcode failed: {}\n", mp3.error());
      else mp3_bytes = mp3->size();
    }));
    // ffmpeg reads and writes files and has to start up, while the conversion above works from
    // memory to memory. -y lets each repetition overwrite the same output, and -nostdin keeps
    // ffmpeg from reading the terminal.
    ff.push_back(run_pinned(cpu, {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", in.string(), "-c:a",
                                  "libmp3lame", "-b:a", "128k", (dir / "ff.mp3").string()}));
  }
  const double growth = peak_rss_mib() - baseline;
  fmt::print("Ogg-Opus to MP3 of {} min of speech ({:.1f} MiB in, {:.1f} MiB out), cpu {}, median of {}:\n", o.minutes,
             in_bytes / 1048576.0, mp3_bytes / 1048576.0, cpu, o.reps);
  fmt::print("  ours {:.2f} s   ffmpeg {:.2f} s   ratio {:.2f}x\n", median(ours), median(ff), median(ours) / median(ff));
  fmt::print("  peak memory growth over the input: {:.1f} MiB (the MP3 output is {:.1f} MiB; no PCM is held)\n", growth,
             mp3_bytes / 1048576.0);
  std::error_code ec;
  fsys::remove_all(dir, ec);
  return 0;
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: k7_sync_bench [sync|opus] [--files N] [--mib M] [--minutes M] [--reps R]

k7_sync_now of WAV recordings from the simulated K7 recorder over the in-memory USB link into
meeting folders, against `cp -r` of the same files; and Opus to MP3 of speech against
`ffmpeg -c:a libmp3lame -b:a 128k`. Pinned to one core, medians of interleaved repetitions, each
half in a child process of its own with its peak memory growth.

Options:
  sync, opus    run only that half (both by default)
  --files N     the recordings synced (default 50)
  --mib M       the MiB of each recording (default 10)
  --minutes M   the minutes of speech converted (default 60)
  --reps R      the repetitions of each side (default 5)

Run it: taskset -c 13 build/bench/k7_sync_bench
One long recording: taskset -c 13 build/bench/k7_sync_bench sync --files 1 --mib 300
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  Options o;
  std::vector<std::string> pass;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value, so the loop does not take that value for an option. It
    // gives 0 when no argument follows.
    auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "sync" || a == "opus" || a == "make-opus") o.mode = a;
    else if (a == "--out" && i + 1 < argc) o.out = argv[++i];
    else if (a == "--files") o.files = next();
    else if (a == "--mib") o.mib = next();
    else if (a == "--minutes") o.minutes = next();
    else if (a == "--reps") o.reps = next();
    else {
      std::fprintf(stderr, "k7_sync_bench: unknown option: %s\n%s", a.c_str(), kUsage.data());
      return 2;
    }
    // Keeps the numeric options for the children. next() has already moved i, so for --files 1 the
    // pair pushed is --files and 1.
    if (a != "sync" && a != "opus" && a != "make-opus" && a != "--out") {
      pass.push_back(a);
      pass.push_back(argv[i]);
    }
  }
  // The children started below arrive here with a mode set, so they run one part and do not start
  // children again.
  if (o.mode == "sync") return sync_half(o);
  if (o.mode == "opus") return opus_half(o);
  if (o.mode == "make-opus") return make_opus(o);
  int rc = 0;
  for (const char* half : {"sync", "opus"}) {
    std::vector<std::string> args = {half};
    args.insert(args.end(), pass.begin(), pass.end());
    auto r = proc::run(proc::self_exe(), args, proc::Options{.timeout = std::chrono::hours(2)});
    if (!r) return 1;
    std::fputs(r->out.c_str(), stdout);
    std::fputs(r->err.c_str(), stderr);
    // A failed half sets the exit code to 1, but the other half still runs. Only a child that
    // could not be run at all ends the program early, above.
    rc |= r->ok() ? 0 : 1;
  }
  return rc;
}
