// The "k7audio" URI scheme: recorder audio for the web view with HTTP Range, served from the
// imported meeting's audio, a complete preview cache file, or the preview cache while a pull from
// the recorder fills it.
#pragma once

#include "shell/app.h"

namespace k7audio {

// Registers the handler as the scheme "k7audio"; false when that scheme already has one.
bool register_scheme(const shell::AppHandle& app);

}  // namespace k7audio
