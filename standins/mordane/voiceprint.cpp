// `mordane voiceprint-enroll --mac-id=<id> | --all-missing`: a contact's voiceprint, the mean of the
// speaker embeddings of its turns in the meetings the user tied to it, written to
// <contacts root>/contacts/voiceprints/<id>.json. The argument line is echoed first, so the log
// shows what each run was asked.
#include "voiceprint.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "S0Normalizer.h"
#include "S1Diarizer.h"
#include "diarize.h"
#include "fs/fs.h"
#include "fs/id_file_stem.h"
#include "json/reader.h"
#include "json/writer.h"
#include "text/lines.h"
#include "text/text.h"
#include "yaml/node.h"

namespace mordane {
namespace {

namespace fsys = std::filesystem;

// Turns the seconds of the turns into sample positions in the normalised audio.
constexpr std::size_t kVoiceprintRate = 16000;
constexpr std::size_t kVoiceprintMinWindow = 16000;     // the diarizer stage's shortest input
// Ten seconds at 16 kHz; a longer turn is read from its start up to this length.
constexpr std::size_t kMaxTurnSamples = 160000;
// Bounds the model calls for one meeting, counting turns tried and not only those that gave an
// embedding.
constexpr std::size_t kMaxTurnsPerMeeting = 24;
constexpr double kMinTurnSeconds = 1.0;

// One "## " section of contacts.md. A field whose line is absent stays empty, and readers treat an
// empty mac_id as no usable contact.
struct ContactRow {
  std::string mac_id, full_name, status;
  std::vector<std::string> label_meetings, rejected;
};

// Takes off one surrounding pair of quotes and leaves escapes alone. The size check keeps a lone
// quote from being counted as both ends.
std::string unquote(std::string s) {
  s = text::trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Reads a one-line list with or without brackets and quotes, dropping empty pieces: ["m1", m2,]
// gives m1 and m2. It splits at every comma, so an entry cannot contain one.
std::vector<std::string> inline_list(std::string_view v) {
  std::vector<std::string> out;
  std::string t = text::trim(v);
  if (t.starts_with('[')) t.erase(0, 1);
  if (t.ends_with(']')) t.pop_back();
  std::size_t start = 0;
  while (start <= t.size()) {
    const std::size_t comma = t.find(',', start);
    std::string piece = unquote(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A line scan, not a full parser: each heading opens a row and the known "- key: " lines after it
// fill that row. An unreadable file gives the same empty list as a file without contacts.
std::vector<ContactRow> read_contacts(const fsys::path& path) {
  std::vector<ContactRow> out;
  auto bytes = fs::read_file(path);
  if (!bytes) return out;
  int fences = 0;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only the first two "---" lines are fences; a later one is ordinary body text. A file with no
    // fences is read as body from its first line.
    if (fences < 2 && line == "---") {
      ++fences;
      continue;
    }
    if (fences == 1) continue;
    if (line.size() > 3 && line.starts_with("## ")) {
      out.push_back({});
      out.back().full_name = text::trim(std::string_view(line).substr(3));
      continue;
    }
    // Lines before the first heading belong to no contact, and back() below needs a row to exist.
    if (out.empty()) continue;
    // The keys end in a blank and the line is already trimmed, so a key with nothing after it does
    // not match and the field keeps its value.
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      return std::string(line.substr(key.size()));
    };
    if (auto v = value("- mac_id: ")) out.back().mac_id = text::trim(*v);
    else if (auto v = value("- label_status: ")) out.back().status = text::trim(*v);
    else if (auto v = value("- label_meetings: ")) out.back().label_meetings = inline_list(*v);
    else if (auto v = value("- rejected_meetings: ")) out.back().rejected = inline_list(*v);
  }
  return out;
}

// "SPEAKER_NN" of the meeting's speaker that carries the contact's name.
std::optional<std::string> label_of(const fsys::path& folder, const std::string& full_name) {
  auto bytes = fs::read_file(folder / "meta.md");
  if (!bytes) return std::nullopt;
  auto fm = text::between_fences(*bytes);
  if (!fm) return std::nullopt;
  auto doc = yaml::Document::load(*fm);
  if (!doc || doc->root() == nullptr || doc->root()->kind != yaml::NodeKind::Mapping) return std::nullopt;
  const yaml::Node* speakers = doc->get(*doc->root(), "speakers");
  if (speakers == nullptr || speakers->kind != yaml::NodeKind::Sequence) return std::nullopt;
  // Names are compared trimmed and in lower case on both sides, so spacing at the ends and letter
  // case do not matter.
  const std::string wanted = text::to_lower(text::trim(full_name));
  for (const auto& link : doc->children(*speakers)) {
    const yaml::Node& s = doc->node(link.node);
    if (s.kind != yaml::NodeKind::Mapping) continue;
    const yaml::Node* name = doc->get(s, "display_name");
    const yaml::Node* id = doc->get(s, "id");
    if (name == nullptr || id == nullptr || text::to_lower(text::trim(name->value)) != wanted) continue;
    // The first speaker with the name decides: an id of another form ends the search instead of
    // moving on to a later speaker.
    if (!id->value.starts_with("spk_")) return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(id->value.c_str() + 4, &end, 10);
    // Rejects an id with no digits and one with anything after them, so "spk_3" becomes SPEAKER_03
    // while "spk_" and "spk_3a" give nothing.
    if (end == id->value.c_str() + 4 || *end != '\0') return std::nullopt;
    return fmt::format("SPEAKER_{:02}", n);
  }
  return std::nullopt;
}

// Both in seconds, as the RTTM file has them.
struct TurnSpan {
  double onset, duration;
};

// Picks one speaker's turns from an RTTM file, where word 3 is the onset, word 4 the duration and
// word 7 the speaker. "SPEAKER m 1 12.5 3.2 <NA> <NA> SPEAKER_01" gives {12.5, 3.2} for
// SPEAKER_01. A missing file gives no turns.
std::vector<TurnSpan> turns_of(const fsys::path& rttm, const std::string& label) {
  std::vector<TurnSpan> out;
  auto bytes = fs::read_file(rttm);
  if (!bytes) return out;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const auto words = text::split_whitespace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (words.size() < 8 || words[0] != "SPEAKER" || words[7] != label) continue;
    const double onset = std::strtod(std::string(words[3]).c_str(), nullptr);
    const double duration = std::strtod(std::string(words[4]).c_str(), nullptr);
    // embed_meeting casts these to unsigned sample counts, so negative and non-finite values must
    // stop here. A duration that is no number reads as 0 and falls under the minimum.
    if (std::isfinite(onset) && std::isfinite(duration) && onset >= 0 && duration >= kMinTurnSeconds) out.push_back({onset, duration});
  }
  return out;
}

// The order is the preference when a folder holds several: audio.opus is taken before audio.wav.
std::optional<fsys::path> audio_in(const fsys::path& folder) {
  for (const char* ext : {"opus", "mp3", "wav", "m4a", "flac"}) {
    std::error_code ec;
    if (fsys::is_regular_file(folder / (std::string("audio.") + ext), ec)) return folder / (std::string("audio.") + ext);
  }
  return std::nullopt;
}

// Running total for one contact across its meetings. `sum` stays empty until the first embedding
// arrives, and `meetings` names only those that added one; voiceprint_main divides by `embeddings`
// for the mean.
struct Enrolled {
  std::vector<double> sum;
  std::size_t embeddings = 0;
  std::vector<std::string> meetings;
};

// The embeddings of the contact's turns in one meeting, added to `into`.
class Deadline;
// Declared ahead because Deadline is defined further down: until then embed_meeting can pass it on
// by reference but not call its methods.
bool deadline_passed(Deadline& d);

// Returns nothing: a meeting or turn that cannot be used just adds no embedding, and the caller
// judges by the count in `into`. What earlier meetings added is kept.
void embed_meeting(AudioPipeline::S1Diarizer& diarizer, const fsys::path& folder, const std::string& label, Enrolled& into,
                   Deadline& deadline) {
  const auto turns = turns_of(folder / "segments.rttm", label);
  auto audio = audio_in(folder);
  if (turns.empty() || !audio) return;
  AudioPipeline::S0Normalizer s0;
  auto normalized = s0.normalize(*audio);
  if (!normalized) {
    std::printf("voiceprint-enroll: %s: %s\n", folder.filename().c_str(), normalized.error().text().c_str());
    return;
  }
  // Removes the scratch audio however the function returns. It is declared before the reader, so
  // the reader is destroyed first and the file goes after it.
  struct Remove {
    fsys::path p;
    ~Remove() {
      std::error_code ec;
      fsys::remove(p, ec);
    }
  } scratch{normalized->scratchURL};
  auto reader = AudioPipeline::ScratchReader::open(normalized->scratchURL);
  if (!reader) return;
  // `before` lets the end of the function see whether this meeting added anything, as `into`
  // already holds the earlier ones.
  std::size_t used = 0, before = into.embeddings;
  for (const auto& t : turns) {
    // Stopping here for time leaves a partial sum in `into`; voiceprint_main asks the deadline
    // again before it writes, and drops it.
    if (used++ >= kMaxTurnsPerMeeting || deadline_passed(deadline)) break;
    const auto first = static_cast<std::size_t>(t.onset * kVoiceprintRate);
    // A turn at 3 s lasting 12.5 s starts at sample 48000 and asks for 200000 samples, cut to
    // 160000.
    const auto count = std::min(kMaxTurnSamples, static_cast<std::size_t>(t.duration * kVoiceprintRate));
    auto samples = reader->read(first, count);
    if (!samples || samples->empty()) continue;
    // Taken before the padding below, so the diarizer is told the length of the real audio and not
    // of the added silence.
    const double seconds = static_cast<double>(samples->size()) / kVoiceprintRate;
    raise_quiet_speech(*samples);
    // The reader can return less than the turn's length, for instance when the audio ends early;
    // zeros fill it up to the shortest input the stage takes.
    if (samples->size() < kVoiceprintMinWindow) samples->resize(kVoiceprintMinWindow, 0.0f);
    auto segments = diarizer.diarize(*samples, seconds);
    if (!segments) continue;
    for (const auto& seg : *segments) {
      // One turn may give several segments, and each embedding weighs the same in the mean. One of
      // another size cannot be added to the sum and is skipped.
      if (seg.embedding.values.size() != AudioPipeline::Embedding256::dimensions) continue;
      if (into.sum.empty()) into.sum.assign(AudioPipeline::Embedding256::dimensions, 0.0);
      for (std::size_t i = 0; i < into.sum.size(); ++i) into.sum[i] += seg.embedding.values[i];
      ++into.embeddings;
    }
  }
  if (into.embeddings > before) into.meetings.push_back(folder.filename().string());
}

// The run's own time limit: MORDANE_VOICEPRINT_TIME_LIMIT_S, else kEnrolLimit. Past it the run
// stops between two turns; a model call that never returns is ended a grace period later, never
// while a voiceprint is being written.
constexpr std::chrono::seconds kEnrolLimit{600};
// Added to the limit, so with the default 600 s the watchdog acts at 630 s. The gap lets a run
// that still reaches its own checks stop by itself first.
constexpr std::chrono::seconds kHangGrace{30};

// Two guards on one limit: the working thread asks passed() between steps, and a watchdog thread
// ends the process if that thread never gets to ask. The mutex is shared with the writing of
// voiceprints, so the watchdog cannot act in the middle of one.
class Deadline {
 public:
  Deadline() {
    double s = static_cast<double>(kEnrolLimit.count());
    // Zero, a negative number or text that is no number leaves the default in place.
    if (const char* v = std::getenv("MORDANE_VOICEPRINT_TIME_LIMIT_S"); v && std::strtod(v, nullptr) > 0) s = std::strtod(v, nullptr);
    limit_s_ = s;
    // Counted in milliseconds so that fractions of a second work: 0.5 becomes 500 ms.
    at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000));
    // Started last, because the thread reads at_ and limit_s_ as soon as it runs.
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // Returns true once the destructor has set done_, and the thread ends quietly. False means
      // the time ran out, and the mutex is held again by then.
      if (cv_.wait_until(lock, at_ + kHangGrace, [this] { return done_; })) return;
      // Holding the lock: no voiceprint is half-written when the run ends here.
      std::printf("voiceprint-enroll: time limit of %.0f s passed inside a model call; stopped, nothing half-written\n", limit_s_);
      // _Exit does not flush stdio, so without this the message could be lost.
      std::fflush(stdout);
      // Leaves without running destructors or exit handlers, which might wait for the very call
      // that hangs.
      std::_Exit(1);
    });
  }
  ~Deadline() {
    {
      // Setting done_ under the lock means the watchdog cannot check it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The thread uses the members above, so it must have ended before they are destroyed.
    watchdog_.join();
  }
  // True once the limit has passed; says so once.
  bool passed() {
    if (std::chrono::steady_clock::now() < at_) return false;
    if (!said_) std::printf("voiceprint-enroll: time limit of %.0f s reached; stopped, nothing half-written\n", limit_s_);
    said_ = true;
    return true;
  }
  // Held while a voiceprint is written.
  std::mutex& writing() { return mu_; }

 private:
  double limit_s_ = 0;
  std::chrono::steady_clock::time_point at_;
  // Guards done_ and is also the lock handed out by writing().
  std::mutex mu_;
  std::condition_variable cv_;
  // done_ is read and set under mu_; said_ has no lock, so passed() must be called from one thread
  // only.
  bool done_ = false, said_ = false;
  std::thread watchdog_;
};

