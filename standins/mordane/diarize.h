// Who spoke when, for the meeting run. The diarizer stage of vemblo's audio pipeline runs in a
// child of our own (`mordane diarize`), so a model that crashes or hangs costs the meeting its
// failed status under a time limit rather than the whole run.
//
// The child finds the stretches of speech by their level. With the voice encoder it embeds
// overlapping windows of 1.5 s every 0.25 s and follows the turns from them (SpeakerTurns.h:
// changes of voice inside a stretch, as many speakers as the voices support, a Viterbi pass with
// a half-second minimum turn). With the statistics model it gives each stretch a window of its
// own in the stage and clusters the stretches' embeddings. Samples are read from the scratch file
// stretch by stretch, so memory does not grow with the recording.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "S1Diarizer.h"

namespace mordane {

struct Turn {
  double start = 0;  // seconds
  double end = 0;
  int speaker = 0;   // 0, 1, ... in order of first appearance
};

// Who spoke when, and each speaker's voice: the mean of the speaker embeddings of its turns,
// of unit length, keyed by the speaker's number, and the embedding model they came from.
struct Diarization {
  std::vector<Turn> turns;
  std::map<int, std::vector<float>> voices;
  std::string model;
};

// Where the diarizer's two models are: MORDANE_STANDIN_MODELS, else "mordane-models" beside the
// executable; the folder holds "segmentation.onnx" and "embedding.onnx".
std::filesystem::path model_folder();

// The voice encoder's weights: MORDANE_VOICE_ENCODER, else "voice-encoder.qvenc" in the model folder.
std::filesystem::path voice_encoder_file();

// The diarizer stage on the voice encoder; when its file is missing or damaged, one warning on
// standard error naming it and the command that installs it, and the statistics model instead.
std::expected<std::shared_ptr<AudioPipeline::S1Diarizer>, std::string> load_diarizer();

// Quiet speech raised to kSpeechLevelDbfs (RMS) before the diarizer stage sees it: the
// segmentation model gates speech at a fixed level, and the voice encoder was trained on speech
// raised to this level. Louder speech is left as it is.
inline constexpr double kSpeechLevelDbfs = -30.0;
void raise_quiet_speech(std::vector<float>& samples);

// Runs `mordane diarize` on the scratch file under `limit`.
std::expected<Diarization, std::string> diarize(const std::filesystem::path& scratch, std::chrono::milliseconds limit);
// The same in this process (the child's work).
std::expected<Diarization, std::string> diarize_here(const std::filesystem::path& scratch);

// The child's side: `args` after "diarize". Writes one JSON line per turn, or an error object.
int diarize_main(const std::vector<std::string>& args);

}  // namespace mordane
