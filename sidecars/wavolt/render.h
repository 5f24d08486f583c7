// `render`: the kept time ranges of a source, back to back in the order given, encoded as AAC in
// an M4A file.
#pragma once

#include <expected>
#include <string>

#include "cli.h"

namespace wavolt {

// Gives the rendered duration in seconds, or the message for standard error. The output file
// appears (replacing any earlier one) only when the whole render succeeded.
std::expected<double, std::string> render(const RenderArgs& args);

}  // namespace wavolt
