// libFuzzer target for the JSON records read from outside: none may crash, over-read or loop;
// errors are fine. What reads must write back to text that reads again to the same event (ask
// events and analytics queue lines).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/models/model_listing.h"
#include "commands/models/model_manifest.h"
#include "commands/speakers/speaker_index.h"
#include "analytics/event.h"
#include "memory/dossier.h"
#include "firmware/firmware.h"
#include "json/reader.h"
#include "records/ask_meeting.h"
#include "records/scope_status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto ev = json::read_ask_meeting_event_slice(in)) {
    auto again = json::read_ask_meeting_event_slice(ipc::response_body_ask_meeting_event(*ev));
    if (!again || !(*again == *ev)) __builtin_trap();
  }
  if (auto v = json::parse(in)) {
    (void)json::value_map_to_query_scope(*v);
    (void)json::value_to_device_status_resp(*v);
    (void)json::value_to_app_launched_props(*v);
  }
  // A queue line that reads writes back to a line that reads to the same event.
  if (auto q = analytics::event::read_queued_event(in)) {
    auto again = analytics::event::read_queued_event(analytics::event::write_queued_event(*q));
    if (!again || !(*again == *q)) __builtin_trap();
  }
  (void)commands::speaker_provision::read_index(in);
  (void)memory::dossier::read_dossier(in);
  (void)commands::coreml_provision::read_hf_listing(in);
  (void)commands::coreml_provision::read_ms_listing(in);
  (void)commands::tvrn4b_provision::read_manifest(in);
  (void)firmware::read_index(in);
  (void)firmware::read_versions(in);
  return 0;
}
