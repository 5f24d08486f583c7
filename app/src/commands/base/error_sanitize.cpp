/*
 * Maps a raw error text to one of a fixed set of codes by looking for known phrases in its
 * lower-cased form. classify walks an ordered chain of rules and the first hit wins, so moving a
 * rule changes the code of every text that two rules share. sanitize_log wraps it: it logs the raw
 * text, hands it to the shell as the cause behind the code, and returns only the code.
 */
#include "commands/base/error_sanitize.h"

#include <array>
#include <initializer_list>

#include "log/log.h"
#include "shell/invoke.h"
#include "text/ascii.h"

namespace commands::error_sanitize {

namespace {

constexpr std::string_view kErrorSanitizeTarget = "quorvane::commands::error_sanitize";

// Plain substring search, not whole words, so a short needle also hits inside longer words.
// Needles must be lower case because the haystack already is.
bool contains_any(std::string_view hay, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (hay.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Each result is a view of a string literal, so it outlives both raw and the lowered copy.
std::string_view classify(std::string_view raw) {
  const std::string t = text::ascii_lower(raw);
  // The order decides overlaps: earlier rules are the more specific diagnoses.
  if (contains_any(t, {"not configured"})) return "failed_backend_config";
  if (contains_any(t, {"cold-boot wedge"})) return "backend_cold_wedge";
  if (contains_any(t, {"no speech", "silent"})) return "silence";
  if (contains_any(t, {"not found", "binary not found", "not available", "no fds", "unavailable", "not spawned",
                       "not ready"}))
    return "engine_unavailable";
  if (contains_any(t, {"summary", "llm", "gateway", "gpt", "claude", "gemini", "openai", "runpod", "ollama",
                       "anthropic"})) {
    // These words count only once a summary or provider word has matched: "download returned 401"
    // skips this block and ends as download_failed.
    if (contains_any(t, {"401", "403", "unauthorized", "forbidden", "quota", "credit", "billing", "api key",
                         "invalid key", "rejected"}))
      return "summary_auth";
    return "summary_failed";
  }
  if (contains_any(t, {"ffprobe failed", "ffprobe spawn failed", "ffprobe duration parse failed", "ffmpeg exited",
                       "ffmpeg spawn failed", "pad_audio:", "resample:"}))
    return "audio_decode_failed";
  if (contains_any(t, {"benquil", "diariz", "speaker"})) return "diarization_failed";
  if (contains_any(t, {"lunesk", "language detect", "lid detection", "lid model", "lid stage", "lid failed",
                       "lid error"}))
    return "lid_failed";
  // The bare "exited" sits below the ffmpeg rule, so "ffmpeg exited with code 1" has already left
  // as audio_decode_failed.
  if (contains_any(t, {"whisper", "parakeet", "sensevoice", "asr", "transcri", "exited"})) return "transcription_failed";
  if (contains_any(t, {"daemon", "eof", "timeout", "broken pipe", "id mismatch", "parse response", "died"}))
    return "transient";
  if (contains_any(t, {"download", "sources failed"})) return "download_failed";
  if (contains_any(t, {"import", "transcode", "decode", "unsupported"})) return "import_failed";
  return "generic";
}

std::string sanitize_log(std::string_view raw, std::string_view context) {
  std::string code(classify(raw));
  logging::error(kErrorSanitizeTarget, "command error (sanitized)", {{"raw_error", raw}, {"code", code}, {"context", context}});
  // The command that is failing carries the raw text beside its code to the command line.
  shell::note_cause(code, raw);
  return code;
}

}  // namespace commands::error_sanitize
