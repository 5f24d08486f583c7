// One benchmark: the bridge's recall and its FTS5 peer are timed on the one generated memory set up here.
// recall_memory over a memory of 1,000 meetings (about 41,000 sentence chunks), asked through the
// bridge of a running `quorvane` whose processing sidecar and engine are the stand-ins, beside its
// peer: a plain FTS5 ranked query (bm25, best 10) over the same sentences in the same brain.db.
//
//   BM_RecallThroughBridge  each iteration asks the six questions below once (a person, two
//                           topics, a time, a concept and a misheard word), POST /invoke/recall_memory;
//                           counters: per_query_ms and the mean of each pipeline stage as the app
//                           reports it in the answer's telemetry (wm, pivot, coarse, manifest,
//                           tree, synthesis, total: milliseconds).
//   BM_Fts5Ranked           the same six questions as one FTS5 match expression each (the terms
//                           keyword search keeps, joined with OR), ranked, best 10; per_query_ms.
//
// The memory is made once and kept in RECALL_BENCH_DIR (default recall-bench-v1-N in
// QUORVANE_BENCH_CACHE, else in TMPDIR): meeting, person and topic pages in the forms the encoder
// writes, a persona, and brain.db with the sentence chunks (embedded by the stand-in `mordane
// embed`), the entity names and the summary tree (summarised by the stand-in answerer in process, embedded by `mordane embed`). Delete the
// folder to make it again (RECALL_BENCH_REBUILD_TREE=1 makes only the tree again, with this build,
// over the kept sentences). The app runs with HOME in that folder; its log is app.log there.
//
// Run pinned to one core; the app and its children inherit the CPU set:
//   taskset -c 1 build-rel/bench/recall_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true        (one command line)
// After the runs it prints the medians of the repetitions side by side (target: recall at most
// 150 ms a query).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "json/reader.h"
#include "memory/brain_schema.h"
#include "memory/embedder.h"
#include "memory/engram_text.h"
#include "memory/git.h"
#include "memory/names.h"
#include "memory/raptor.h"
#include "memory/raptor_clients.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "proc/proc.h"
#include "standin_llm.h"
#include "text/ascii.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;
namespace r = memory::raptor;

// RECALL_BENCH_MEETINGS: 1,000 unless set (10,000 and 50,000 are the heavy users' sizes).
int meetings_count() {
  static const int n = [] {
    const char* v = std::getenv("RECALL_BENCH_MEETINGS");
    const int x = v && *v ? std::atoi(v) : 1000;
    return x > 0 ? x : 1000;
  }();
  return n;
}
const int kMeetings = meetings_count();
constexpr std::string_view kCorpusVersion = "recall-bench-corpus-2";

// Made once per size and kept in the benchmarks' cache folder (bench::cache_dir; RECALL_BENCH_DIR overrides).
fs::path bench_dir() {
  if (const char* d = std::getenv("RECALL_BENCH_DIR"); d && *d) return d;
  return bench::cache_dir() / fmt::format("recall-bench-v1-{}", kMeetings);
}
fs::path home_dir() { return bench_dir() / "home"; }
fs::path memory_root() { return home_dir() / "Quorvane/memory"; }
fs::path support_dir() { return home_dir() / "Library/Application Support/Quorvane"; }

void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) {
    fmt::print(stderr, "recall_bench: cannot write {}\n", p.string());
    std::exit(1);
  }
}

// ---- the corpus ----

struct Person {
  std::string first, last;
  std::string name() const { return first + " " + last; }
  std::string slug() const { return memory::hippocampus::slugify(name()); }
};

const std::vector<Person>& people() {
  static const std::vector<Person> p = [] {
    const char* first[] = {"Ana",   "Bruno", "Chen",  "Dana",  "Emil",  "Farah", "Goran", "Hana",  "Ivo",   "Jana",
                           "Kenji", "Lena",  "Marco", "Nadia", "Oskar", "Priya", "Quinn", "Rosa",  "Sven",  "Tara",
                           "Umar",  "Vera",  "Wim",   "Xenia", "Yusuf", "Zora",  "Aiko",  "Basil", "Clara", "Dmitri",
                           "Elif",  "Felix", "Greta", "Hugo",  "Ines",  "Jonas", "Kira",  "Luca",  "Mira",  "Nils"};
    const char* last[] = {"Lima",   "Okafor", "Wei",    "Novak",  "Berg",    "Haddad", "Petrov", "Sato",   "Costa",
                          "Meyer",  "Tanaka", "Fischer", "Rossi", "Kaya",    "Lund",   "Raman",  "Doyle",  "Silva",
                          "Nyberg", "Walsh",  "Farouk", "Horvat", "Janssen", "Ivanova", "Demir", "Kovac",  "Mori",
                          "Grant",  "Moreau", "Volkov", "Yilmaz", "Brandt", "Olsen",  "Laurent", "Duarte", "Weber",
                          "Sokol",  "Bianchi", "Stein", "Ekman"};
    std::vector<Person> v;
    for (int i = 0; i < 40; ++i) v.push_back({first[i], last[i]});
    return v;
  }();
  return p;
}

