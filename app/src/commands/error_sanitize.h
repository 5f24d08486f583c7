// Raw error texts of the pipeline, sidecars and downloads are long and unstable; the interface
// gets one stable class code instead, and the raw text is logged once beside it.
#pragma once

#include <string>
#include <string_view>

namespace commands::error_sanitize {

// One of failed_backend_config, backend_cold_wedge, silence, engine_unavailable, summary_auth,
// summary_failed, audio_decode_failed, diarization_failed, lid_failed, transcription_failed,
// transient, download_failed, import_failed, generic. Pure; `sanitize_log` also logs.
std::string classify(std::string_view raw);
std::string sanitize_log(std::string_view raw, std::string_view context);

}  // namespace commands::error_sanitize
