/*
 * Adapts the analytics service, the memory store and the import command to the types the queue
 * declares, so dependencies point from here to the queue.
 */
#include "lib/queue_hooks.h"

#include "analytics/event.h"
#include "analytics/service.h"
#include "commands/library/import.h"
#include "memory/queue_link.h"

namespace lib::queue_hooks {

namespace {

class QueueAnalyticsLink final : public pipeline_queue::AnalyticsHandle {
 public:
  explicit QueueAnalyticsLink(analytics::AnalyticsHandle h) : h_(std::move(h)) {}
  bool enabled() const override { return h_.enabled(); }
  void track_transcription_completed(const types::MeetingMeta& meta) override {
    h_.track(analytics::event::transcription_completed_props(meta));
  }

 private:
  analytics::AnalyticsHandle h_;
};

}  // namespace

std::expected<pipeline_queue::JobPtr, std::string> start_meeting_run(const std::string& meeting_id) {
  // A failed spawn comes back to the queue as an error string, not an exception raised here.
  return commands::import::spawn_meeting_pipeline(meeting_id);
}

std::shared_ptr<pipeline_queue::AnalyticsHandle> analytics_link(const analytics::AnalyticsHandle& handle) {
  // The link keeps its own copy of the handle, so the caller's object need not outlive it.
  return std::make_shared<QueueAnalyticsLink>(handle);
}

std::shared_ptr<pipeline_queue::MemoryHandle> memory_link(std::shared_ptr<memory::hippocampus::HippocampusHandle> handle) {
  return memory::hippocampus::queue_link(std::move(handle));
}

// Registers only the starter; the two links are returned for the caller to hand over.
void install_starter() { pipeline_queue::global().set_starter(start_meeting_run); }

}  // namespace lib::queue_hooks
