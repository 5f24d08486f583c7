#include "meeting.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "S0Normalizer.h"
#include "S5Reconciler.h"
#include "S7aWriter.h"
#include "asr.h"
#include "diarize.h"
#include "front_matter.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "meeting_files.h"
#include "runtime/cores.h"
#include "speaker_lines.h"
#include "voiceprint.h"
#include "text/text.h"

namespace mordane {
namespace {

namespace fsys = std::filesystem;
using AudioPipeline::ReconciledSegment;

constexpr std::string_view kPipelineVersion = "standin-1";
// Words of one speaker stay on one transcript line unless they pause this long, or the line
// grows past the second limit.
constexpr std::int64_t kLineGapMs = 1500;
constexpr std::int64_t kLineSpanMs = 30000;

// A folder of our own for pieces and result files, gone when the run ends.
class WorkDir {
 public:
  static std::expected<WorkDir, std::string> make() {
    std::error_code ec;
    auto base = fsys::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "mordane-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(fmt::format("work folder: {}", std::strerror(errno)));
    return WorkDir(fsys::absolute(pattern));
  }
  WorkDir(WorkDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~WorkDir() {
    std::error_code ec;
    if (!path_.empty()) fsys::remove_all(path_, ec);
  }
  const fsys::path& path() const { return path_; }

 private:
  explicit WorkDir(fsys::path p) : path_(std::move(p)) {}
  fsys::path path_;
};

struct RemoveOnExit {
  fsys::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fsys::remove_all(path, ec);
  }
};

// Per child call: MORDANE_STANDIN_TIME_LIMIT_S fixes it (tests); otherwise it grows with the audio.
struct Limits {
  double base = 120, factor = 4;
  static Limits from_env(double default_factor) {
    Limits l;
    l.factor = default_factor;
    if (const char* v = std::getenv("MORDANE_STANDIN_TIME_LIMIT_S"); v && *v) {
      l.base = std::max(0.1, std::strtod(v, nullptr));
      l.factor = 0;
    }
    return l;
  }
  std::chrono::milliseconds for_audio(double seconds) const {
    return std::chrono::milliseconds(static_cast<std::int64_t>((base + factor * seconds) * 1000));
  }
};

// MORDANE_STANDIN_ASR_WORKERS: the threads rastik hears on; 0 (unset): one per core.
std::size_t workers_from_env() {
  const char* v = std::getenv("MORDANE_STANDIN_ASR_WORKERS");
  const long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n >= 1 ? static_cast<std::size_t>(n) : 0;
}

// MORDANE_STANDIN_ASR_PIECE_S: recordings are cut into pieces of about this many seconds.
double piece_seconds_from_env(double fallback) {
  const char* v = std::getenv("MORDANE_STANDIN_ASR_PIECE_S");
  return v && std::strtod(v, nullptr) >= 1 ? std::strtod(v, nullptr) : fallback;
}

class Run {
 public:
  Run(std::string id, fsys::path folder)
      : files_(std::move(id), std::move(folder)), id_(files_.id()), folder_(files_.folder()), meta_(files_.meta()) {}

  int go() {
    if (auto r = stages(); !r) return files_.fail(r.error());
    return 0;
  }

 private:
  // The meeting's recording: the first "audio.<ext>" the meeting store also looks for.
  std::expected<fsys::path, std::string> audio() const {
    for (const char* ext : {"mp3", "wav", "m4a", "opus", "flac"}) {
      const auto p = folder_ / (std::string("audio.") + ext);
      std::error_code ec;
      if (!fsys::exists(fsys::symlink_status(p, ec))) continue;
      if (fsys::is_regular_file(p, ec)) return p;
      if (fsys::is_symlink(fsys::symlink_status(p, ec))) {
        auto target = fsys::read_symlink(p, ec);
        return std::unexpected(fmt::format("audio missing: {} points at {}, which is not a readable file", p.string(),
                                           target.string()));
      }
      return std::unexpected(fmt::format("audio missing: {} is not a regular file", p.string()));
    }
    return std::unexpected(std::string("no audio in the meeting folder (audio.mp3, .wav, .m4a, .opus or .flac)"));
  }

  // The name the user knows the recording by: the imported file's, not the link's. Audio the app
  // copied into the meeting folder is named "audio.<ext>" there; the import's record keeps the
  // recording's own name, and that name stays.
  std::string source_name(const fsys::path& audio) const {
    std::error_code ec;
    fsys::path shown = audio;
    if (fsys::is_symlink(fsys::symlink_status(audio, ec))) {
      shown = fsys::read_symlink(audio, ec);
    } else if (auto meta = fs::read_file_bounded(meta_, 1 << 20)) {
      if (auto entry = front_matter_entry(*meta, "source_filename")) {
        std::string_view value(*entry);
        value.remove_prefix(std::min(value.size(), std::string_view("source_filename:").size()));
        if (auto name = json::parse(text::trim(value)); name && name->is_string() && !name->as_string().empty())
          return name->as_string();
      }
    }
    return text::lossy_utf8(shown.filename().string());
  }

