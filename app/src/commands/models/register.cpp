// The model commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/models/register.h"

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "commands/base/rows.h"
#include "commands/models/coreml_provision.h"
#include "commands/models/engine_components.h"
#include "commands/models/lid_model.h"
#include "commands/models/tvrn4b_provision.h"
#include "runtime/pool.h"
#include "shell/dispatch.h"
#include "tvrn_llm/tvrn_llm.h"

namespace commands::models_rows {
namespace {

// A body that downloads or probes models, on the blocking pool; a task that ends abnormally
// answers "<command> task join error: <error>", classed like the body's own errors when `classed`.
template <class F>
auto on_blocking_joined(std::string_view command, bool classed, F work)
    -> std::expected<typename std::remove_cvref_t<decltype(work())>::value_type, std::string> {
  // The return type is built from the `value_type` of what `work` returns, so `work` must return a
  // std::expected or a type shaped like one. The callable is moved into the pool and must own what
  // it needs there.
  auto job = runtime::blocking_pool().submit(std::move(work));
  try {
    // Waits here until the job ends. An error the body returns is already inside the expected and
    // passes through unchanged; only a thrown exception reaches the catch below.
    return job.get();
  } catch (const std::exception& e) {
    // For a job that throws "boom" under "provision_dunvale_model" this reads
    // "provision_dunvale_model task join error: boom".
    const std::string raw = fmt::format("{} task join error: {}", command, e.what());
    // With `classed` the text goes through sanitize_log under the command's name; without it the
    // caller gets the raw text, exception message included.
    return std::unexpected(classed ? commands::error_sanitize::sanitize_log(raw, command) : raw);
  }
}

}  // namespace
}  // namespace commands::models_rows

namespace commands {

// Each row ties a command name to its declared arguments, a lambda and a help text. The arguments
// reach the lambda in the order the row declares them, so a change to one list needs the same
// change in the other.
void register_models(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using models_rows::on_blocking_joined;
  t.area("Models and engines");
  t.add(async("download_all_models", app("app")).with([](shell::AppHandle a) { return commands::lid_model::download_all_models(a); })
            .about("Downloads every model processing needs that is missing."));
  t.add(async("download_lid_model", app("app")).with([](shell::AppHandle a) { return commands::lid_model::download_lid_model(a); })
            .about("Downloads the language-identification model."));
  // The row and its lambda take the id first and the handle second, while the function called
  // takes them the other way round; the lambda is where they swap.
  t.add(async("download_optional_model", text("id"), app("app")).with([](std::string id, shell::AppHandle a) {
    return commands::lid_model::download_optional_model(a, id);
  })
            .about("Downloads one optional model.", R"({"id":"punct"})"));
  t.add(async("dunvale_model_complete").with([] { return commands::coreml_provision::dunvale_model_complete(); })
            .about("Whether the speech model's files are all present and whole."));
  // The command name is given twice, once for the table and once for the join-error text. Nothing
  // ties the two together, so renaming the command means changing both.
  t.add(async("dunvale_provision_estimate").with([] {
    return on_blocking_joined("dunvale_provision_estimate", true, [] { return commands::coreml_provision::dunvale_provision_estimate(); });
  })
            .about("How much the speech model would download, and how long it would take."));
  t.add(sync("engine_max_queue_components").with([] { return commands::engine_components::engine_max_queue_components(); })
            .about("Every component the engine set can have."));
  t.add(sync("engine_queue_components").with([] { return commands::engine_components::engine_queue_components(); })
            .about("The components the engine set needs on this machine."));
  t.add(sync("engine_set_status", app("app")).with([](shell::AppHandle a) { return commands::lid_model::engine_set_status(a); })
            .about("The engine set's status: each component present, downloading or missing."));
  // The handle is declared in the row but left unnamed in the lambda, because lid_model_status
  // takes no argument.
  t.add(sync("lid_model_status", app("app")).with([](shell::AppHandle) { return commands::lid_model::lid_model_status(); })
            .about("Whether the language-identification model is present."));
  // The inner lambda copies the handle, so the job on the pool's thread holds its own and does not
  // refer to this lambda's parameter.
  t.add(async("provision_dunvale_model", app("app")).with([](shell::AppHandle a) {
    return on_blocking_joined("provision_dunvale_model", true, [a] { return commands::coreml_provision::provision_dunvale_model(a); });
  })
            .about("Downloads and installs the speech model."));
  t.add(async("provision_tvrn4b_model", app("app")).with([](shell::AppHandle a) { return commands::tvrn4b_provision::provision_tvrn4b_model(a); })
            .about("Downloads and installs the on-device language model."));
  t.add(async("turbo_model_status").with([] { return commands::coreml_provision::turbo_model_status(); })
            .about("Whether the turbo transcription model is present."));
  t.add(sync("tvrn4b_engine_status").with([] { return tvrn_llm::engine_status(); })
            .about("The on-device language engine's state and the model it serves."));
  t.add(sync("tvrn4b_model_complete").with([] { return tvrn_llm::model_current(); })
            .about("Whether the on-device language model's files are all present and whole."));
  // Passes false for `classed`, unlike the two speech-model rows that use the same helper, so a
  // job that throws answers with the unsanitized text.
  t.add(async("tvrn4b_provision_estimate").with([] {
    return on_blocking_joined("tvrn4b_provision_estimate", false, [] {
      // The helper needs a result with a `value_type`, so the status is wrapped in an expected by
      // hand before it is returned.
      return std::expected<commands::tvrn4b_provision::ProvisionDownloadStatus, std::string>(
          commands::tvrn4b_provision::tvrn4b_provision_estimate());
    });
  })
            .about("How much the on-device language model would download."));
  t.add(async("tvrn4b_retry_engine").with([] { return tvrn_llm::retry_engine(); })
            .about("Starts the on-device language engine again after a failure."));
}

}  // namespace commands
