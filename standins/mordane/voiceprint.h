// `mordane voiceprint-enroll`: the voiceprints of confirmed contacts, and the naming of a new
// meeting's speakers by them (voiceprint.cpp).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mordane {

// `args` after "voiceprint-enroll": "--mac-id=<id>" or "--all-missing".
int voiceprint_main(const std::vector<std::string>& args);

// The contacts folder: $QUORVANE_CONTACTS_ROOT/contacts, else "contacts" beside the meetings root.
std::filesystem::path contacts_folder();

struct Voiceprint {
  std::string mac_id, name;
  std::vector<float> voice;  // unit length
};
// Every readable voiceprint in `<contacts>/voiceprints`, named as contacts.md names the contact
// now. A file that is missing its fields, truncated, of the wrong length or not finite is left
// out with a warning on standard error, and so is one enrolled with another embedding model than
// `model` (a file without "model" was enrolled with the statistics model): its values are
// another model's and would give wrong names.
std::vector<Voiceprint> load_voiceprints(const std::filesystem::path& contacts, const std::string& model);

// Cosine similarity of two voices; 0 for vectors of different lengths or no length.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// Similarity bands of a speaker against a voiceprint (README "Known voices"): a speaker is a
// contact at `low` or more; medium and high above. The voice encoder's were measured on real
// voices, the statistics model's on flite voices.
struct MatchBands {
  double low, medium, high;
};
inline constexpr MatchBands kStatisticsBands{0.85, 0.90, 0.95};
inline constexpr MatchBands kVoiceEncoderBands{0.80, 0.85, 0.90};
const MatchBands& bands_of(const std::string& model);
// "high", "medium" or "low" for a similarity at or above the threshold.
const char* confidence_of(double similarity, const MatchBands& bands);

struct VoiceMatch {
  int speaker = 0;
  const Voiceprint* print = nullptr;
  double similarity = 0;
};
// Each speaker's best contact at or above the threshold, each contact given to at most one
// speaker (the most similar); speakers without a match are absent.
std::vector<VoiceMatch> match_voices(const std::map<int, std::vector<float>>& voices, const std::vector<Voiceprint>& prints,
                                     const MatchBands& bands);

}  // namespace mordane
