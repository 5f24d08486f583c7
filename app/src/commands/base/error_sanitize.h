// Turns a raw error text into one of a few stable class codes before it reaches the front end
// or analytics: raw texts are long, technical and change between versions, the codes do not.
#pragma once

#include <string>
#include <string_view>

namespace commands::error_sanitize {

// The class code for `raw` ("generic" when no rule matches); logs the raw text once beside the
// code and the context (the failing operation's name). Never fails.
std::string sanitize_log(std::string_view raw, std::string_view context);

// The classification alone, without the log line.
std::string_view classify(std::string_view raw);

}  // namespace commands::error_sanitize
