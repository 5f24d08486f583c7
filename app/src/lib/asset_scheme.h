// The shell's asset protocol: the front end loads a local file by its absolute path
// ("asset://localhost/" and the path, percent-encoded), served only when the file's real path lies
// inside the configured asset scope. Byte ranges are served for audio and video players.
#pragma once

#include <filesystem>
#include <functional>

#include "shell/app.h"
#include "shell/scheme.h"

namespace lib::asset_scheme {

// Whether a real (absolute, normal, links resolved) path may be served.
using Allowed = std::function<bool(const std::filesystem::path&)>;

// One request. GET or HEAD only (else 405); a path outside the scope 403; a missing file or one
// that is not a regular file 404; a Range of "bytes=START-END" or "bytes=START-" 206 (416 when it
// starts past the end); otherwise the whole file, 200. No answer carries more than 4 MiB: a longer
// file or range is answered in part with 206, which says which part.
shell::SchemeResponse serve(const shell::SchemeRequest& request, const Allowed& allowed);

// Registers the "asset" scheme with the app. False when the scheme already has a handler.
bool register_scheme(const shell::AppHandle& app, Allowed allowed);

}  // namespace lib::asset_scheme
