// Stage 7a: the meeting's first two files, transcript.md and meta.md (waiting for its summary),
// each written through <name>.tmp, flushed to disk with its folder and put in place in one step.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "S5Reconciler.h"

namespace AudioPipeline {

struct S7aWriteError {
  // `invalidName` refuses a speaker or file name with control characters before anything is
  // written; `folderCreation` carries the platform's error unchanged.
  enum class Case { writeFailed, fsyncFailed, renameFailed, invalidName, folderCreation };
  Case kind = Case::writeFailed;
  std::filesystem::path path;
  std::string underlying;
  std::string text() const;
};

class S7aWriter {
 public:
  std::expected<void, S7aWriteError> write(const std::string& meetingID, const std::string& sourceAudioFileName,
                                           const std::vector<ReconciledSegment>& reconciled,
                                           const std::vector<SpeakerDisplayEntry>& speakerDisplay,
                                           double durationSeconds, const std::string& pipelineVersion,
                                           const std::filesystem::path& to);

  // The two texts, as write puts them on disk; `today` is "YYYY-MM-DD" and `now` "HH:MM".
  static std::string buildTranscriptMarkdown(const std::vector<ReconciledSegment>& reconciled,
                                             const std::vector<SpeakerDisplayEntry>& speakerDisplay);
  static std::string buildMetaMarkdown(const std::string& meetingID, const std::string& sourceAudioFileName,
                                       const std::vector<SpeakerDisplayEntry>& speakerDisplay, double durationSeconds,
                                       const std::string& pipelineVersion, const std::string& today,
                                       const std::string& now);

 private:
  std::mutex lock_;
};

}  // namespace AudioPipeline
