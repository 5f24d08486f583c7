#include "commands/audio_edit.h"

namespace commands::audio_edit {

std::expected<PeaksOut, json::Error> read_peaks(std::string_view output) { return json::from_text<PeaksOut>(output); }
std::expected<SilencesOut, json::Error> read_silences(std::string_view output) {
  return json::from_text<SilencesOut>(output);
}
std::expected<RenderOut, json::Error> read_render(std::string_view output) { return json::from_text<RenderOut>(output); }
std::expected<WaveformCache, json::Error> read_waveform_cache(std::string_view bytes) {
  return json::from_text<WaveformCache>(bytes);
}
std::string write_waveform_cache(const WaveformCache& cache) { return json::to_text(cache); }

}  // namespace commands::audio_edit
