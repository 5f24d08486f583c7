// The live-note commands' bodies that are more than one call: the source list, built from its
// two halves under 1.2-second limits so the picker never waits on a slow audio system or a busy
// recorder daemon, and the jot, draft and recovery commands with their argument checks.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "json/value.h"
#include "livenote/sources.h"

namespace k7::daemon {
struct K7DaemonState;
struct K7UsbState;
}  // namespace k7::daemon

namespace commands::livenote {

using ::livenote::sources::SourceRow;
using ::livenote::sources::SyscapSourceCache;

inline constexpr auto kHalfTimeout = std::chrono::milliseconds(1200);
inline constexpr auto kSyscapMaxAge = std::chrono::seconds(5);

std::vector<SourceRow> list_sources_with_timeouts(std::shared_ptr<k7::daemon::K7DaemonState> daemon,
                                                  std::shared_ptr<k7::daemon::K7UsbState> usb,
                                                  std::shared_ptr<SyscapSourceCache> cache);
std::vector<SourceRow> cached_syscap_rows_with_timeout(std::shared_ptr<SyscapSourceCache> cache);
std::vector<SourceRow> k7_rows_with_timeout(std::shared_ptr<k7::daemon::K7DaemonState> daemon,
                                            std::shared_ptr<k7::daemon::K7UsbState> usb);

}  // namespace commands::livenote
