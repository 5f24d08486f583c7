// A small memory for recall tests: three meetings (transcripts with stamps and speakers, meeting
// pages with dates and confirmed_fields), person and topic pages with aliases in entity_index,
// indexed into brain.db and summarised into a tree by the given embedder and engine. And the
// engine stand-in on a loopback port, set up as the user's self-hosted engine.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "memory/brain_schema.h"
#include "memory/raptor.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
#include "proc/proc.h"
#include "storage/user_config.h"
#include "types/user_config.h"

namespace memory::testing {

struct CorpusMeeting {
  std::string id, date, transcript;
  bool confirmed;
};

inline const std::vector<CorpusMeeting>& corpus_meetings() {
  static const std::vector<CorpusMeeting> m = {
      {"20240501-0900-k7a-planning", "2024-05-01",
       "[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros. We sign the lease in June.\n"
       "[00:00:40] **Bo**: Facilities will move the servers. Ana owns the vendor list.\n"
       "[00:01:10] **Ana Lima**: Hiring pauses until the lease is signed.\n",
       true},
      {"20240503-1400-k7a-design", "2024-05-03",
       "[00:00:02] **Chen**: The mobile app needs offline sync. Dark mode ships next sprint.\n"
       "[00:00:30] **Dee**: Push notifications slipped to July. Testing starts Monday.\n",
       false},
      {"20240420-1000-k7a-retro", "2024-04-20",
       "[00:00:03] **Bo**: The retro covered flaky tests. Everyone wants faster builds.\n"
       "[00:00:20] **Chen**: Caching the compiler output halves build time.\n",
       false},
  };
  return m;
}

// Pages under the memory root, entity rows, sentence chunks and the tree in brain.db.
inline void build_corpus(const std::filesystem::path& root, const std::filesystem::path& db_path,
                         const raptor::EmbedFn& embed, const raptor::LlmFn& llm) {
  write_file(root / "person/ana-lima.md",
             "---\nkind: person\nname: Ana Lima\naliases: [Ana]\nlast_seen: '2024-05-01'\n"
             "source_meetings: [20240501-0900-k7a-planning]\n---\nOwns the Berlin budget.\n");
  write_file(root / "person/chen-wei.md", "---\nkind: person\nname: Chen Wei\naliases: [Chen]\nlast_seen: '2024-05-03'\n---\n");
  write_file(root / "topic/builds.md",
             "---\nkind: topic\nname: Build speed\naliases: [builds]\nlast_seen: '2024-04-20'\n---\n");
  std::filesystem::create_directories(db_path.parent_path());
  auto db = storage::open_brain_db(db_path);
  ASSERT_TRUE(db && hippocampus::enable_wal(*db) && hippocampus::apply_schema(*db));
  for (auto [name, aliases, path] : {std::tuple{"Ana Lima", R"(["Ana"])", "person/ana-lima.md"},
                                     std::tuple{"Chen Wei", R"(["Chen"])", "person/chen-wei.md"},
                                     std::tuple{"Build speed", R"(["builds"])", "topic/builds.md"}})
    ASSERT_TRUE(db->execute("INSERT INTO entity_index VALUES (?1, ?2, ?3, '2024-05-01')", name, aliases, path));
  for (const auto& m : corpus_meetings()) {
    write_file(root / "meeting" / (m.date + "-" + m.id + ".md"),
               fmt::format("---\nmeeting_id: {}\ndate: '{}'\nconfirmed_fields: {}\n---\n", m.id, m.date,
                           m.confirmed ? "{role: {value: lead}}" : "{}"));
    auto chunks = raptor::sentence_chunk(m.transcript, m.id, 120);
    auto n = raptor::insert_sentence_chunks(*db, chunks, embed);
    ASSERT_TRUE(n) << n.error();
  }
  auto tree = raptor::raptor_rebuild(*db, embed, llm);
  ASSERT_TRUE(tree) << tree.error();
}

#ifdef LUMARIS_STANDIN
// The engine stand-in on a free loopback port, written into the user's configuration (under
// QUORVANE_USER_HOME) as the self-hosted engine.
struct EngineStandIn {
  TempDir dir;
  std::optional<proc::Child> child;
  int port = 0;

  void start() {
    write_file(dir.path / "model.gguf", "weights");
    auto started = start_engine_standin(LUMARIS_STANDIN, dir.path / "model.gguf");
    ASSERT_TRUE(started);
    child = std::move(started->child);
    port = started->port;
    ::storage::user_config::reset_cache_for_testing();
    ASSERT_TRUE(configure_engine(port));
  }
};
#endif

}  // namespace memory::testing
