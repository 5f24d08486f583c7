// Three flite voices in one recording, told apart by the WeSpeaker-contract statistics model run
// through OpenCV, the Kaldi front end and the centroid clustering, scored as a diarization error
// rate against the true turns.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "S1Diarizer.h"
#include "proc/proc.h"
#include "vemblo_test_support.h"

namespace {

using namespace AudioPipeline;

// Times are seconds from the start of the recording. True turns carry the flite voice name and
// found turns carry "spk" plus a number, so the two sets share no speaker names.
struct Turn {
  double start, end;
  std::string speaker;
};

struct Recording {
  std::vector<float> samples;
  std::vector<Turn> turns;
};

// Built on the first call and kept, so both tests share one synthesis. If a sentence cannot be
// spoken, the test is marked failed and the recording made so far is returned.
const Recording& recording() {
  static const Recording r = [] {
    // Each voice speaks six times. Twice a voice follows itself (awb, then rms), so a pause does
    // not always mean a change of speaker.
    const char* order[] = {"slt", "rms", "awb", "rms", "slt", "awb", "awb", "slt", "rms",
                           "slt", "awb", "rms", "rms", "awb", "slt", "awb", "rms", "slt"};
    const char* sentences[] = {
        "Good morning, let us start with the numbers from last week.",
        "The shipment from the northern warehouse arrived two days late.",
        "I think we should call the supplier before Friday.",
        "Marketing wants a new draft of the product page.",
        "Can someone share the slides after the meeting?",
        "The budget for the next quarter is still open.",
        "We hired two engineers for the platform team.",
        "Our customers asked for a simpler sign up form.",
        "The server upgrade is planned for Sunday night.",
        "Please write down the action items as we go.",
        "I will send the contract to legal this afternoon.",
        "The training session moved to the large room.",
        "Sales grew by four percent in the western region.",
        "We need a decision on the office move soon.",
        "The design review found three small problems.",
        "Let us meet again next Tuesday at ten.",
        "The new logo tested well with the focus group.",
        "Thank you all, that is everything for today.",
    };
    Recording rec;
    // The bound must match the length of both arrays above.
    for (int i = 0; i < 18; ++i) {
      auto s = vemblo::testing::speechSamples(order[i], sentences[i]);
      if (!s) {
        ADD_FAILURE() << s.error();
        return rec;
      }
      // The start is taken before the samples go in and the end before the silence does, so the
      // pauses lie outside every true turn.
      const double start = rec.samples.size() / 16000.0;
      rec.samples.insert(rec.samples.end(), s->begin(), s->end());
      rec.turns.push_back({start, rec.samples.size() / 16000.0, order[i]});
      rec.samples.insert(rec.samples.end(), 6400, 0.0f);  // 0.4 s
    }
    return rec;
  }();
  return r;
}

// RTTM stores a start and a duration, not an end, hence the subtraction.
void writeRttm(const std::filesystem::path& path, const std::vector<Turn>& turns) {
  std::ofstream out(path);
  for (const auto& t : turns)
    out << fmt::format("SPEAKER rec 1 {:.3f} {:.3f} <NA> <NA> {} <NA> <NA>\n", t.start, t.end - t.start, t.speaker);
}

// Frame labels (10 ms) to turns; -1 is no speech.
std::vector<Turn> turnsOf(const std::vector<int>& labels) {
  std::vector<Turn> turns;
  // Each pass takes one run of equal labels. For example 0, 0, -1, 1 gives spk0 from 0.00 to 0.02
  // and spk1 from 0.03 to 0.04.
  for (std::size_t f = 0; f < labels.size();) {
    std::size_t g = f;
    while (g < labels.size() && labels[g] == labels[f]) ++g;
    if (labels[f] >= 0) turns.push_back({f * 0.01, g * 0.01, "spk" + std::to_string(labels[f])});
    f = g;
  }
  return turns;
}

// The defaults are a failing result: they stay in place when the script does not run or prints
// something else, so the first test's limits then fail too.
struct Score {
  double der = 1.0;
  int found = 0;
};

// The truth file is rewritten on each call, while `name` keeps the found turns of the two tests in
// separate files.
Score score(const std::vector<Turn>& found, const std::string& name) {
  const auto dir = vemblo::testing::scratchDir();
  writeRttm(dir / "truth.rttm", recording().turns);
  writeRttm(dir / (name + ".rttm"), found);
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto r = proc::run(python, {VEMBLO_DER_SCRIPT, (dir / "truth.rttm").string(), (dir / (name + ".rttm")).string()},
                     {.timeout = std::chrono::seconds(60)});
  // An expectation rather than an assertion, because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
  Score s;
  if (r) std::sscanf(r->out.c_str(), "der=%lf found=%d", &s.der, &s.found);
  std::printf("%s: %s", name.c_str(), r ? r->out.c_str() : "no score\n");
  return s;
}

TEST(ThreeSpeakers, StatisticsEmbeddingsAndClusteringTellTheVoicesApart) {
  const auto& rec = recording();
  ASSERT_GT(rec.samples.size(), 50u * 16000u);
  // Speech: 10 ms frames within 40 dB of the loudest.
  const std::size_t frames = rec.samples.size() / 160;
  std::vector<double> db(frames);
  double loudest = -1e9;
  for (std::size_t f = 0; f < frames; ++f) {
    double e = 0;
    for (int i = 0; i < 160; ++i) e += double(rec.samples[f * 160 + i]) * rec.samples[f * 160 + i];
    // The small constant keeps the logarithm finite: a frame of pure zeros comes out at -120 dB.
    db[f] = 10 * std::log10(e / 160 + 1e-12);
    loudest = std::max(loudest, db[f]);
  }
  std::vector<bool> speech(frames);
  // The limit moves with the recording's level: with a loudest frame at -20 dB, frames down to -60
  // dB count as speech.
  for (std::size_t f = 0; f < frames; ++f) speech[f] = db[f] >= loudest - 40;

  // Windows of 2 s every 0.5 s that are at least a third speech.
  auto embedder = WeSpeakerEmbedder::load(vemblo::testing::testModel("wespeaker"));
  ASSERT_TRUE(embedder) << embedder.error().text();
  struct Win {
    std::size_t first;  // first 10 ms frame
    FbankResult fbank;
    std::vector<float> weights;
  };
  std::vector<Win> wins;
  // Counted in 10 ms frames: 200 are 2 s and 50 are 0.5 s. A tail too short for a whole window
  // gets none.
  for (std::size_t first = 0; first + 200 <= frames; first += 50) {
    int count = 0;
    for (std::size_t f = first; f < first + 200; ++f) count += speech[f];
    // Integer form of the one-third rule: 66 speech frames give 198 and are skipped, 67 give 201
    // and are kept.
    if (count * 3 < 200) continue;
    Win w{first, (*embedder)->fbankExtractor().compute(std::span(rec.samples).subspan(first * 160, 32000)), {}};
    // The vector has a fixed length; entries past the window's own frames stay 0 and so carry no
    // weight.
    w.weights.assign(998, 0.0f);
    // Feature frame t takes the flag of the 10 ms frame one later: in the window starting at 50, t
    // = 0 reads speech[51]. This stays inside the window while numFrames is below 200.
    for (int t = 0; t < w.fbank.numFrames; ++t) w.weights[t] = speech[first + t + 1] ? 1.0f : 0.0f;
    wins.push_back(std::move(w));
  }
  ASSERT_GT(wins.size(), 50u);
  std::vector<float> flat;
  // Batches of eight, the last one possibly smaller.
  for (std::size_t b = 0; b < wins.size(); b += 8) {
    std::vector<FbankView> views;
    std::vector<std::vector<float>> weights;
    for (std::size_t i = b; i < std::min(b + 8, wins.size()); ++i) {
      views.push_back({wins[i].fbank.features, wins[i].fbank.numFrames});
      weights.push_back(wins[i].weights);
    }
    auto rows = (*embedder)->embedBatchFromFbank(views, weights);
    ASSERT_TRUE(rows) << rows.error().text();
    // Rows are appended in window order, so row i belongs to wins[i]. The lookup of assignments[w]
    // below depends on that.
    for (const auto& r : *rows) flat.insert(flat.end(), r.begin(), r.end());
  }
  auto clusters = AgglomerativeCentroidClustering().cluster(flat, 256);
  EXPECT_EQ(clusters.numClusters, 3);

  // Every speech frame takes the label of the nearest window centre.
  std::vector<int> labels(frames, -1);
  std::size_t w = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (!speech[f]) continue;
    // Frames and window centres both rise, so w never has to go back. A tie goes to the later
    // window: with centres at 100 and 150, frame 125 moves on to the second.
    while (w + 1 < wins.size() &&
           std::fabs(double(wins[w + 1].first + 100) - f) <= std::fabs(double(wins[w].first + 100) - f))
      ++w;
    labels[f] = clusters.assignments[w];
  }
  auto s = score(turnsOf(labels), "windows");
  EXPECT_EQ(s.found, 3);
  // Both limits apply: three voices found, and an error rate below a quarter.
  EXPECT_LT(s.der, 0.25);
}

