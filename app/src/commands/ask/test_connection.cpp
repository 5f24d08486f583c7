/*
 * Finds out whether a language-model engine answers by running the mordane program and turning its
 * first output line into a reply record. Control enters at test_connection, which turns down
 * unknown engine names and invalid self-hosted URLs before a process starts, then hands over to
 * run_mordane_test_connection. Failures along the way, from a missing binary to an unreadable
 * answer, become ConnectionFailed values with a kind and a message.
 */
#include "commands/ask/test_connection.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/value.h"
#include "proc/proc.h"
#include "pipeline/sidecars.h"
#include "text/text.h"
#include "types/self_hosted_url.h"

namespace commands::ai_engine {

types::TestConnectionResult failed_test_result(std::string kind, std::string message) {
  return types::ConnectionFailed{false, std::move(kind), std::move(message)};
}

std::chrono::seconds test_connection_timeout() {
  if (const char* v = std::getenv("QUORVANE_TEST_CONNECTION_TIMEOUT_SECS")) {
    std::string_view s(v);
    // At most nine digits, so the number fits even a 32-bit long and strtol cannot overflow.
    // Signs, spaces and points are refused: "90" gives 90 s, while "-5", "1.5" and "0" end at the
    // default.
    if (!s.empty() && s.size() < 10 && s.find_first_not_of("0123456789") == std::string_view::npos) {
      const long n = std::strtol(v, nullptr, 10);
      if (n > 0) return std::chrono::seconds(n);
    }
  }
  return std::chrono::minutes(2);
}

types::TestConnectionResult run_mordane_test_connection(const std::string& engine, const std::optional<std::string>& url,
                                                         const std::optional<std::string>& model) {
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return failed_test_result("network", "mordane binary not found — app may need to be reinstalled.");
  std::vector<std::string> args{"test-connection", "--engine", engine};
  if (url) {
    args.push_back("--url");
    args.push_back(*url);
  }
  ::storage::sidecars::MordaneRun run{.args = std::move(args), .program = *mordane};
  // The model travels in the child's environment, not as an argument. " gemini-x " is passed as
  // "gemini-x"; a blank one adds no entry.
  if (model) {
    if (std::string m = text::trim(*model); !m.empty()) run.env.emplace_back("QUORVANE_LLM_MODEL", std::move(m));
  }
  // A provider that never answers would hold the test open for good.
  run.limit = test_connection_timeout();
  auto r = ::storage::sidecars::run_mordane(run);
  if (!r) return failed_test_result("network", "Failed to spawn mordane test-connection: " + r.error().text);
  // Tested before the output is read, so a partial answer from a run that was cut off is not
  // parsed.
  if (r->timed_out)
    return failed_test_result("network", fmt::format("mordane test-connection gave no answer within {} s.",
                                                     test_connection_timeout().count()));
  const std::string out = text::lossy_utf8(r->out);
  // Without a newline, find gives npos and the whole output is the line. Only the first line
  // counts: "  \n{\"ok\":true}" trims to nothing and is reported as no output.
  std::string line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  line = text::trim(line);
  if (line.empty())
    return failed_test_result("network", "mordane test-connection produced no output. stderr: " + text::lossy_utf8(r->err));
  auto v = json::parse(line);
  if (!v) return failed_test_result("network", "Failed to parse mordane output (" + v.error().text() + "): " + line);
  // Only a JSON true means success; "ok":"yes" or a value that is no object goes on to the failure
  // reply.
  const json::Value* ok = v->is_object() ? v->find("ok") : nullptr;
  if (ok && ok->is_bool() && ok->as_bool()) {
    types::ConnectionSucceeded s;
    if (auto* m = v->find("detectedModel"); m && m->is_string()) s.detected_model = m->as_string();
    // Only an unsigned integer is taken, so a latency of -3 leaves the field at its default.
    if (auto* l = v->find("latencyMs"); l && l->kind() == json::Kind::UInt) s.latency_ms = l->as_uint();
    return s;
  }
  const json::Value* kind = v->is_object() ? v->find("errorKind") : nullptr;
  const json::Value* message = v->is_object() ? v->find("message") : nullptr;
  return failed_test_result(kind && kind->is_string() ? kind->as_string() : "unknown",
                            message && message->is_string() ? message->as_string() : "Unknown error");
}

types::TestConnectionResult test_connection(const std::string& engine, const std::optional<std::string>& url,
                                            const std::optional<std::string>& model) {
  if (engine != "self_hosted" && engine != "byok_openai" && engine != "byok_anthropic" && engine != "byok_gemini" &&
      engine != "burstcell") {
    // Quotes and backslashes are escaped, so the name's limits stay clear in the message: a"b is
    // shown as "a\"b".
    std::string quoted = "\"";
    for (char c : engine) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return failed_test_result("unknown_engine", "Unknown engine: " + quoted +
                                                    ". Expected self_hosted|byok_openai|byok_anthropic|byok_gemini|burstcell");
  }
  // The optional itself is passed on, so validate also decides about a missing URL.
  if (engine == "self_hosted") {
    if (auto v = self_hosted_url::validate(url); !v) return failed_test_result(v.error().code, v.error().message);
  }
  try {
    return run_mordane_test_connection(engine, url, model);
  } catch (const std::exception& e) {
    return failed_test_result("network", std::string("Internal error running connection test: ") + e.what());
  }
}

}  // namespace commands::ai_engine
