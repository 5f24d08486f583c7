// The processing queue's calls into the areas above it, registered at launch: the start of a
// meeting's run (the meeting library's sidecar starter), the memory store's encoder and the usage
// analytics service. The queue itself includes none of them.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "pipeline/pipeline_queue.h"

namespace analytics {
class AnalyticsHandle;
}
namespace memory::hippocampus {
class HippocampusHandle;
}

namespace lib::queue_hooks {

// The run of a job: `mordane --meeting-id <id>` as the meeting library starts it.
std::expected<pipeline_queue::JobPtr, std::string> start_meeting_run(const std::string& meeting_id);
// The analytics service behind the queue's `transcription_completed` hand-off.
std::shared_ptr<pipeline_queue::AnalyticsHandle> analytics_link(const analytics::AnalyticsHandle& handle);
// The memory store's handle behind the queue's encode trigger.
std::shared_ptr<pipeline_queue::MemoryHandle> memory_link(std::shared_ptr<memory::hippocampus::HippocampusHandle> handle);

// Registers the meeting-run starter on the process-wide queue (the first registration stays).
void install_starter();

}  // namespace lib::queue_hooks
