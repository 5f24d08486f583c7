// Recording on the Mac in place of the Q9: `ffmpeg` records the default audio input into an
// Opus file; the stop turns the file into a content-addressed copy, a file on the device and a
// meeting in the library.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/vessik/vessik.h"
#include "commands/vessik/vessik_link.h"
#include "proc/proc.h"
#include "records/replies.h"

namespace commands::vessik {

inline constexpr std::array<std::string_view, 3> kCaptureModes = {"room", "skimlet", "ear"};

struct RunningCapture {
  // None while its start is still under way: the id is taken, but there is nothing to stop yet.
  std::optional<proc::Child> child;
  std::string mode;
  std::filesystem::path output;
  std::string started_at;
};

// The recorder's arguments: the platform's default input, Opus at 32 kbit/s in two channels,
// overwriting `output`.
std::vector<std::string> capture_arguments(const std::filesystem::path& output);

std::expected<records::VessikCaptureStarted, std::string> vessik_start_capture(VessikState& state, const std::string& mode);
std::expected<VessikIngestOutcome, std::string> vessik_stop_capture(VessikState& state, const std::string& capture_id);
// The second half of a stop: the file's bytes stored by their SHA-256, staged under the device
// name, uploaded when a device is connected, and imported as a meeting.
std::expected<VessikIngestOutcome, std::string> ingest_capture(VessikState& state, const std::filesystem::path& capture,
                                                               const std::string& bytes);

}  // namespace commands::vessik