const std::vector<std::string>& topics() {
  static const std::vector<std::string> t = {
      "Berlin office",  "mobile app",      "offline sync",   "hiring plan",     "quarterly budget", "vendor contract",
      "data migration", "onboarding flow", "pricing page",   "security audit",  "release train",    "customer churn",
      "support queue",  "design system",   "search ranking", "billing service", "partner program",  "cloud costs",
      "analytics pipeline", "mobile payments", "dark mode",  "push notifications", "build speed",   "flaky tests",
      "office move",    "travel policy",   "sales forecast", "marketing launch", "legal review",    "roadmap"};
  return t;
}

struct Meeting {
  std::string id, title, date, file;
  std::vector<int> people;  // indices into people()
  std::vector<int> topics;  // indices into topics(); the first is the meeting's subject
  std::string transcript;
  std::vector<std::string> summary;
  std::uint64_t duration = 0;
  bool confirmed = false;
};

std::string ymd(std::chrono::sys_days d) {
  const std::chrono::year_month_day x{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(x.year()), static_cast<unsigned>(x.month()),
                     static_cast<unsigned>(x.day()));
}

// The last meeting's day: the anchor of every question.
const std::chrono::sys_days kLastDay = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16};

std::string clock_text(std::uint64_t s) { return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60); }

// Sentences of a meeting: templates over its people, its topics and a few numbers and days, so the
// words repeat across meetings the way a team's vocabulary does.
std::string sentence(std::mt19937& rng, const Meeting& m) {
  static const char* days[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};
  static const char* months[] = {"January", "March", "April", "June", "July", "September", "October", "November"};
  static const char* templates[] = {
      "The {t} is still open and {p} will send the updated numbers before {d}.",
      "{P} said the {t} needs another review with the finance team.",
      "We agreed to move the {t} deadline to {mo}.",
      "The budget for the {t} is {n} thousand euros for the next quarter.",
      "{P} owns the vendor list for the {t}.",
      "Testing of the {t} starts on {d} and {p} runs the first pass.",
      "The customers asked again about the {t} and the {u}.",
      "Hiring for the {t} pauses until the lease is signed.",
      "{P} thinks the {u} blocks the {t} more than anything else.",
      "Our estimate for the {t} went up by {n} percent since last month.",
      "The {t} review slipped to {d} because {p} was travelling.",
      "Can we ship the {t} without the {u}?",
      "{P} will draft the plan for the {t} and share it in the channel.",
      "The numbers from the {t} look better than in {mo}.",
      "Nobody has looked at the {u} since the last release.",
      "The decision on the {t} is to wait for the audit results.",
      "{P} asked who is responsible for the {u} after the reorganisation.",
      "We need {n} more people on the {t} to hit the date.",
      "The risk with the {t} is that the {u} is not ready.",
      "Let us close the {t} item and open a new one for the {u}.",
      "{P} confirmed the {t} launch for {d} the {n}th.",
      "The team finished the {t} work yesterday.",
      "I will follow up with {p} on the {t} before {d}.",
      "The feedback on the {t} from the pilot group was mixed.",
  };
  const auto& ps = people();
  const auto& ts = topics();
  std::uniform_int_distribution<int> tpl(0, static_cast<int>(std::size(templates)) - 1);
  std::string s = templates[tpl(rng)];
  auto pick = [&](const std::vector<int>& v) { return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)]; };
  auto fill = [&](std::string_view key, const std::string& value) {
    for (std::size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + value.size())) s.replace(at, key.size(), value);
  };
  // Mostly the meeting's own topics, now and then any other.
  const int t = std::uniform_int_distribution<int>(0, 9)(rng) < 8 ? pick(m.topics)
                                                                  : std::uniform_int_distribution<int>(0, static_cast<int>(ts.size()) - 1)(rng);
  const int u = std::uniform_int_distribution<int>(0, static_cast<int>(ts.size()) - 1)(rng);
  const Person& p = ps[static_cast<std::size_t>(pick(m.people))];
  fill("{t}", ts[static_cast<std::size_t>(t)]);
  fill("{u}", ts[static_cast<std::size_t>(u)]);
  fill("{P}", p.name());
  fill("{p}", p.first);
  fill("{d}", days[std::uniform_int_distribution<int>(0, 4)(rng)]);
  fill("{mo}", months[std::uniform_int_distribution<int>(0, 7)(rng)]);
  fill("{n}", std::to_string(std::uniform_int_distribution<int>(2, 90)(rng)));
  return s;
}