  std::expected<void, std::string> stages() {
    if (auto s = files_.status("preparing", 5); !s) return s;
    auto source = audio();
    if (!source) return std::unexpected(source.error());

    AudioPipeline::S0Normalizer s0;
    auto normalized = s0.normalize(*source);
    const bool silent = !normalized && normalized.error().kind == AudioPipeline::S0FailureReason::Case::audio_silent;
    if (!normalized && !silent) return std::unexpected(normalized.error().text());
    RemoveOnExit scratch{normalized ? normalized->scratchURL : fsys::path()};

    double duration = 0;
    std::vector<Word> words;
    std::vector<Turn> turns;
    std::map<int, std::vector<float>> voices;
    std::string voice_model;
    std::vector<std::pair<std::string, std::string>> facts;
    if (silent) {
      // No speech is a finished meeting with nothing said, not a failure.
      if (auto d = AudioPipeline::ffmpegDecoderOpener()(*source); d && (*d)->format().lengthFrames > 0)
        duration = (*d)->format().lengthFrames / (*d)->format().sampleRate;
    } else {
      duration = normalized->durationSeconds;
    }
    // With cores to spare, the speakers are found while the words are: both read the same
    // scratch file, and the diarizer is one process more beside the rastik pieces, so the hour's
    // diarization no longer waits for its recognition. It is joined before the scratch goes.
    std::optional<std::expected<Diarization, std::string>> early_turns;
    std::thread diarizer;
    struct JoinOnExit {
      std::thread& t;
      ~JoinOnExit() {
        if (t.joinable()) t.join();
      }
    } join_diarizer{diarizer};
    if (!silent && runtime::usable_cores() >= 2)
      diarizer = std::thread([&, scratch_file = normalized->scratchURL] {
        early_turns = diarize(scratch_file, Limits::from_env(2).for_audio(duration));
      });
    if (auto s = files_.status("transcribing", 10); !s) return s;
    if (!silent) {
      auto heard = hear(normalized->scratchURL, duration, diarizer.joinable(), facts);
      if (!heard) return std::unexpected(heard.error());
      words = std::move(*heard);
    }
    if (auto s = files_.status("speaker_label", 60); !s) return s;
    if (!silent) {
      if (diarizer.joinable()) diarizer.join();
      auto found = early_turns ? std::move(*early_turns) : diarize(normalized->scratchURL, Limits::from_env(2).for_audio(duration));
      if (!found) return std::unexpected("speaker labelling: " + found.error());
      turns = std::move(found->turns);
      voices = std::move(found->voices);
      voice_model = found->model;
    }

    std::vector<AudioPipeline::SpeakerDisplayEntry> display;
    const std::vector<ReconciledSegment> lines = reconcile(words, turns, display);
    // Speakers whose voice is an enrolled contact's are named so; the rest stay "Speaker N". The
    // links of an earlier run name the speakers of that run's diarization: they go with it.
    if (!silent) facts.emplace_back("speaker_contacts", name_known_voices(voices, voice_model, display));

    if (auto e = fs::atomic_write(folder_ / "segments.rttm", rttm(turns), fs::FileMode::keep_or_default); !e) return std::unexpected("write segments.rttm: " + e.error());
    if (auto e = write_transcript_and_facts(source_name(*source), lines, display, duration, facts); !e) return e;

    // A live note with jots stops here (the app says so): the app anchors the jots to the fresh
    // transcript, then starts the summary run itself (`mordane summary`).
    if (const char* v = std::getenv("QUORVANE_LIVENOTE_STOP_BEFORE_INK"); v && std::string_view(v) == "1")
      return files_.status("placing_ink", 70);

    if (auto s = files_.status("summarizing", 80); !s) return s;
    if (auto e = files_.write_summary(said_lines(lines, display)); !e) return e;
    return files_.finished();
  }

