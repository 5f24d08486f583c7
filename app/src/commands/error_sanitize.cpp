/*
 * Lowers a raw error text to ASCII lower case and returns the code of the first group of
 * substrings found in it, or "generic" when no group matches. The groups run from top to bottom
 * and the first hit wins, so moving one changes the code of texts that fit two groups. The logging
 * entry point classifies the text, writes raw text, code and context as one error record, and
 * hands back only the code.
 */
#include "commands/error_sanitize.h"

#include <initializer_list>

#include "log/log.h"

namespace commands::error_sanitize {

namespace {

// Plain substring search without word boundaries. Needles must be written in lower case, because
// the text is lowered before it gets here.
bool any_of(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string classify(std::string_view raw) {
  std::string t(raw);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The order decides overlaps.
  if (any_of(t, {"not configured"})) return "failed_backend_config";
  if (any_of(t, {"cold-boot wedge"})) return "backend_cold_wedge";
  if (any_of(t, {"no speech", "silent"})) return "silence";
  if (any_of(t, {"not found", "binary not found", "not available", "no fds", "unavailable", "not spawned", "not ready"}))
    return "engine_unavailable";
  // "gateway 401" gives summary_auth, while "gateway timeout" gives summary_failed and never
  // reaches the transient group below.
  if (any_of(t, {"summary", "llm", "gateway", "gpt", "claude", "gemini", "openai", "runpod", "ollama", "anthropic"}))
    return any_of(t, {"401", "403", "unauthorized", "forbidden", "quota", "credit", "billing", "api key", "invalid key",
                      "rejected"})
               ? "summary_auth"
               : "summary_failed";
  if (any_of(t, {"ffprobe failed", "ffprobe spawn failed", "ffprobe duration parse failed", "ffmpeg exited",
                 "ffmpeg spawn failed", "pad_audio:", "resample:"}))
    return "audio_decode_failed";
  if (any_of(t, {"benquil", "diariz", "speaker"})) return "diarization_failed";
  if (any_of(t, {"lunesk", "language detect", "lid detection", "lid model", "lid stage", "lid failed", "lid error"}))
    return "lid_failed";
  // "exited" is broad: "ffmpeg exited" has already been taken by the decode group above.
  if (any_of(t, {"whisper", "parakeet", "sensevoice", "asr", "transcri", "exited"})) return "transcription_failed";
  if (any_of(t, {"daemon", "eof", "timeout", "broken pipe", "id mismatch", "parse response", "died"})) return "transient";
  if (any_of(t, {"download", "sources failed"})) return "download_failed";
  if (any_of(t, {"import", "transcode", "decode", "unsupported"})) return "import_failed";
  return "generic";
}

std::string sanitize_log(std::string_view raw, std::string_view context) {
  std::string code = classify(raw);
  logging::error("quorvane::commands::error_sanitize", "command error (sanitized)",
                 {{"raw_error", raw}, {"code", code}, {"context", context}});
  return code;
}

}  // namespace commands::error_sanitize
