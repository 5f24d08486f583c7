// The pages one encoding writes: the meeting page's text, the person and topic pages the
// engine's updates create or merge into (within the meeting's limit of new pages), and the stubs
// of the names the meeting mentions, with their commit. encode.cpp runs them in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "memory/encode.h"
#include "memory/encode_journal.h"
#include "memory/extract.h"
#include "sqlite/sqlite.h"
#include "types/meeting_meta.h"

namespace memory::hippocampus::encode_pages {

inline constexpr std::string_view kEncodeTarget = "quorvane::memory::hippocampus";

std::string meta_hash_line(std::string_view hash);
std::string meeting_id_line(std::string_view id);

std::string meeting_page(std::string_view meeting_id, std::string_view title, std::string_view date,
                         std::uint64_t duration, const std::vector<types::SpeakerMeta>& speakers,
                         const std::vector<types::ClusterMeta>& clusters, std::string_view excerpt,
                         std::string_view hash, std::string_view body);

// What the meeting knows about the pages it touches: the values a page gets for a required
// field that neither the model's update nor the stored page holds.
struct PageDefaults {
  std::string_view meeting_id, date;
  const std::vector<types::SpeakerMeta>* speakers;
  const std::vector<types::ClusterMeta>* clusters;
};

// How many new person and topic pages one meeting may add to the store. The engine's answer
// decides how many it names, so a bound of the encoder's own keeps one answer from writing
// thousands: an hour's meeting names a few dozen people and subjects at most, and the limits
// leave room above that (QUORVANE_ENCODE_MAX_NEW_PERSON_PAGES, QUORVANE_ENCODE_MAX_NEW_TOPIC_PAGES,
// default 60 each). Pages the meeting only updates are not counted.
struct NewPageBudget {
  std::size_t person_limit = 60, topic_limit = 60;
  std::size_t persons = 0, topics = 0;
  std::size_t person_dropped = 0, topic_dropped = 0;
  bool take(EngramKind kind) {
    const bool person = kind == EngramKind::Person;
    std::size_t& used = person ? persons : topics;
    if (used >= (person ? person_limit : topic_limit)) {
      ++(person ? person_dropped : topic_dropped);
      return false;
    }
    ++used;
    return true;
  }
};

NewPageBudget new_page_budget();

struct UpdateStep {
  std::string_view kind;            // "person" or "topic"
  EngramKind engram_kind;
  std::string_view write_what;      // "write person" / "write topic"
  std::string_view proposals_msg;
  bool merge_dates;
};

std::expected<void, std::string> apply_updates(const std::filesystem::path& root,
                                               const std::vector<extract::EngramUpdate>& updates,
                                               const UpdateStep& step, std::string_view meeting_id,
                                               std::string_view title, std::string_view date,
                                               std::string_view transcript, sqlite::Db* db, const PageDefaults& defaults,
                                               std::vector<std::string>& files_written,
                                               std::vector<std::string>& date_warnings, NewPageBudget& budget,
                                               EncodeJournal& journal);

// Entity stubs for names the meeting mentions; every failure here is a warning.
void write_entity_stubs(const std::filesystem::path& root, const extract::LlmClient& client, std::string_view transcript,
                        std::string_view meeting_id, std::string_view title, std::string_view date,
                        const std::vector<types::SpeakerMeta>& speakers, EncodeResult& result, NewPageBudget& budget,
                        EncodeJournal& journal);

}  // namespace memory::hippocampus::encode_pages
