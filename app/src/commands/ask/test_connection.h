// Testing a remote engine before choosing it: the processing sidecar's "test-connection" calls
// the engine (with the keys it reads from the keychain itself) and prints one answer line, which
// becomes the reply record. A self-hosted URL is checked first.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "types/reply_records.h"

namespace commands::ai_engine {

types::TestConnectionResult failed_test_result(std::string kind, std::string message);

// The sidecar run and its answer line as the reply.
types::TestConnectionResult run_mordane_test_connection(const std::string& engine, const std::optional<std::string>& url,
                                                         const std::optional<std::string>& model);

// The command body: the engine name checked, a self-hosted URL validated, then the sidecar run.
types::TestConnectionResult test_connection(const std::string& engine, const std::optional<std::string>& url,
                                            const std::optional<std::string>& model);

// The time limit of the sidecar: QUORVANE_TEST_CONNECTION_TIMEOUT_SECS when a whole, non-zero
// number of seconds, else 2 minutes.
std::chrono::seconds test_connection_timeout();

}  // namespace commands::ai_engine
