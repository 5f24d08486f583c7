// The memory store as the processing queue's encode trigger sees it. The queue sits below the
// memory area, so the launch registers this link on it.
#pragma once

#include <memory>

#include "pipeline/pipeline_queue.h"

namespace memory::hippocampus {

class HippocampusHandle;

// The store's handle behind the queue's encode trigger: each encode is logged as started, then
// run under the meeting's entry in the handle's per-meeting lock map, never forced.
std::shared_ptr<pipeline_queue::MemoryHandle> queue_link(std::shared_ptr<HippocampusHandle> handle);

}  // namespace memory::hippocampus