std::vector<Meeting> make_meetings() {
  std::mt19937 rng(20261216);
  const auto& ps = people();
  const auto& ts = topics();
  const char* kinds[] = {"sync", "review", "planning", "standup", "retro", "check-in"};
  std::vector<Meeting> out;
  std::set<std::string> titles_of_day;  // "<date> <title>": a second meeting of a day gets a number
  for (int i = 0; i < kMeetings; ++i) {
    Meeting m;
    // 1,000 meetings over three years (the same days as ever for that size); larger libraries
    // over as many days as a heavy user's 5,000 meetings a year take.
    const long span = std::max<long>(1100, static_cast<long>(kMeetings) * 365 / 5000);
    const auto day = kLastDay - std::chrono::days(static_cast<long>(kMeetings - 1 - i) * span / kMeetings);
    m.date = ymd(day);
    const int subject = std::uniform_int_distribution<int>(0, static_cast<int>(ts.size()) - 1)(rng);
    m.topics = {subject};
    for (int k = 0; k < 2; ++k) m.topics.push_back(std::uniform_int_distribution<int>(0, static_cast<int>(ts.size()) - 1)(rng));
    const int crowd = std::uniform_int_distribution<int>(3, 5)(rng);
    while (static_cast<int>(m.people.size()) < crowd) {
      const int p = std::uniform_int_distribution<int>(0, static_cast<int>(ps.size()) - 1)(rng);
      if (std::find(m.people.begin(), m.people.end(), p) == m.people.end()) m.people.push_back(p);
    }
    std::string subject_title = ts[static_cast<std::size_t>(subject)];
    subject_title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject_title[0])));
    m.title = fmt::format("{} {}", subject_title, kinds[std::uniform_int_distribution<int>(0, 5)(rng)]);
    // Pages are named from the date and the title: two meetings of one day never share a page.
    for (int k = 2; !titles_of_day.insert(m.date + " " + m.title).second; ++k)
      m.title = fmt::format("{} {}", subject_title, k);
    const int hour = 8 + i % 9, minute = (i * 7) % 60;
    m.id = fmt::format("{}{}{}-{:02}{:02}-k7a-{}", m.date.substr(0, 4), m.date.substr(5, 2), m.date.substr(8, 2), hour,
                       minute, memory::hippocampus::slugify(m.title));
    m.file = memory::hippocampus::engram_filename_for_meeting(m.date, m.title);
    // 123 sentences, one to three a line: 41 chunks of three.
    std::uint64_t at = 3;
    int left = 123;
    while (left > 0) {
      const int n = std::min(left, std::uniform_int_distribution<int>(1, 3)(rng));
      const Person& who = ps[static_cast<std::size_t>(m.people[std::uniform_int_distribution<std::size_t>(0, m.people.size() - 1)(rng)])];
      std::string line = fmt::format("[{}] **{}**:", clock_text(at), who.name());
      for (int k = 0; k < n; ++k) {
        std::string s = sentence(rng, m);
        if (m.summary.size() < 3 && std::uniform_int_distribution<int>(0, 9)(rng) == 0) m.summary.push_back(s);
        line += " " + s;
      }
      m.transcript += line + "\n";
      left -= n;
      at += std::uniform_int_distribution<std::uint64_t>(4, 25)(rng);
    }
    m.duration = at + 10;
    m.confirmed = i % 9 == 0;
    out.push_back(std::move(m));
  }
  return out;
}

// A YAML double-quoted scalar of text without quotes or backslashes.
std::string yq(std::string_view s) { return fmt::format("\"{}\"", s); }

std::string meeting_page(const Meeting& m) {
  std::string p = "---\nkind: meeting\n";
  p += "meeting_id: " + yq(m.id) + "\n";
  p += "title: " + yq(m.title) + "\n";
  p += "date: " + yq(m.date) + "\n";
  p += fmt::format("duration_seconds: {}\n", m.duration);
  p += "speakers:\n";
  for (int i : m.people) p += "  - " + yq(people()[static_cast<std::size_t>(i)].name()) + "\n";
  p += "clusters:\n  []\n";
  p += "summary_excerpt: " + yq(m.summary.empty() ? m.title : m.summary.front()) + "\n";
  p += "encoding_version: 1\n";
  p += "source_path: " + yq(fmt::format("meetings/{}/", m.id)) + "\n";
  p += fmt::format("meta_hash: \"{:064x}\"\n", std::hash<std::string>{}(m.id));
  if (m.confirmed) p += "confirmed_fields:\n  title:\n    value: " + yq(m.title) + "\n";
  p += "---\n\n# " + m.title + "\n\n";
  for (const auto& s : m.summary) p += "- " + s + "\n";
  p += "\n## People\n\n";
  for (int i : m.people) {
    const Person& who = people()[static_cast<std::size_t>(i)];
    p += fmt::format("- [[person/{}]] {}\n", who.slug(), who.name());
  }
  p += "\n## Topics\n\n";
  for (int t : m.topics) p += fmt::format("- [[topic/{}]]\n", memory::hippocampus::slugify(topics()[static_cast<std::size_t>(t)]));
  return p;
}

