// The "k7audio" scheme's own parts, for scheme.cpp and its tests: serving one request, at once or
// while a pull fills the preview cache, and the shell's handler that starts it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "k7/preview.h"
#include "k7audio/pull.h"
#include "k7audio/scheme.h"
#include "shell/app.h"

namespace k7audio {

inline constexpr std::string_view SCHEME = "k7audio";
// A request without a usable Range that must wait on a pull asks for this much at most (256 KiB).
inline constexpr std::uint64_t FIRST_WINDOW_END = 0x3FFFF;

struct ServeLimits {
  std::chrono::milliseconds wait{30'000};  // how long a request waits for its bytes
};

// The whole answer to one request, handed to `done` exactly once: at once, or (while it waits
// for a pull's bytes) later, from the thread that wrote them or from the deadline's thread.
void serve_request_async(RecorderPreview* preview, std::string_view uri, std::optional<std::string_view> range,
                         const ServeLimits& limits, std::function<void(k7::preview::Response)> done);
// The same, waited for. (For callers that have a thread to spare.) `preview` is the recorder sync daemon's (null while there is none).
k7::preview::Response serve_request(RecorderPreview* preview, std::string_view uri,
                                    std::optional<std::string_view> range, const ServeLimits& limits = {});

shell::SchemeResponse to_scheme_response(k7::preview::Response response);

// The serving task: answers through `responder` exactly once.
void handle_k7audio_request(const shell::AppHandle& app, std::string uri, std::optional<std::string> range,
                            shell::SchemeResponder responder, const ServeLimits& limits = {});

// The shell's handler: copies the URI and the Range header, starts the serving task on the async
// pool and returns at once. Method and body are not looked at.
void k7audio_scheme_handler(const shell::AppHandle& app, shell::SchemeRequest request,
                            shell::SchemeResponder responder);

}  // namespace k7audio
