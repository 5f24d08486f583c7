/*
 * Adapts a shared store handle to the queue's interface by forwarding each call to this
 * namespace's free functions and converting their results to the queue's own types.
 */
#include "memory/queue_link.h"

#include "memory/encode.h"
#include "memory/names.h"

namespace memory::hippocampus {

namespace {

class QueueMemoryLink final : public pipeline_queue::MemoryHandle {
 public:
  explicit QueueMemoryLink(std::shared_ptr<HippocampusHandle> h) : h_(std::move(h)) {}
  void log_encode_attempt_started(const std::string& meeting_id) override {
    // Qualified because the bare name would find this member and recurse forever.
    memory::hippocampus::log_encode_attempt_started(meeting_id);
  }
  std::expected<pipeline_queue::EncodeResult, std::string> encode_with_lock(const std::string& meeting_id) override {
    auto r = memory::hippocampus::encode_with_lock(*h_, meeting_id, false);
    // Only the message crosses to the queue; any other detail in the error is dropped.
    if (!r) return std::unexpected(std::move(r.error().message));
    return pipeline_queue::EncodeResult{r->was_no_op, r->files_written, r->llm_tokens};
  }

 private:
  // Shared ownership keeps the store alive while the link exists; must not be null, since encoding
  // dereferences it unchecked.
  std::shared_ptr<HippocampusHandle> h_;
};

}  // namespace

std::shared_ptr<pipeline_queue::MemoryHandle> queue_link(std::shared_ptr<HippocampusHandle> handle) {
  return std::make_shared<QueueMemoryLink>(std::move(handle));
}

}  // namespace memory::hippocampus