TEST(ThreeSpeakers, S1DiarizerWithTheEnergySegmentationModelReportsItsRate) {
  const auto& rec = recording();
  auto diarizer = S1Diarizer::load(vemblo::testing::testModel("segmentation"), vemblo::testing::testModel("wespeaker"),
                                   ComputeUnits::cpuAndNeuralEngine);
  ASSERT_TRUE(diarizer) << diarizer.error().text();
  ASSERT_TRUE((*diarizer)->warmup());
  const double duration = rec.samples.size() / 16000.0;
  auto segs = (*diarizer)->diarize(rec.samples, duration);
  ASSERT_TRUE(segs) << segs.error().text();
  ASSERT_FALSE(segs->empty());
  std::vector<Turn> found;
  // Segments must come sorted by start, end within the recording, and each carry a 256-value
  // embedding.
  for (std::size_t i = 0; i < segs->size(); ++i) {
    const auto& seg = (*segs)[i];
    EXPECT_LE(seg.startTime, seg.endTime);
    EXPECT_LE(seg.endTime, duration);
    if (i) {
      EXPECT_LE((*segs)[i - 1].startTime, seg.startTime);
    }
    EXPECT_EQ(seg.embedding.values.size(), 256u);
    found.push_back({seg.startTime, seg.endTime, "spk" + std::to_string(seg.localSpeakerID)});
  }
  score(found, "s1diarizer");  // reported, no target: the test segmentation model knows no voices
}

}  // namespace