// A person or topic page: the stub's fields, the meetings it came up in and a line for each.
std::string entity_page(std::string_view kind, std::string_view name, std::string_view slug,
                        const std::vector<std::string>& aliases, const std::vector<const Meeting*>& seen) {
  std::string p = fmt::format("---\nkind: {}\nname: {}\nslug: {}\n", kind, yq(name), yq(slug));
  p += fmt::format("first_mentioned_meeting: {}\nfirst_mentioned_date: {}\n", yq(seen.front()->id), yq(seen.front()->date));
  p += "encoding_version: 1\nsource: entity_extract\n";
  p += "aliases:";
  if (aliases.empty()) p += " []\n";
  else {
    p += "\n";
    for (const auto& a : aliases) p += "  - " + yq(a) + "\n";
  }
  p += fmt::format("first_seen: {}\nlast_seen: {}\n", yq(seen.front()->date), yq(seen.back()->date));
  p += "source_meetings:\n";
  for (const Meeting* m : seen) p += "  - " + yq(m->id) + "\n";
  p += fmt::format("---\n\nFirst mentioned in {} on {}.\n\n## Timeline\n\n", seen.front()->title, seen.front()->date);
  for (const Meeting* m : seen) p += fmt::format("- {}: {}\n", m->date, m->title);
  return p;
}

// Embeddings through the stand-in sidecar, many texts a request.
std::vector<r::Vector> embed_many(const std::vector<std::string>& texts) {
  std::vector<r::Vector> out;
  const auto embedder = memory::embedder::SubprocessEmbedder::with_path(MORDANE_BINARY);
  for (std::size_t at = 0; at < texts.size(); at += 1000) {
    std::vector<std::string> part(texts.begin() + static_cast<std::ptrdiff_t>(at),
                                  texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), at + 1000)));
    auto v = embedder.embed(part);
    if (!v || v->size() != part.size()) {
      fmt::print(stderr, "recall_bench: mordane embed failed: {}\n", v ? "short reply" : v.error().display());
      std::exit(1);
    }
    for (auto& x : *v) out.push_back(std::move(x));
  }
  return out;
}

// The meeting's folder in the library, finished and indexed: the start-up sweeps find nothing
// to repair in it, as in a heavy user's library.
void write_library_meeting(const fs::path& dir, const Meeting& m) {
  std::string speakers;
  for (std::size_t i = 0; i < m.people.size(); ++i)
    speakers += fmt::format("- id: SPEAKER_{:02}\n  display_name: {}\n  color: '#E06C75'\n", i,
                            yq(people()[static_cast<std::size_t>(m.people[i])].name()));
  write_text(dir / "meta.md", fmt::format("---\nmeeting_id: {}\ntitle: {}\ndate: {}\nstart_time: \"09:30\"\nduration_seconds: {}\n"
                                          "duration_human: {}m\nspeakers:\n{}clusters: []\nstatus: complete\nsource: imported\nprogress: 100\n---\n",
                                          yq(m.id), yq(m.title), yq(m.date), m.duration, m.duration / 60, speakers));
  write_text(dir / "transcript.md", "# Transcript\n\n" + m.transcript);
  std::string summary = "# Summary\n\n";
  for (const auto& line : m.summary) summary += "- " + line + "\n";
  write_text(dir / "summary.md", summary);
  write_text(dir / "index.md", "# " + m.title + "\n");
}