  // Recognition of the scratch file in pieces, the progress from 10 to 55; the facts it adds to
  // meta.md go into `facts`. With the diarizer beside it, rastik hears on the other cores.
  std::expected<std::vector<Word>, std::string> hear(const fsys::path& scratch, double duration, bool diarizer_beside,
                                                     std::vector<std::pair<std::string, std::string>>& facts) {
    auto work = WorkDir::make();
    if (!work) return std::unexpected(work.error());
    const Limits asr_limits = Limits::from_env(4);
    AsrOptions o;
    o.work_dir = work->path();
    o.time_limit_base_s = asr_limits.base;
    o.time_limit_factor = asr_limits.factor;
    o.piece_seconds = piece_seconds_from_env(o.piece_seconds);
    o.workers = workers_from_env();
    // The diarizer beside recognition takes a core of its own: rastik hears on the others, so
    // the two do not contend for cores, and the peak memory holds one hearing thread's working
    // memory less (each thread holds its piece's activations; the diarizer holds far less).
    if (o.workers == 0 && diarizer_beside) o.workers = std::max<std::size_t>(1, runtime::usable_cores() - 1);
    o.progress = [this](double done, double total) {
      files_.progress(10 + static_cast<int>(45 * done / std::max(total, 1e-9)));
    };
    auto asr = transcribe(scratch, o);
    if (!asr) return std::unexpected("transcription: " + asr.error());
    facts.emplace_back("asr_engine", "asr_engine: parakeet\n");
    facts.emplace_back("asr_rtf", fmt::format("asr_rtf: {:.3f}\n", asr->seconds / std::max(duration, 1e-9)));
    facts.emplace_back("detected_language", "detected_language: en\n");
    return std::move(asr->words);
  }

  // Every word gets the speaker whose turns cover it most; a speaker's run of words is a line.
  // `display` receives the speakers' display entries.
  static std::vector<ReconciledSegment> reconcile(const std::vector<Word>& words, const std::vector<Turn>& turns,
                                                  std::vector<AudioPipeline::SpeakerDisplayEntry>& display) {
    std::vector<AudioPipeline::ASRSegment> asr_segments;
    asr_segments.reserve(words.size());
    for (const auto& w : words) asr_segments.push_back({w.startMs, w.endMs, w.text});
    std::vector<AudioPipeline::DiarSegment> diar;
    for (const auto& t : turns) diar.push_back({t.start, t.end, t.speaker, {}});
    AudioPipeline::S5Reconciler s5;
    const auto labelled = s5.reconcile(asr_segments, diar);
    display = s5.buildSpeakerDisplay(diar);
    std::vector<HeardWord> heard;
    heard.reserve(labelled.size());
    for (const auto& w : labelled) heard.push_back({w.startMs, w.endMs, w.speakerLabel, w.text});
    std::vector<ReconciledSegment> lines;
    for (const auto& l : speaker_lines(heard, kLineGapMs, kLineSpanMs))
      lines.push_back({l.start_ms, l.end_ms, l.speaker, l.text()});
    return lines;
  }

  // The lines as the summary reads them: their start, the speaker's display name, their words.
  static std::vector<TranscriptLine> said_lines(const std::vector<ReconciledSegment>& lines,
                                                const std::vector<AudioPipeline::SpeakerDisplayEntry>& display) {
    std::vector<TranscriptLine> said;
    for (const auto& l : lines) {
      std::string speaker = "Unknown";
      for (const auto& d : display)
        if (l.speakerLabel == d.pyannoteLabel) speaker = d.display;
      said.push_back({clock_text(l.startMs), speaker, l.text});
    }
    return said;
  }

  // Each matched speaker's display name becomes the contact's; returns the `speaker_contacts`
  // entry of meta.md for them (empty when none matched).
  static std::string name_known_voices(const std::map<int, std::vector<float>>& voices, const std::string& model,
                                       std::vector<AudioPipeline::SpeakerDisplayEntry>& display) {
    if (voices.empty()) return {};
    const auto prints = load_voiceprints(contacts_folder(), model);
    if (prints.empty()) return {};
    for (const auto& [speaker, voice] : voices)
      for (const auto& p : prints)
        std::fprintf(stderr, "voiceprint: %s ~ %s: similarity %.3f\n", AudioPipeline::speakerLabel(speaker).c_str(),
                     p.mac_id.c_str(), cosine(voice, p.voice));
    std::string out;
    const MatchBands& bands = bands_of(model);
    for (const auto& m : match_voices(voices, prints, bands)) {
      const std::string label = AudioPipeline::speakerLabel(m.speaker);
      auto d = std::find_if(display.begin(), display.end(), [&](const auto& e) { return e.pyannoteLabel == label; });
      if (d == display.end()) continue;
      d->display = m.print->name;
      if (out.empty()) out = "speaker_contacts:\n";
      out += fmt::format("  {}:\n    contact_name: {}\n    mac_id: {}\n    confidence: {}\n    match_source: {}\n", label,
                         json::write(json::Value(m.print->name)), json::write(json::Value(m.print->mac_id)),
                         confidence_of(m.similarity, bands), json::write(json::Value(fmt::format("voiceprint {:.3f}", m.similarity))));
      std::fprintf(stderr, "voiceprint: %s named %s (%s, similarity %.3f)\n", label.c_str(), m.print->name.c_str(),
                   confidence_of(m.similarity, bands), m.similarity);
    }
    return out;
  }

