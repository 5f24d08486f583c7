/*
 * Makes spoken test meetings and the folders they are processed from. One fixed table of turns
 * feeds both the script and the list of action sentences, so the two agree. Each line of a script
 * is spoken to a WAV of its own, then sox pads and joins them into one recording, whose length is
 * worked out from the file size. A separate step links an audio file into a folder and puts a
 * pending meta.md beside it. Failures of these steps come back as error text.
 */
#include "meeting_speech.h"

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/proc.h"
#include "test_support.h"

namespace mordane::testing {
namespace {

struct Said {
  const char* voice;
  const char* text;
  bool action;
};

// Twelve turns of about four seconds; one in three commits someone to something.
const Said kScript[] = {
    {"slt", "Good morning everyone, let us start with the numbers from last week.", false},
    {"rms", "The shipment from the northern warehouse arrived two days late.", false},
    {"awb", "I will call the supplier before Friday.", true},
    {"slt", "Marketing wants a new draft of the product page.", false},
    {"rms", "The budget for the next quarter is still open.", false},
    {"awb", "We hired two engineers for the platform team.", false},
    {"slt", "I will send the contract to legal this afternoon.", true},
    {"rms", "Our customers asked for a simpler sign up form.", false},
    {"awb", "The server upgrade is planned for Sunday night.", false},
    {"rms", "Please write down the action items as we go.", true},
    {"slt", "The training session moved to the large room.", false},
    {"awb", "Thank you all, that is everything for today.", false},
};

}  // namespace

// The part files are named after `name` and the line's index, so recordings made in one `dir` need
// different names.
std::expected<Recording, std::string> speak_meeting(const std::filesystem::path& dir, const std::string& name,
                                                    const std::vector<Line>& lines, double pause) {
  std::vector<std::string> parts;
  Recording rec;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto wav = rastik::testing::speak(dir, fmt::format("{}-{}", name, i), lines[i].voice, lines[i].text);
    if (!wav) return std::unexpected(wav.error());
    parts.push_back(wav->string());
    // Every line adds a blank after it, so the reference ends with one.
    rec.reference += lines[i].text + " ";
  }
  rec.wav = dir / (name + ".wav");
  std::vector<std::string> args;
  for (const auto& p : parts) {
    // Each part with its pause, then the whole joined.
    const std::string padded = p + ".pad.wav";
    // The two numbers are the silence before and after the part, so the last line is followed by a
    // pause as well.
    auto r = proc::run("sox", {p, padded, "pad", "0", fmt::format("{}", pause)}, {.timeout = std::chrono::seconds(60)});
    if (!r || !r->ok()) return std::unexpected("sox pad failed: " + (r ? r->err : r.error().text));
    args.push_back(padded);
  }
  args.push_back(rec.wav.string());
  // Given several files, sox joins the inputs in order and writes to the last one, which is why
  // the output path was pushed last.
  auto r = proc::run("sox", args, {.timeout = std::chrono::seconds(120)});
  if (!r || !r->ok()) return std::unexpected("sox join failed: " + (r ? r->err : r.error().text));
  for (const auto& p : args)
    if (p != rec.wav.string()) std::filesystem::remove(p);
  for (const auto& p : parts) std::filesystem::remove(p);
  // Takes off the 44-byte WAV header and divides by 16000 samples of 2 bytes: 320044 bytes are 10
  // s.
  rec.seconds = static_cast<double>(std::filesystem::file_size(rec.wav) - 44) / 32000.0;
  return rec;
}

// Rounds to the nearest number of turns, with at least one: 60 s gives 16 turns, the last four
// repeating the first four of the table.
std::vector<Line> meeting_script(double seconds) {
  std::vector<Line> out;
  // About 3.75 s a turn with its pause.
  const auto turns = static_cast<std::size_t>(seconds / 3.75 + 0.5);
  for (std::size_t i = 0; i < std::max<std::size_t>(turns, 1); ++i) {
    const auto& s = kScript[i % std::size(kScript)];
    out.push_back({s.voice, s.text});
  }
  return out;
}

// Lists each sentence once, however often the script repeats. A short script may not reach them
// all: 10 s is three turns and holds only the first.
std::vector<std::string> action_sentences() {
  std::vector<std::string> out;
  for (const auto& s : kScript)
    if (s.action) out.push_back(s.text);
  return out;
}

std::expected<void, std::string> make_meeting(const std::filesystem::path& folder, const std::string& id,
                                              const std::filesystem::path& audio) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  std::string ext = audio.extension().string();
  // A relative `audio` would be resolved from `folder`, not from the working directory. A link
  // already there makes this fail, so a folder can be made only once.
  std::filesystem::create_symlink(audio, folder / ("audio" + ext), ec);
  if (ec) return std::unexpected(ec.message());
  const std::string stub = fmt::format(
      "---\nmeeting_id: {}\ntitle: \"standup\"\ndate: 2026-12-17\nstart_time: \"09:30\"\nduration_seconds: 0\n"
      "duration_human: \"pending\"\naudio_hash: \"abc123\"\nspeakers: []\nclusters:\n  - id: cl_unsorted\n"
      "    name: unsorted\n    color: \"#94918B\"\nstatus: pending_pipeline\nsource: imported\nprogress: 0\n---\n\n"
      "# standup\n\n_Pipeline pending._\n",
      id);
  // Written last and atomically, so a folder with this meta.md already has its audio link.
  if (auto w = fs::atomic_write(folder / "meta.md", stub); !w) return std::unexpected(w.error());
  return {};
}

}  // namespace mordane::testing