// The summary tree of brain.db: the stand-in answerer's summaries, in process; the summaries'
// embeddings from the sidecar. Answers the number of nodes.
std::size_t build_tree(sqlite::Db& db) {
  fmt::print(stderr, "recall_bench: building the summary tree\n");
  const auto t0 = std::chrono::steady_clock::now();
  r::LlmFn summarise = [](const std::string& task) -> std::expected<std::string, std::string> {
    auto v = json::parse(task);
    if (!v || !v->find("passages")) return std::unexpected(std::string("bad task"));
    return standin_llm::summarize(v->find("passages")->as_string());
  };
  auto nodes = r::raptor_rebuild(db, r::embed_fn(std::make_shared<memory::embedder::SubprocessEmbedder>(
                                         memory::embedder::SubprocessEmbedder::with_path(MORDANE_BINARY))),
                                 summarise);
  if (!nodes) {
    fmt::print(stderr, "recall_bench: summary tree: {}\n", nodes.error().message);
    std::exit(1);
  }
  fmt::print(stderr, "recall_bench: summary tree of {} nodes in {:.0f} s\n", *nodes,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return *nodes;
}

void make_memory() {
  const auto t0 = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  fs::create_directories(support_dir());
  const fs::path library = home_dir() / "Tovrin/meetings";
  fs::create_directories(library);
  const auto meetings = make_meetings();
  const fs::path root = memory_root();
  write_text(root / "persona.md",
             "I lead the platform team. I care about shipping the mobile app on time, keeping cloud costs down and "
             "hiring carefully. Remind me of open budget questions and of anything I promised to follow up on.\n");
  std::map<int, std::vector<const Meeting*>> by_person, by_topic;
  for (const auto& m : meetings) {
    write_text(root / "meeting" / m.file, meeting_page(m));
    write_library_meeting(library / m.id, m);
    for (int p : m.people) by_person[p].push_back(&m);
    for (int t : m.topics)
      if (by_topic[t].empty() || by_topic[t].back() != &m) by_topic[t].push_back(&m);
  }
  for (const auto& [i, seen] : by_person) {
    const Person& p = people()[static_cast<std::size_t>(i)];
    write_text(root / "person" / (p.slug() + ".md"), entity_page("person", p.name(), p.slug(), {p.first}, seen));
  }
  for (const auto& [i, seen] : by_topic) {
    const std::string& name = topics()[static_cast<std::size_t>(i)];
    const std::string slug = memory::hippocampus::slugify(name);
    write_text(root / "topic" / (slug + ".md"), entity_page("topic", name, slug, {}, seen));
  }
  // Consolidated already: the idle scheduler has nothing to do while the benchmark runs.
  write_text(root / ".consolidation_due", "9999-12-31");

  auto db = memory::storage::open_brain_db(memory::storage::brain_db_path());
  if (!db || !memory::hippocampus::enable_wal(*db) || !memory::hippocampus::apply_schema(*db)) {
    fmt::print(stderr, "recall_bench: cannot make brain.db\n");
    std::exit(1);
  }
  if (auto e = memory::hippocampus::upsert_entity_index(*db); !e) {
    fmt::print(stderr, "recall_bench: entity_index: {}\n", e.error());
    std::exit(1);
  }
  // A few hundred meetings at a time: chunked, embedded by the sidecar, stored.
  std::size_t chunk_count = 0;
  for (std::size_t from = 0; from < meetings.size(); from += 250) {
    std::vector<std::vector<r::SentenceChunk>> chunks;
    std::vector<std::string> texts;
    for (std::size_t i = from; i < std::min(meetings.size(), from + 250); ++i) {
      const Meeting& m = meetings[i];
      chunks.push_back(r::sentence_chunk(m.transcript, m.id, static_cast<double>(m.duration)));
      for (const auto& c : chunks.back()) texts.push_back(c.text);
    }
    chunk_count += texts.size();
    const auto vectors = embed_many(texts);
    std::size_t at = 0;
    for (auto& cs : chunks) {
      const std::size_t first = at;
      at += cs.size();
      r::EmbedFn slice = [&, first](const std::vector<std::string>& in) -> std::expected<std::vector<r::Vector>, std::string> {
        return std::vector<r::Vector>(vectors.begin() + static_cast<std::ptrdiff_t>(first),
                                      vectors.begin() + static_cast<std::ptrdiff_t>(first + in.size()));
      };
      if (auto n = r::insert_sentence_chunks(*db, cs, slice); !n) {
        fmt::print(stderr, "recall_bench: insert: {}\n", n.error().message);
        std::exit(1);
      }
    }
    if ((from / 250) % 20 == 0) fmt::print(stderr, "recall_bench: {} of {} meetings stored\n", from + chunks.size(), meetings.size());
  }
  const std::size_t nodes = build_tree(*db);
  // Committed, as the encoder leaves every page.
  {
    auto repo = memory::git::init_if_absent(root);
    auto c = repo ? memory::git::commit_with_message(*repo, "encode: the bench's memory")
                  : std::expected<std::optional<std::string>, std::string>(std::unexpected(repo.error()));
    if (!c) {
      fmt::print(stderr, "recall_bench: git: {}\n", c.error());
      std::exit(1);
    }
  }
  write_text(bench_dir() / "READY", kCorpusVersion);
  fmt::print(stderr, "recall_bench: memory made in {:.0f} s ({} chunks, {} tree nodes)\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), chunk_count, nodes);
}

void ensure_memory() {
  static bool done = false;
  if (done) return;
  done = true;
  std::ifstream in(bench_dir() / "READY");
  std::string v;
  std::getline(in, v);
  if (v != kCorpusVersion) {
    make_memory();
    return;
  }
  // A memory made by an older build gets the schema (and its migrations) of this one, as the
  // app's first write would give it.
  auto db = memory::storage::open_brain_db(memory::storage::brain_db_path());
  if (!db || !memory::hippocampus::enable_wal(*db) || !memory::hippocampus::apply_schema(*db)) {
    fmt::print(stderr, "recall_bench: cannot open brain.db\n");
    std::exit(1);
  }
  // RECALL_BENCH_REBUILD_TREE=1: the tree made again by this build over the kept sentences (to
  // compare two builds' answers over one memory, kept in a copy named by RECALL_BENCH_DIR).
  if (const char* again = std::getenv("RECALL_BENCH_REBUILD_TREE"); again && std::string_view(again) == "1") build_tree(*db);
}

// ---- the questions ----

// A person, a topic with a date word, a topic, a time and a concept; each finds sentences to
// answer from (the person's own, which never say their name, for the first), so the synthesis
// runs for every one.
const std::vector<std::string>& questions() {
  static const std::vector<std::string> q = {
      "What did Ana Lima say about the quarterly budget?",
      "What was decided on Friday about the pricing page?",
      "what is the risk with the data migration",
      "What did we decide last week about hiring?",
      "Who owns the vendor list?",
      // A word no sentence says, as a mistyped or misheard one: the index's words that sound
      // like it are looked up.
      "What is still open about the quarterly budjet?",
  };
  return q;
}

// ---- the app ----

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct RunningApp {
  pid_t pid = -1;
  std::string base, auth;
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;

  void start() {
    const fs::path token_file = support_dir() / "bridge.json";
    std::error_code ec;
    fs::remove(token_file, ec);
    const std::string log = (bench_dir() / "app.log").string();
    pid = ::fork();
    if (pid == 0) {
      ::setenv("HOME", home_dir().c_str(), 1);
      ::unsetenv("QUORVANE_USER_HOME");
      ::unsetenv("QUORVANE_MEMORY_ROOT");
      ::setenv("QUORVANE_MORDANE_CLI", MORDANE_BINARY, 1);
      ::setenv("QUORVANE_LUMARIS_CLI", LUMARIS_BINARY, 1);
      if (!std::getenv("QUORVANE_LOG")) ::setenv("QUORVANE_LOG", "quorvane=info,warn", 1);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::chdir(home_dir().c_str());
      // RECALL_BENCH_APP: another build of the app (to compare two builds' answers).
      const char* other = std::getenv("RECALL_BENCH_APP");
      ::execl(other && *other ? other : QUORVANE_BINARY, "quorvane", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1200 && !fs::exists(token_file, ec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(token_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = json::parse(text);
    if (!v || !v->find("port") || !v->find("token")) {
      fmt::print(stderr, "recall_bench: the app did not start (see {})\n", log);
      std::exit(1);
    }
    base = fmt::format("http://127.0.0.1:{}/invoke/", v->find("port")->as_uint());
    auth = "Authorization: Bearer " + v->find("token")->as_string();
    curl = curl_easy_init();
    headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }

  // The reply's body, or none when the call failed.
  std::optional<std::string> invoke(std::string_view command, const std::string& body) {
    std::string out;
    const std::string url = base + std::string(command);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) return std::nullopt;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      fmt::print(stderr, "recall_bench: {} answered {}: {}\n", command, status, out.substr(0, 300));
      return std::nullopt;
    }
    return out;
  }

  ~RunningApp() {
    if (curl) curl_easy_cleanup(curl);
    if (headers) curl_slist_free_all(headers);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Started once; stopped (SIGTERM, then reaped) when the process ends or the starts are measured.
std::unique_ptr<RunningApp> g_app;
RunningApp& app() {
  if (!g_app) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_app = std::make_unique<RunningApp>();
    g_app->start();
  }
  return *g_app;
}

// Starts of the app over the memory and library, one after another: seconds from the start until
// the log says the memory is initialised, and until the bridge answers (bridge.json written).
struct StartTimes {
  std::vector<double> memory, bridge;
};
StartTimes measure_starts(int n) {
  g_app.reset();
  StartTimes out;
  const fs::path log = bench_dir() / "app.log";
  for (int i = 0; i < n; ++i) {
    std::error_code ec;
    fs::remove(log, ec);
    const auto t0 = std::chrono::steady_clock::now();
    RunningApp a;
    std::thread wait_memory([&] {
      for (int k = 0; k < 60000; ++k) {
        std::ifstream in(log);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("startup: memory initialised") != std::string::npos ||
            text.find("memory init failed on launch") != std::string::npos) {
          out.memory.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    a.start();  // returns once bridge.json is there
    out.bridge.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    wait_memory.join();
  }
  return out;
}

std::string recall_body(const std::string& q) {
  json::Value v = json::Value::object();
  v.set("query", q);
  v.set("anchorDate", ymd(kLastDay));
  return json::write(v);
}

const char* const kStages[] = {"stage_0_working_memory", "stage_0_5_pivot", "stage_1_coarse_filter",
                               "stage_2_manifest_ranking", "stage_3_raptor_query", "stage_4_synthesis", "total"};
const char* const kStageCounters[] = {"wm_ms", "pivot_ms", "coarse_ms", "manifest_ms", "tree_ms", "synthesis_ms", "total_ms"};

// Per repetition: seconds a query (wall, and CPU: the app with every child for recall, the
// querying thread for FTS5), and each stage's mean; per question, seconds of each ask.
std::vector<double> g_recall_rep, g_fts_rep, g_recall_cpu_rep, g_fts_cpu_rep;
std::map<std::string, std::vector<double>> g_stage_rep;
std::map<std::string, std::vector<double>> g_question_secs, g_fts_question_secs;

double thread_cpu_seconds() { return bench::cpu_seconds(RUSAGE_THREAD); }

void BM_RecallThroughBridge(benchmark::State& state) {
  ensure_memory();
  RunningApp& a = app();
  static bool warm = false;
  if (!warm) {
    // The engine starts on the first synthesis; the page cache fills. With RECALL_BENCH_ANSWERS
    // set, the answers less their timings go to that file, one a line, to compare two builds.
    std::string answers;
    for (const auto& q : questions()) {
      auto reply = a.invoke("recall_memory", recall_body(q));
      if (!reply) {
        state.SkipWithError("recall_memory failed (see app.log)");
        return;
      }
      if (auto v = json::parse(*reply); v && v->is_object()) {
        json::Value kept = json::Value::object();
        for (const auto& [k, val] : v->as_object())
          if (k != "telemetry") kept.set(k, val);
        if (const json::Value* tel = v->find("telemetry"))
          for (const char* k : {"pivot_type", "candidate_count", "recall_at_5", "grounding_rate"})
            if (const json::Value* x = tel->find(k)) kept.set(std::string("telemetry.") + k, *x);
        answers += json::write(kept) + "\n";
      }
    }
    if (const char* out = std::getenv("RECALL_BENCH_ANSWERS"); out && *out) write_text(out, answers);
    warm = true;
  }
  std::map<std::string, double> stage_sum;
  std::size_t calls = 0;
  double secs = 0;
  const double cpu0 = bench::process_tree_cpu_seconds(a.pid);
  for (auto _ : state) {
    for (const auto& q : questions()) {
      std::optional<std::string> reply;
      const double s = bench::seconds([&] { reply = a.invoke("recall_memory", recall_body(q)); });
      secs += s;
      g_question_secs[q].push_back(s);
      if (!reply) {
        state.SkipWithError("recall_memory failed (see app.log)");
        return;
      }
      ++calls;
      auto v = json::parse(*reply);
      const json::Value* tel = v ? v->find("telemetry") : nullptr;
      const json::Value* lat = tel ? tel->find("stage_latencies_ms") : nullptr;
      if (!lat || !lat->is_array()) {
        state.SkipWithError("no stage latencies in the answer");
        return;
      }
      for (const auto& pair : lat->as_array())
        if (pair.is_array() && pair.as_array().size() == 2)
          stage_sum[pair.as_array()[0].as_string()] += pair.as_array()[1].number();
    }
  }
  const double per = secs / static_cast<double>(calls);
  const double cpu_per = (bench::process_tree_cpu_seconds(a.pid) - cpu0) / static_cast<double>(calls);
  state.counters["per_query_ms"] = per * 1000.0;
  state.counters["cpu_per_query_ms"] = cpu_per * 1000.0;
  g_recall_rep.push_back(per);
  g_recall_cpu_rep.push_back(cpu_per);
  for (std::size_t i = 0; i < std::size(kStages); ++i) {
    const double mean = stage_sum[kStages[i]] / static_cast<double>(calls);
    state.counters[kStageCounters[i]] = mean;
    g_stage_rep[kStages[i]].push_back(mean);
  }
}
BENCHMARK(BM_RecallThroughBridge)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The match expression keyword search makes of a question: its terms of two bytes or more,
// stop words left out, each quoted, joined with OR.
std::string match_expression(std::string_view q) {
  std::vector<std::string> terms;
  std::string cur;
  auto flush = [&] {
    if (cur.size() >= 2) {
      const std::string low = text::ascii_lower(cur);
      if (std::find(r::STOPWORDS.begin(), r::STOPWORDS.end(), low) == r::STOPWORDS.end()) terms.push_back(cur);
    }
    cur.clear();
  };
  for (char c : q) {
    if (std::isalnum(static_cast<unsigned char>(c))) cur += c;
    else if (c == ' ') flush();
  }
  flush();
  std::string out;
  for (const auto& t : terms) out += (out.empty() ? "\"" : " OR \"") + t + "\"";
  return out;
}

void BM_Fts5Ranked(benchmark::State& state) {
  ensure_memory();
  auto db = memory::storage::open_brain_db(memory::storage::brain_db_path());
  if (!db || !memory::hippocampus::enable_wal(*db)) {
    state.SkipWithError("cannot open brain.db");
    return;
  }
  auto st = db->prepare(
      "SELECT s.id, s.meeting_id, s.text, bm25(meeting_fts) FROM meeting_fts f JOIN sentence_index s ON s.rowid = f.rowid "
      "WHERE meeting_fts MATCH ?1 ORDER BY rank LIMIT 10");
  if (!st) {
    state.SkipWithError("prepare failed");
    return;
  }
  std::vector<std::string> exprs;
  for (const auto& q : questions()) exprs.push_back(match_expression(q));
  std::size_t calls = 0, rows = 0;
  double secs = 0, cpu = 0;
  for (auto _ : state) {
    for (std::size_t qi = 0; qi < exprs.size(); ++qi) {
      const auto& e = exprs[qi];
      const double c0 = thread_cpu_seconds();
      const double took = bench::seconds([&] {
        st->reset();
        (void)st->bind_all(e);
        while (true) {
          auto row = st->step();
          if (!row || !*row) break;
          auto text = st->text(2);
          benchmark::DoNotOptimize(text);
          ++rows;
        }
      });
      secs += took;
      g_fts_question_secs[questions()[qi]].push_back(took);
      cpu += thread_cpu_seconds() - c0;
      ++calls;
    }
  }
  const double per = secs / static_cast<double>(calls);
  state.counters["per_query_ms"] = per * 1000.0;
  state.counters["cpu_per_query_ms"] = cpu / static_cast<double>(calls) * 1000.0;
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(calls);
  g_fts_rep.push_back(per);
  g_fts_cpu_rep.push_back(cpu / static_cast<double>(calls));
}
BENCHMARK(BM_Fts5Ranked)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: recall_bench [Google Benchmark options]

recall_memory over a memory of 1,000 meetings asked through the bridge of a running `quorvane`
with the stand-ins (BM_RecallThroughBridge, with each stage's time), beside a plain FTS5 ranked
query over the same sentences (BM_Fts5Ranked); then the app's starts over that memory, and the
medians side by side (target: recall at most 150 ms a query).

Environment:
  RECALL_BENCH_MEETINGS=N     the meetings (default 1000)
  RECALL_BENCH_DIR=DIR        where the memory is made once and kept (delete it to make it again;
                              default recall-bench-v1-N in QUORVANE_BENCH_CACHE, else in TMPDIR)
  RECALL_BENCH_STARTS=N       the app's starts after the questions (default 3)
  RECALL_BENCH_APP=PATH       another build of the app
  RECALL_BENCH_ANSWERS=FILE   write the answers to FILE

Run it pinned to one core (the app and its children inherit the CPU set):
  taskset -c 1 build/bench/recall_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  ::setenv("HOME", home_dir().c_str(), 1);
  ::unsetenv("QUORVANE_USER_HOME");
  ::unsetenv("QUORVANE_MEMORY_ROOT");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fmt::print(stderr, "recall_bench: {} meetings, on cpu {} (pin with taskset); memory in {}\n", kMeetings, bench::pinned_cpu(),
             bench_dir().string());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // RECALL_BENCH_STARTS (3 unless set): starts of the app over this memory, after the questions.
  const char* starts_env = std::getenv("RECALL_BENCH_STARTS");
  const int starts = starts_env && *starts_env ? std::atoi(starts_env) : 3;
  if (starts > 0) {
    ensure_memory();
    const auto st = measure_starts(starts);
    const auto m = bench::spread(st.memory), b = bench::spread(st.bridge);
    fmt::print("\nstarts of the app over {} meetings and their pages, median of {} (least–greatest):\n", kMeetings, starts);
    fmt::print("  to \"memory initialised\"  {:8.2f} s ({:.2f}–{:.2f})\n", m.median, m.low, m.high);
    fmt::print("  to the bridge             {:8.2f} s ({:.2f}–{:.2f}); goal at most 5 s at 50,000\n", b.median, b.low, b.high);
  }
  if (!g_recall_rep.empty() && !g_fts_rep.empty()) {
    const auto ours = bench::spread(g_recall_rep), peer = bench::spread(g_fts_rep);
    const auto ours_cpu = bench::spread(g_recall_cpu_rep), peer_cpu = bench::spread(g_fts_cpu_rep);
    const auto wall = bench::ratios(g_recall_rep, g_fts_rep), cpu = bench::ratios(g_recall_cpu_rep, g_fts_cpu_rep);
    fmt::print("\nmedians of {} repetitions, a query each (least–greatest), on cpu {}:\n", g_recall_rep.size(),
               bench::pinned_cpu());
    fmt::print("  recall_memory through the bridge  {:8.1f} ms ({:.1f}–{:.1f}); CPU of the app and its children {:.1f} ms\n",
               ours.median * 1000.0, ours.low * 1000.0, ours.high * 1000.0, ours_cpu.median * 1000.0);
    fmt::print("  plain FTS5 ranked query           {:8.1f} ms ({:.1f}–{:.1f}); CPU {:.1f} ms\n", peer.median * 1000.0,
               peer.low * 1000.0, peer.high * 1000.0, peer_cpu.median * 1000.0);
    fmt::print("  ratio recall / FTS5               {:8.2f} ({:.2f}–{:.2f}, repetition by repetition); in CPU {:.2f} "
               "({:.2f}–{:.2f})\n",
               wall.median, wall.low, wall.high, cpu.median, cpu.low, cpu.high);
    fmt::print("  each question, recall and FTS5 medians of its asks (least–greatest of recall):\n");
    for (const auto& q : questions()) {
      const auto t = bench::spread(g_question_secs[q]);
      const double f = bench::median(g_fts_question_secs[q]);
      fmt::print("    {:52} {:6.1f} ms ({:.1f}–{:.1f}) / {:5.1f} ms = {:4.2f}x\n", q, t.median * 1000.0, t.low * 1000.0,
                 t.high * 1000.0, f * 1000.0, f > 0 ? t.median / f : 0.0);
    }
    std::vector<double> all;
    for (const auto& [q, v] : g_question_secs) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * static_cast<double>(all.size())))]; };
    fmt::print("  every ask over {} meetings ({} asks): p50 {:.1f} ms, p95 {:.1f} ms\n", kMeetings, all.size(), pct(0.5) * 1000.0,
               pct(0.95) * 1000.0);
    fmt::print("  stages (as the app reports them):\n");
    for (const char* s : kStages) fmt::print("    {:26} {:8.1f} ms\n", s, bench::median(g_stage_rep[s]));
    fmt::print("  goal: recall at most 1.5x the FTS5 query\n"
               "  reproduce: taskset -c N recall_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true\n");
  }
  return 0;
}
