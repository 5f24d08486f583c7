// The sentence-embedding model the processing sidecar runs (multilingual-e5-small, ONNX export):
// two files in the configuration folder, downloaded when missing. Installed means present at the
// exact published size; a download is resumed from its ".part" file, checked for size and
// SHA-256, and only then moved into place.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <string>

namespace commands::e5_model {

// The real files at their exact sizes, or else the stand-in set of the app's resources.
bool e5_model_installed();
// What embeds: "multilingual-e5-small" (the real files), "standin" (the stand-in set, embedded
// by `mordane embed`), or none.
std::optional<std::string> e5_model_id();

// Provisions the model's files under the process-wide provisioning lock; raising `cancel` gives
// up (a transfer under way ends, its .part kept, and no other source is tried).
std::expected<void, std::string> ensure_e5_model(const std::atomic<bool>* cancel = nullptr);

}  // namespace commands::e5_model
