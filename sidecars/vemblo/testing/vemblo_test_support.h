// Shared by vemblo's tests and benchmarks: the tiny ONNX models of each contract (generated once
// per process with python3-onnx), 16 kHz speech from flite, and plain reference versions of the
// front ends, the statistics embedder and the clustering to check the real ones against.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AgglomerativeCentroidClustering.h"
#include "S1FbankExtractor.h"

namespace vemblo::testing {

// A model of one kind made by make_test_model.py ("wespeaker", "wespeaker-1536",
// "wespeaker-missing-output", "wespeaker-wrong-input", "ecapa", "ecapa-2048",
// "ecapa-missing-output", "segmentation", "segmentation-4123", "segmentation-missing-output"),
// written once per process into a private temporary folder. Aborts the test program when the
// generator cannot run: every model test depends on it.
std::filesystem::path testModel(const std::string& kind);
// The folder holding the generated models, removed when the process ends.
const std::filesystem::path& scratchDir();

// The voice encoder's weights in the build tree, or nothing when tools/install-deps has not
// installed them (the tests that need them then say so and skip).
std::optional<std::filesystem::path> voiceEncoderFile();
// The encoder's reference forward pass (numpy, tools/voice-encoder embed) on 16 kHz samples: one
// 256-value embedding per utterance.
std::expected<std::vector<std::vector<float>>, std::string> voiceEncoderReference(
    const std::filesystem::path& weights, const std::vector<std::vector<float>>& utterances);
// The recordings of real people in /work/shared/real-speech (or QUORVANE_REAL_SPEECH), as 16 kHz
// samples by file stem; empty when the folder is not on this machine.
std::vector<std::pair<std::string, std::vector<float>>> realSpeech();

// A 16-bit mono PCM WAV file's samples (its "data" chunk), scaled to +-1.
std::expected<std::vector<float>, std::string> readWav16(const std::filesystem::path& wav);

// Speaks `text` with a flite voice, resampled to 16 kHz mono float samples.
std::expected<std::vector<float>, std::string> speechSamples(const std::string& voice, const std::string& text);
// About `seconds` of speech: sentences of the three voices in turn, joined by 0.4 s of silence.
std::vector<float> speechOfLength(double seconds);

// Plain versions to check the fast ones against.
// Kaldi: the same steps with a direct, table-driven 512-point DFT in double precision.
AudioPipeline::FbankResult kaldiReference(const AudioPipeline::KaldiFbankExtractor& fx, std::span<const float> samples);
// ECAPA: the two matrix products and the mel product as plain triple loops.
AudioPipeline::FbankResult ecapaReference(const AudioPipeline::EcapaFbankExtractor& fx, std::span<const float> samples);
// The statistics model of make_test_model.py ("wespeaker"), computed directly: per mel bin, the
// weighted log standard deviation over `frames` frames, centred across bins, padded to 256.
std::vector<float> statsEmbedding(std::span<const float> fbank, std::span<const float> weights, int frames);
// Centroid linkage that rescans every active pair for the nearest one at each merge.
std::vector<AudioPipeline::AgglomerativeCentroidClustering::Merge> referenceLinkage(std::span<const float> normed,
                                                                                    int n, int dim);

}  // namespace vemblo::testing

namespace vemblo::testing {

// Wall times the vemblo benchmarks record per named peer, and their medians, so a figure can be
// given as a ratio of two peers measured in the same run.
void recordSeconds(const std::string& name, double seconds);
double medianSeconds(const std::string& name);  // 0 when nothing was recorded
// Google Benchmark's main with repetitions interleaved at random.
void runBenchmarks(int argc, char** argv);

}  // namespace vemblo::testing