bool deadline_passed(Deadline& d) { return d.passed(); }

// Scales the vector to length 1 in place: {3, 4} becomes {0.6, 0.8}. A NaN, an infinity or an
// all-zero or empty vector gives false and leaves it unchanged.
bool finite_unit(std::vector<float>& v) {
  double norm = 0;
  for (float x : v) {
    if (!std::isfinite(x)) return false;
    norm += double(x) * x;
  }
  norm = std::sqrt(norm);
  if (!(norm > 0)) return false;
  for (float& x : v) x = static_cast<float>(x / norm);
  return true;
}

}  // namespace

// Without its own variable the folder sits beside the meeting root: /data/meetings gives
// /data/contacts. A root with no parent path holds the folder itself.
fsys::path contacts_folder() {
  if (const char* v = std::getenv("QUORVANE_CONTACTS_ROOT"); v != nullptr && *v != '\0') return fsys::path(v) / "contacts";
  const char* root = std::getenv("QUORVANE_MEETING_ROOT");
  const fsys::path meetings = root != nullptr ? fsys::path(root) : fsys::path();
  return (meetings.has_parent_path() ? meetings.parent_path() : meetings) / "contacts";
}

// Each file is judged by itself: one that fails a check is named on stderr and skipped, and the
// rest still load. The voices returned have unit length and come from `model` only.
std::vector<Voiceprint> load_voiceprints(const fsys::path& contacts, const std::string& model) {
  std::vector<Voiceprint> out;
  std::map<std::string, std::string> names;
  for (const auto& c : read_contacts(contacts / "contacts.md"))
    if (!c.mac_id.empty()) names[c.mac_id] = c.full_name;
  const fsys::path dir = contacts / "voiceprints";
  std::error_code ec;
  std::vector<fsys::path> files;
  // The error_code forms keep a missing voiceprints folder from throwing; it simply gives no
  // files.
  for (fsys::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  // Directory order is unspecified. Sorting fixes the order of the result, and with it which
  // contact wins a tie in match_voices.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto warn = [&](std::string_view why) {
      std::fprintf(stderr, "voiceprint: %s ignored: %.*s\n", f.filename().c_str(), static_cast<int>(why.size()), why.data());
    };
    std::error_code fec;
    // Checked before the file is read into memory. If file_size fails it returns the largest
    // value, so that file is refused too.
    if (!fsys::is_regular_file(f, fec) || fsys::file_size(f, fec) > (1u << 20)) {
      warn("not a regular file of at most 1 MiB");
      continue;
    }
    auto bytes = fs::read_file(f);
    if (!bytes) {
      warn(bytes.error());
      continue;
    }
    auto doc = json::parse(*bytes);
    if (!doc || !doc->is_object()) {
      warn("not a JSON object (truncated?)");
      continue;
    }
    const json::Value* id = doc->find("mac_id");
    const json::Value* name = doc->find("full_name");
    const json::Value* values = doc->find("embedding");
    if (!id || !id->is_string() || id->as_string().empty() || !values || !values->is_array()) {
      warn("no mac_id or embedding");
      continue;
    }
    Voiceprint p;
    p.mac_id = id->as_string();
    for (const auto& v : values->as_array())
      if (v.is_number()) p.voice.push_back(static_cast<float>(v.number()));
    // Elements that are not numbers were left out above, so a differing count shows that the array
    // held some.
    if (p.voice.size() != values->as_array().size() || p.voice.size() != AudioPipeline::Embedding256::dimensions) {
      warn(fmt::format("embedding of {} values, not {}", values->as_array().size(), AudioPipeline::Embedding256::dimensions));
      continue;
    }
    if (!finite_unit(p.voice)) {
      warn("embedding is not a finite, non-zero vector");
      continue;
    }
    const json::Value* made_by = doc->find("model");
    // A voiceprint without a model name counts as made by the "statistics" model.
    const std::string print_model = made_by && made_by->is_string() ? made_by->as_string() : "statistics";
    // Embeddings of different models do not share a space, so a similarity between them would mean
    // nothing.
    if (print_model != model) {
      warn(fmt::format("enrolled with the {} model, not the {} model in use; enrol it again", print_model, model));
      continue;
    }
    // The name now in contacts.md wins over the one saved at enrolment, so renaming a contact
    // needs no new voiceprint.
    if (auto n = names.find(p.mac_id); n != names.end() && !n->second.empty()) p.name = n->second;
    else if (name && name->is_string()) p.name = name->as_string();
    if (text::trim(p.name).empty()) {
      warn("no contact name");
      continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Ranges from -1 to 1 and does not need unit vectors: {1, 0} and {1, 1} give about 0.71. Vectors
// that are empty, of unequal size or all zeros give 0, which also avoids a division by zero.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  if (!(aa > 0) || !(bb > 0)) return 0;
  return ab / std::sqrt(aa * bb);
}

// Any name other than the voice encoder's gets the statistics bands.
const MatchBands& bands_of(const std::string& model) {
  return model == AudioPipeline::VoiceEncoderEmbedder::modelName ? kVoiceEncoderBands : kStatisticsBands;
}

// The bounds are inclusive and tried from the top, so `high` must not lie below `medium`. "low" is
// also the answer for a value under bands.low, which match_voices has already dropped.
const char* confidence_of(double similarity, const MatchBands& bands) {
  if (similarity >= bands.high) return "high";
  if (similarity >= bands.medium) return "medium";
  return "low";
}

// Greedy one-to-one matching. If speaker 0 scores 0.9 with A and 0.8 with B, and speaker 1 scores
// 0.85 with A only, 0 takes A and 1 stays unnamed. The matches point into `prints`, which must
// outlive them unchanged.
std::vector<VoiceMatch> match_voices(const std::map<int, std::vector<float>>& voices, const std::vector<Voiceprint>& prints,
                                     const MatchBands& bands) {
  std::vector<VoiceMatch> pairs;
  for (const auto& [speaker, voice] : voices)
    for (const auto& p : prints) {
      const double s = cosine(voice, p.voice);
      if (s >= bands.low) pairs.push_back({speaker, &p, s});
    }
  // The most similar pairs first: a speaker takes its best contact, a contact its best speaker.
  std::stable_sort(pairs.begin(), pairs.end(), [](const VoiceMatch& a, const VoiceMatch& b) { return a.similarity > b.similarity; });
  std::vector<VoiceMatch> out;
  std::set<int> named;
  std::set<std::string> taken;
  for (const auto& m : pairs) {
    // Contacts are told apart by mac_id, so two voiceprints with the same id can name only one
    // speaker between them.
    if (named.contains(m.speaker) || taken.contains(m.print->mac_id)) continue;
    named.insert(m.speaker);
    taken.insert(m.print->mac_id);
    out.push_back(m);
  }
  // Back from similarity order to speaker order for the caller.
  std::sort(out.begin(), out.end(), [](const VoiceMatch& a, const VoiceMatch& b) { return a.speaker < b.speaker; });
  return out;
}

// Exits with 2 for a wrong command line and 1 when the setup, the time limit or a write stops the
// run. Contacts are handled one after another, and each voiceprint is written before the next
// contact starts, so those already done survive a later stop.
int voiceprint_main(const std::vector<std::string>& args) {
  std::string line = "voiceprint-enroll: argv: voiceprint-enroll";
  for (const auto& a : args) line += " " + a;
  std::printf("%s\n", line.c_str());
  std::optional<std::string> mac_id;
  bool all_missing = false;
  // Exactly one argument is accepted. "--mac-id=" is 9 characters long, so the size check refuses
  // an empty id.
  if (args.size() == 1 && args[0] == "--all-missing") all_missing = true;
  else if (args.size() == 1 && args[0].starts_with("--mac-id=") && args[0].size() > 9) mac_id = args[0].substr(9);
  if (!all_missing && !mac_id) {
    std::fputs("usage: mordane voiceprint-enroll --mac-id=<id> | --all-missing\n", stderr);
    return 2;
  }
  // Needed even when the contacts folder has a variable of its own, since the meetings' turns and
  // audio are read from here.
  const char* root_env = std::getenv("QUORVANE_MEETING_ROOT");
  if (root_env == nullptr || *root_env == '\0') {
    std::fputs("voiceprint-enroll: QUORVANE_MEETING_ROOT not set\n", stderr);
    return 1;
  }
  const fsys::path root = root_env;
  const fsys::path contacts = contacts_folder();
  const fsys::path out_dir = contacts / "voiceprints";

  std::vector<ContactRow> wanted;
  for (auto& c : read_contacts(contacts / "contacts.md")) {
    if (c.mac_id.empty()) continue;
    std::error_code ec;
    const bool has_print = fsys::exists(out_dir / (fs::id_file_stem(c.mac_id) + ".json"), ec);
    // Naming a contact enrols it again whatever its status and even if it has a voiceprint;
    // --all-missing takes only confirmed contacts without one.
    if (mac_id ? c.mac_id == *mac_id : (c.status == "confirmed" && !has_print)) wanted.push_back(std::move(c));
  }
  if (mac_id && wanted.empty()) {
    std::fprintf(stderr, "voiceprint-enroll: no contact %s in %s\n", mac_id->c_str(), (contacts / "contacts.md").c_str());
    return 1;
  }
  if (wanted.empty()) {
    std::puts("voiceprint-enroll: every confirmed contact has a voiceprint");
    return 0;
  }
  // Created before the diarizer, so loading the model counts towards the limit and the watchdog
  // still runs while the diarizer is torn down.
  Deadline deadline;
  auto diarizer = load_diarizer();
  if (!diarizer) {
    std::fprintf(stderr, "voiceprint-enroll: %s\n", diarizer.error().c_str());
    return 1;
  }
  int failures = 0;
  for (const auto& c : wanted) {
    if (deadline.passed()) return 1;
    Enrolled e;
    for (const auto& id : c.label_meetings) {
      // A rejected meeting is left out even when it is also listed as labelled. The id becomes
      // part of a path, so it has to pass check_component first.
      if (std::find(c.rejected.begin(), c.rejected.end(), id) != c.rejected.end() || !fs::check_component(id)) continue;
      // The label is looked up for each meeting, because the same person can be SPEAKER_00 in one
      // and SPEAKER_02 in another.
      if (auto label = label_of(root / id, c.full_name)) embed_meeting(**diarizer, root / id, *label, e, deadline);
    }
    // A voiceprint from only part of the turns is not written.
    if (deadline.passed()) return 1;
    // Also keeps the division by the count below from dividing by zero. The run goes on with the
    // next contact.
    if (e.embeddings == 0) {
      std::printf("voiceprint-enroll: %s: no usable turns; nothing written\n", c.mac_id.c_str());
      ++failures;
      continue;
    }
    double norm = 0;
    for (double& v : e.sum) {
      v /= static_cast<double>(e.embeddings);
      norm += v * v;
    }
    norm = std::sqrt(norm);
    json::Array values;
    // Scales the mean to unit length. Embeddings that cancel out would give a norm of 0, and the
    // test avoids dividing by it.
    for (double v : e.sum) values.emplace_back(norm > 0 ? v / norm : 0.0);
    json::Array meetings;
    for (const auto& m : e.meetings) meetings.emplace_back(m);
    // load_voiceprints reads back mac_id, full_name, model and embedding, so these names must
    // match there; it does not use the count or the meetings.
    const std::string doc = json::write(json::Value(json::Object{{"mac_id", c.mac_id},
                                                                 {"full_name", c.full_name},
                                                                 {"model", (*diarizer)->embedderName()},
                                                                 {"embeddings", static_cast<std::uint64_t>(e.embeddings)},
                                                                 {"meetings", std::move(meetings)},
                                                                 {"embedding", std::move(values)}})) +
                            "\n";
    if (auto made = fs::create_private_dirs(out_dir); !made) {
      std::fprintf(stderr, "voiceprint-enroll: %s\n", made.error().c_str());
      return 1;
    }
    // Must be built the same way as in the has_print check above, or --all-missing would not find
    // the file and would enrol the contact again.
    const fsys::path out = out_dir / (fs::id_file_stem(c.mac_id) + ".json");
    // The watchdog needs this mutex to wake from its wait, so it cannot end the process until the
    // write is over. The lock lasts to the end of this pass of the loop.
    std::lock_guard writing(deadline.writing());
    if (auto w = fs::atomic_write(out, doc); !w) {
      std::fprintf(stderr, "voiceprint-enroll: write %s: %s\n", out.c_str(), w.error().c_str());
      return 1;
    }
    std::printf("voiceprint-enroll: wrote %s (%zu embeddings from %zu meetings)\n", out.c_str(), e.embeddings, e.meetings.size());
  }
  // A contact asked for by id that had no usable turns makes the run fail; with --all-missing such
  // contacts are only reported and the exit code stays 0.
  return mac_id && failures > 0 ? 1 : 0;
}

}  // namespace mordane
