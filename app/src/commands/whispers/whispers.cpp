/*
 * Reads the local clock for the notes' ids and dates, and stages a recorder's whisper bytes
 * through the k7 module, starting the processing only once staging has given an id.
 */
#include "commands/whispers/whispers.h"

#include "k7/whisper_staging.h"

namespace commands::whispers {

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm out{};
  // localtime_r fills this call's own struct, so concurrent callers share no buffer.
  localtime_r(&t, &out);
  return out;
}

std::expected<std::string, std::string> stage_recorder_whisper(std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes,
                                                               const shell::AppHandle& app,
                                                               std::optional<std::string> whisper_id) {
  auto id = ::k7::whisper_staging::stage_recorder_whisper(file_name, bytes, std::move(whisper_id));
  if (id) spawn_process_whisper(app, *id);
  return id;
}

}  // namespace commands::whispers
