// Encoding a processed meeting into memory: the meeting page, the person and topic pages it
// touches (new pages, or merges with proposals), index.md, the commits, log.md and the meeting's
// sentences in brain.db. The handle serialises encodings of one meeting; the process-wide encode
// lock keeps the writing and committing of two meetings apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "memory/hippocampus.h"

namespace runtime {
class WorkerPool;
}

namespace memory::hippocampus {

// Held from a successful extraction until the entity stubs are committed. Only encoding takes it.
inline std::mutex ENCODE_MUTEX;

struct EncodeResult {
  std::string meeting_id;
  bool was_no_op = false;
  std::vector<std::string> files_written;  // relative to the memory root, in write order
  std::optional<std::string> commit_oid;   // the encoding's commit; none when nothing changed
  std::vector<std::string> warnings;
  std::uint64_t llm_tokens = 0;
  bool operator==(const EncodeResult&) const = default;
};

// The store's managed handle: the (stateless) file store and the per-meeting encode locks.
class HippocampusHandle {
 public:
  // `tasks` runs the detached dossier projections (the process's async pool when null).
  explicit HippocampusHandle(runtime::WorkerPool* tasks = nullptr) : tasks_(tasks) {}
  const HippocampusFs& store() const { return store_; }
  // The meeting's lock, created on first use; one id always gets the same mutex.
  std::shared_ptr<std::mutex> lock_for(const std::string& meeting_id);
  runtime::WorkerPool& tasks() const;

 private:
  HippocampusFs store_;
  runtime::WorkerPool* tasks_;
  std::mutex map_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

// Encodes under the meeting's lock on the blocking pool; after an encoding that wrote something
// it starts the dossier projection of the meeting's persons as a detached task. Blocking. A
// failure's kind says whether a later trigger may mend it (TranscriptNotReady, EngineUnavailable,
// Stopping) or the meeting's files are at fault (NotFound, StoreUnreadable).
MemoryResult<EncodeResult> encode_with_lock(HippocampusHandle& handle, const std::string& meeting_id, bool force);

// Deletes the meeting's existing meeting pages, then encodes with the idempotency check off.
MemoryResult<EncodeResult> force_reencode_meeting(HippocampusHandle& handle, const std::string& meeting_id);

// The app's stop: every encode under way, whoever asked for it (the queue, a command, a rename),
// goes on to its end; one asked for from here on does not start ("the app is stopping; the encode
// did not start"), which leaves the meeting's pages as they are. The stop waits until
// encodes_under_way() is 0.
void close_encodes();
// Encodes under way in this process.
std::size_t encodes_under_way();

// The body of the page of a finished meeting in which nobody spoke.
inline constexpr std::string_view kNoSpeechBody = "No speech was heard in this meeting.\n";

// Forgets a deleted meeting: its meeting pages and their index.md lines go in one commit
// ("forget: <id>", with a FORGET line in log.md), then its sentences (their vectors with them)
// and its page rows leave brain.db. Person and topic pages and the summary tree stay until the
// next rebuild. Answers the pages removed, relative to the memory root.
MemoryResult<std::vector<std::string>> forget_meeting(const std::string& meeting_id);

// "<hex>" of SHA-256(meta.md bytes, one zero byte, summary.md bytes).
std::string meta_hash(std::string_view meta_bytes, std::string_view summary_bytes);

}  // namespace memory::hippocampus

template <>
struct json::Record<memory::hippocampus::EncodeResult> {
  using T = memory::hippocampus::EncodeResult;
  static constexpr std::string_view name = "EncodeResult";
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &T::meeting_id),
      json::required("was_no_op", &T::was_no_op),
      json::required("files_written", &T::files_written),
      json::optional("commit_oid", &T::commit_oid),
      json::required("warnings", &T::warnings),
      json::required("llm_tokens", &T::llm_tokens),
  };
};