  static std::string clock_text(std::int64_t ms) {
    const std::int64_t s = std::max<std::int64_t>(0, ms / 1000);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  }

  // One RTTM line per turn, neighbouring stretches of one speaker joined.
  static std::string rttm(const std::vector<Turn>& turns) {
    std::vector<Turn> joined;
    for (const auto& t : turns) {
      if (!joined.empty() && joined.back().speaker == t.speaker && t.start - joined.back().end < 0.5) {
        joined.back().end = std::max(joined.back().end, t.end);
      } else {
        joined.push_back(t);
      }
    }
    std::string out;
    for (const auto& t : joined)
      out += fmt::format("SPEAKER audio 1 {:.3f} {:.3f} <NA> <NA> {} <NA> <NA>\n", t.start, t.end - t.start,
                         AudioPipeline::speakerLabel(t.speaker));
    return out;
  }

  // The stage-7a writer writes into a folder of its own; its transcript.md replaces the
  // meeting's in one rename, and the facts it states about the recording (length, file name,
  // speakers) go into the meeting's meta.md beside what the meeting already holds.
  std::expected<void, std::string> write_transcript_and_facts(
      const std::string& source, const std::vector<ReconciledSegment>& lines,
      const std::vector<AudioPipeline::SpeakerDisplayEntry>& display, double duration,
      std::vector<std::pair<std::string, std::string>> facts) {
    const fsys::path staging = folder_ / fmt::format(".s7a-{}", ::getpid());
    RemoveOnExit cleanup{staging};
    AudioPipeline::S7aWriter writer;
    if (auto w = writer.write(id_, source, lines, display, duration, std::string(kPipelineVersion), staging); !w)
      return std::unexpected(w.error().text());
    auto staged_meta = fs::read_file(staging / "meta.md");
    if (!staged_meta) return std::unexpected("read staged meta.md: " + staged_meta.error());
    for (const char* key : {"duration_seconds", "duration_human", "source_filename", "speakers"})
      if (auto entry = front_matter_entry(*staged_meta, key)) facts.emplace_back(key, *entry);
    std::error_code ec;
    fsys::rename(staging / "transcript.md", folder_ / "transcript.md", ec);
    if (ec) return std::unexpected(fmt::format("place transcript.md: {}", ec.message()));
    return edit_meta(meta_, facts);
  }

  MeetingFiles files_;
  const std::string& id_;
  const fsys::path& folder_;
  const fsys::path& meta_;
};

}  // namespace

int process_meeting(const std::string& id, const std::filesystem::path& folder) { return Run(id, folder).go(); }

int asr_main(const std::vector<std::string>& args) {
  auto fail = [](const std::string& message) {
    std::fputs((json::write(json::Value(json::Object{{"error", text::lossy_utf8(message)}})) + "\n").c_str(), stdout);
    return 1;
  };
  if (args.size() != 2 || args[0] != "--audio") return fail("usage: mordane asr --audio <path>");
  const fsys::path audio = args[1];
  AudioPipeline::S0Normalizer s0;
  auto normalized = s0.normalize(audio);
  RemoveOnExit scratch{normalized ? normalized->scratchURL : fsys::path()};
  std::string said;
  if (normalized || normalized.error().kind != AudioPipeline::S0FailureReason::Case::audio_silent) {
    using Case = AudioPipeline::S0FailureReason::Case;
    // A memo too short for the normaliser's gate is still speech: rastik reads the file itself.
    const bool too_short = !normalized && normalized.error().kind == Case::audio_duration_out_of_range &&
                           normalized.error().value < 5;
    if (!normalized && !too_short) return fail(normalized.error().text());
    auto work = WorkDir::make();
    if (!work) return fail(work.error());
    const Limits limits = Limits::from_env(4);
    AsrOptions o;
    o.work_dir = work->path();
    o.time_limit_base_s = limits.base;
    o.time_limit_factor = limits.factor;
    o.workers = workers_from_env();
    o.piece_seconds = piece_seconds_from_env(o.piece_seconds);
    auto run = too_short ? transcribe_whole(audio, 5, o) : transcribe(normalized->scratchURL, o);
    if (!run) return fail("transcription: " + run.error());
    for (const auto& w : run->words) said += (said.empty() ? "" : " ") + w.text;
  }
  std::fputs((json::write(json::Value(json::Object{{"text", said}, {"language", "en"}})) + "\n").c_str(), stdout);
  return 0;
}



}  // namespace mordane
