// What the pipeline stages share about the user's folders, trace files and scratch names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace AudioPipeline {

// $HOME/Library/Caches and $HOME/Documents: the same places the app uses under the home folder.
// None when HOME is unset or empty.
std::optional<std::filesystem::path> userCachesFolder();
std::optional<std::filesystem::path> userDocumentsFolder();

// A new random (version 4) UUID in upper-case text form.
std::string newUuidUpper();

// The current time as 2025-03-01T09:30:05Z.
std::string isoNowUtc();

// Appends `line` to `file`; a missing file is created whole with the atomic write. Every failure
// is swallowed: a trace never breaks the work it describes.
void appendTraceLine(const std::filesystem::path& file, std::string_view line);

// The trace file `name` in the Documents folder when the environment variable `variable` is
// exactly "1"; none otherwise.
std::optional<std::filesystem::path> traceTarget(const char* variable, std::string_view name);

}  // namespace AudioPipeline
