// The extractive engine's quality and cost on what the recogniser really writes. Every sentence
// below is spoken by a flite voice (slt, rms, awb) and turned into words by `mordane asr` (rastik),
// once per run; the engine then works on those words, as it does for every meeting.
//
//   to-dos      44 labelled units (24 commitments with their assignee and time phrase, 20 that
//               commit nobody): recall, precision, assignee and time-phrase accuracy.
//   answers     the questions of two corpora (the dev corpus of three meetings, and two meetings of
//               other people, days, numbers and subjects), by kind (facts, days, people, topics,
//               summaries, partial matches): the share answered right (the answer holds the unit,
//               its speaker and its day; a question nothing answers gets nothing), the share
//               answered wrongly, and quotes that are no unit given.
//   cost        BM_EngineAnswer: one question answered from the corpora's units; its peer
//               BM_SentenceOverlap, the answerer the engine had before (shared content words),
//               on the same words. BM_Engine10kUnits: one question over 10,000 units;
//               BM_Engine10kUnitsLongQuestion: a question of 2,000 words over them.
//               BM_Engine1kMeetings: questions of the new kinds over 1,000 meetings.
//
// Run pinned to one core, interleaved, five repetitions:
//   taskset -c 11 build/bench/engine_answers_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true        (one command line)
// The quality figures are printed first (they do not depend on time).
#include <algorithm>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "answers.h"
#include "json/reader.h"
#include "proc/proc.h"
#include "standin_llm.h"
#include "text/named_days.h"
#include "usage.h"

namespace {

namespace fsys = std::filesystem;
using standin_llm::Unit;

const std::map<std::string, std::string> kNames = {{"slt", "Ana Ruiz"}, {"rms", "Marco Diaz"}, {"awb", "Jon Ash"}};

// What rastik hears of one sentence in one voice.
std::string heard(const std::string& voice, const std::string& text) {
  static const fsys::path dir = fsys::temp_directory_path() / fmt::format("engine-answers-bench-{}", ::getpid());
  static int n = 0;
  fsys::create_directories(dir);
  const auto raw = dir / fmt::format("r{}.wav", n), wav = dir / fmt::format("w{}.wav", n);
  ++n;
  auto f = proc::run("flite", {"-voice", voice, "-t", text, "-o", raw.string()}, {.timeout = std::chrono::seconds(60)});
  auto s = proc::run("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()}, {.timeout = std::chrono::seconds(60)});
  proc::Options o;
  o.env = {{"MORDANE_STANDIN_RASTIK", RASTIK_BINARY}};
  o.timeout = std::chrono::seconds(120);
  auto r = proc::run(MORDANE_BINARY, {"asr", "--audio", wav.string()}, o);
  if (!f || !f->ok() || !s || !s->ok() || !r || !r->ok()) {
    std::fprintf(stderr, "could not hear \"%s\": %s\n", text.c_str(), r ? r->out.c_str() : r.error().text.c_str());
    return {};
  }
  auto v = json::parse(r->out);
  const auto* t = v ? v->find("text") : nullptr;
  return t && t->is_string() ? t->as_string() : std::string();
}

struct Labelled {
  const char* voice;
  const char* text;
  const char* assignee;  // nullptr: commits nobody; "" a request with no one named
  const char* due;
};

const Labelled kLabelled[] = {
    {"slt", "I will send the contract to legal this afternoon.", "Ana Ruiz", "this afternoon"},
    {"rms", "I'll call the supplier before Friday.", "Marco Diaz", "before friday"},
    {"awb", "I am going to review the budget next week.", "Jon Ash", "next week"},
    {"slt", "Let me check the numbers with finance.", "Ana Ruiz", ""},
    {"rms", "I can finish the report by Thursday.", "Marco Diaz", "by thursday"},
    {"awb", "We will launch the new website on the first of May.", "Jon Ash", "on the first of may"},
    {"slt", "Marco will book the meeting room for Monday.", "Marco Diaz", "for monday"},
    {"rms", "Jon, can you send me the slides?", "Jon Ash", ""},
    {"awb", "Ana will update the customer list tomorrow.", "Ana Ruiz", "tomorrow"},
    {"slt", "I will order the new laptops by the end of the month.", "Ana Ruiz", "by the end of the month"},
    {"rms", "I'm going to write the press release tonight.", "Marco Diaz", "tonight"},
    {"awb", "Let me draft the agenda for the workshop.", "Jon Ash", ""},
    {"slt", "Can you prepare the invoice for the client?", "", ""},
    {"rms", "We will move the servers on Saturday.", "Marco Diaz", "on saturday"},
    {"awb", "I will follow up with the bank on Wednesday.", "Jon Ash", "on wednesday"},
    {"slt", "Jon will print the posters next Tuesday.", "Jon Ash", "next tuesday"},
    {"rms", "I'll fix the login bug today.", "Marco Diaz", "today"},
    {"awb", "Could you email the agenda to everyone?", "", ""},
    {"slt", "I will meet the architect in two weeks.", "Ana Ruiz", "in two weeks"},
    {"rms", "Ana, can you call the landlord about the keys?", "Ana Ruiz", ""},
    {"awb", "I am going to test the new app on Monday.", "Jon Ash", "on monday"},
    {"slt", "We will hire two more drivers in January.", "Ana Ruiz", "in january"},
    {"rms", "I will pay the suppliers by the fifteenth of March.", "Marco Diaz", "by the fifteenth of march"},
    {"awb", "Let me book the flights to Denver.", "Jon Ash", ""},
    {"slt", "The warehouse opened last year in Denver.", nullptr, ""},
    {"rms", "It will be cold in the office tomorrow.", nullptr, ""},
    {"awb", "The budget for marketing is two million dollars.", nullptr, ""},
    {"slt", "We still need twelve drivers for the new route.", nullptr, ""},
    {"rms", "The customers liked the new design.", nullptr, ""},
    {"awb", "I think the report was too long.", nullptr, ""},
    {"slt", "The meeting ran late on Tuesday.", nullptr, ""},
    {"rms", "Sales grew by ten percent this quarter.", nullptr, ""},
    {"awb", "I will be on holiday next week.", nullptr, ""},
    {"slt", "The printer in the hall is broken again.", nullptr, ""},
    {"rms", "Our team won the award in April.", nullptr, ""},
    {"awb", "The new office has forty desks.", nullptr, ""},
    {"slt", "I can see the numbers on the screen.", nullptr, ""},
    {"rms", "The train to Boston was delayed.", nullptr, ""},
    {"awb", "Everyone agreed that the plan was good.", nullptr, ""},
    {"slt", "The supplier sent the samples yesterday.", nullptr, ""},
    {"rms", "It will probably rain on Friday.", nullptr, ""},
    {"awb", "The campaign reached a million people.", nullptr, ""},
    {"slt", "We talked about the parking garage.", nullptr, ""},
    {"rms", "The will was read in May.", nullptr, ""},
};

struct Meeting {
  const char* id;
  const char* date;
  std::vector<std::pair<const char*, const char*>> turns;  // voice, words
  std::map<std::string, std::string> names;                // voice → the speaker's name here
};

const std::vector<Meeting> kMeetings = {
    {"m14", "2026-12-14",
     {{"slt", "Good morning everyone. The new warehouse in Denver opens in March."},
      {"rms", "We still need twelve drivers for the Denver warehouse. I will post the driver jobs on Monday."},
      {"slt", "The budget for the warehouse is two million dollars."},
      {"rms", "I will send the updated budget to finance by Friday."}},
     {{"slt", "Ana Ruiz"}, {"rms", "Marco Diaz"}}},
    {"m15", "2026-12-15",
     {{"awb", "The spring campaign launches on the first of April."},
      {"slt", "We should move the campaign budget to online video."},
      {"awb", "I will draft the campaign plan and share it on Thursday."}},
     {{"awb", "Jon Ash"}, {"slt", "Ana Ruiz"}}},
    {"m16", "2026-12-16",
     {{"rms", "The driver jobs got forty applications so far."},
      {"slt", "Good. The Denver warehouse opening moves to the middle of March because of the permits."},
      {"rms", "I will schedule interviews with the best ten drivers next week."}},
     {{"rms", "Marco Diaz"}, {"slt", "Ana Ruiz"}}},
    {"b1", "2026-11-02",
     {{"awb", "The Boston office move is planned for the end of June."},
      {"slt", "We have forty desks in the new office."},
      {"awb", "Tom will call the landlord about the keys on Tuesday."}},
     {{"awb", "Priya Shah"}, {"slt", "Tom Berg"}}},
    {"b2", "2026-11-09",
     {{"slt", "The Boston office moving date is now the first week of July."},
      {"awb", "The rent for the office is nine thousand dollars a month."}},
     {{"slt", "Tom Berg"}, {"awb", "Priya Shah"}}},
};

struct Question {
  const char* kind;
  const char* text;
  std::vector<const char*> holds;  // pieces the answer (headline and body) must hold; empty: no answer
  const char* anchor = "2026-12-19";  // the day asked on
};

const std::vector<Question> kQuestions = {
    {"fact", "When does the Denver warehouse open?", {"Ana Ruiz (2026-12-16)", "middle of march", "replaces what was said on 2026-12-14"}},
    {"fact", "How many drivers do we need?", {"Marco Diaz", "twelve"}},
    {"fact", "What is the warehouse budget?", {"two million"}},
    {"fact", "Who will schedule the interviews?", {"Marco Diaz", "interviews"}},
    {"fact", "What did Marco Diaz promise?", {"post the driver", "send the updated budget", "schedule interviews"}},
    {"fact", "When does the spring campaign launch?", {"Jon Ash", "first of april"}},
    {"fact", "What was decided about the parking garage?", {}},
    {"fact", "When is the Boston office move?", {"Tom Berg (2026-11-09)", "first week of july", "replaces"}},
    {"fact", "How many desks do we have?", {"Tom Berg", "forty"}},
    {"fact", "Who will call the landlord?", {"Tom Berg", "landlord"}},
    {"fact", "What is the office rent?", {"Priya Shah", "nine thousand"}},
    {"fact", "What did Tom Berg promise?", {"call the landlord"}},
    {"fact", "When is the Boston office party?", {}},
    {"day", "What happened on December 15?", {"On 2026-12-15", "Jon Ash (2026-12-15)"}},
    {"day", "What happened on 2026-11-09?", {"On 2026-11-09", "Tom Berg (2026-11-09)"}},
    {"day", "what happened on 14 december", {"On 2026-12-14", "Marco Diaz (2026-12-14)"}},
    {"day", "What happened yesterday?", {"On 2026-12-16", "Ana Ruiz (2026-12-16)"}, "2026-12-17"},
    {"day", "What happened last week?", {"3 meetings", "(2026-12-14)", "(2026-12-15)", "(2026-12-16)"}, "2026-12-21"},
    {"day", "What did Marco Diaz promise on December 16?", {"schedule interviews"}},
    {"day", "What happened on February 30?", {}},
    {"day", "What happened on December 3?", {}},
    {"person", "Who is Priya Shah?", {"Priya Shah spoke in 2 meetings (2026-11-02, 2026-11-09)", "Priya Shah (2026-11-0"}},
    {"person", "Who is Marco Diaz?", {"Marco Diaz spoke in 2 meetings (2026-12-14, 2026-12-16)", "Promised:"}},
    {"person", "who's jon?", {"Jon Ash spoke in 1 meeting (2026-12-15)", "Jon Ash (2026-12-15)"}},
    {"person", "Who is Zoe Park?", {}},
    {"topic", "What was said about the spring campaign?", {"Jon Ash (2026-12-15)", "campaign"}},
    {"topic", "What was said about the driver jobs?", {"Marco Diaz (2026-12-1", "driver"}},
    {"topic", "What was said about the parking garage?", {}},
    {"summary", "Summarize the meeting on December 14", {"On 2026-12-14", "Ana Ruiz (2026-12-14)", "Marco Diaz (2026-12-14)"}},
    {"summary", "Give me a summary of the spring campaign meeting", {"Summary of the meeting on 2026-12-15", "Jon Ash (2026-12-15)"}},
    {"partial", "When does the spring campain launch?", {"Jon Ash", "first of april", "not found: campain"}},
    {"partial", "When is the Boston ofice move?", {"Tom Berg (2026-11-09)", "not found: ofice"}},
    {"partial", "How many desks do we rent?", {"forty"}},
};

struct Corpus {
  std::vector<Unit> units;
  std::string material;  // the same words as turn lines, for the peer
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    for (const auto& m : kMeetings) {
      std::string transcript;
      int at = 0;
      for (const auto& [voice, text] : m.turns) {
        const std::string words = heard(voice, text);
        transcript += fmt::format("[00:00:{:02}] **{}**: {}\n", at, m.names.at(voice), words);
        at += 5;
      }
      auto u = standin_llm::transcript_units(transcript, m.id, m.date);
      out.units.insert(out.units.end(), u.begin(), u.end());
      out.material += transcript;
    }
    return out;
  }();
  return c;
}

void report_quality() {
  // To-dos on the labelled units.
  std::size_t found = 0, right = 0, committing = 0, assignee_right = 0, due_right = 0, due_wanted = 0;
  std::vector<std::string> names;
  for (const auto& [_, n] : kNames) names.push_back(n);
  std::string misses;
  for (const auto& l : kLabelled) {
    const std::string words = heard(l.voice, l.text);
    auto units = standin_llm::transcript_units(fmt::format("[00:00:01] **{}**: {}", kNames.at(l.voice), words));
    auto ts = standin_llm::commitments(units, names);
    if (l.assignee) ++committing;
    if (!ts.empty()) ++found;
    if (l.assignee && !ts.empty()) {
      ++right;
      if (ts[0].assignee == l.assignee) ++assignee_right;
      else misses += fmt::format("  assignee \"{}\" for \"{}\" heard \"{}\"\n", ts[0].assignee, l.text, words);
      if (*l.due) {
        ++due_wanted;
        // The phrase is kept as said ("by Thursday" in a cased transcript); case does not make it wrong.
        std::string due = ts[0].due;
        std::transform(due.begin(), due.end(), due.begin(), [](unsigned char c) { return std::tolower(c); });
        if (due == l.due) ++due_right;
        else misses += fmt::format("  time phrase \"{}\" for \"{}\" heard \"{}\"\n", ts[0].due, l.text, words);
      }
    }
    if (static_cast<bool>(l.assignee) != !ts.empty())
      misses += fmt::format("  {} \"{}\" heard \"{}\"\n", l.assignee ? "missed" : "false ", l.text, words);
  }
  std::printf("to-dos on %zu labelled units heard by rastik: recall %.2f (%zu/%zu), precision %.2f (%zu/%zu), "
              "assignee %.2f, time phrase %.2f (%zu/%zu)\n%s",
              std::size(kLabelled), committing ? double(right) / double(committing) : 0, right, committing,
              found ? double(right) / double(found) : 0, right, found, right ? double(assignee_right) / double(right) : 0,
              due_wanted ? double(due_right) / double(due_wanted) : 0, due_right, due_wanted, misses.c_str());
  // Real people's speech (none of it commits anyone): what rastik hears of it must give no to-do.
  const fsys::path real = "/work/shared/real-speech";
  std::size_t real_units = 0, real_flagged = 0;
  std::string flagged;
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(real, ec)) {
    if (e.path().extension() != ".wav") continue;
    proc::Options o;
    o.env = {{"MORDANE_STANDIN_RASTIK", RASTIK_BINARY}};
    o.timeout = std::chrono::seconds(120);
    auto r = proc::run(MORDANE_BINARY, {"asr", "--audio", e.path().string()}, o);
    if (!r || !r->ok()) continue;
    auto v = json::parse(r->out);
    const auto* t = v ? v->find("text") : nullptr;
    if (!t || !t->is_string()) continue;
    auto units = standin_llm::transcript_units("[00:00:01] **Ana Ruiz**: " + t->as_string());
    real_units += units.size();
    for (const auto& c : standin_llm::commitments(units, names)) {
      ++real_flagged;
      flagged += fmt::format("  taken: \"{}\"\n", c.text);
    }
  }
  if (real_units)
    std::printf("real speech (%s): %zu units heard, %zu taken for to-dos\n%s", real.c_str(), real_units, real_flagged,
                flagged.c_str());
  // Answers on both corpora, by kind: right (the answer holds the sentence, speaker and day, or
  // nothing where nothing answers), wrong (an answer that is not right, or one where none was
  // due), and quotes that are no unit given (invented).
  struct Tally {
    std::size_t asked = 0, right = 0, wrong = 0;
  };
  std::map<std::string, Tally> by_kind;
  std::size_t invented = 0;
  std::string wrong;
  auto lowered = [](std::string t) {
    for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  };
  for (const auto& q : kQuestions) {
    auto a = standin_llm::answer_from(q.text, corpus().units, q.anchor);
    const std::string told = a ? lowered(a->headline + "\n" + a->body) : std::string();
    bool ok = q.holds.empty() ? !a : static_cast<bool>(a);
    if (a)
      for (const char* p : q.holds) ok = ok && told.find(lowered(p)) != std::string::npos;
    if (a)
      for (const auto& c : a->cited)
        invented += std::none_of(corpus().units.begin(), corpus().units.end(),
                                 [&](const Unit& u) { return u.text == c.text && u.meeting == c.meeting; });
    Tally& t = by_kind[q.kind];
    ++t.asked;
    t.right += ok;
    t.wrong += !ok && a.has_value();  // answered, and not right
    if (!ok) wrong += fmt::format("  [{}] {} → {}\n", q.kind, q.text, a ? a->headline + ": " + a->body : std::string("(nothing)"));
  }
  for (const auto& [kind, t] : by_kind)
    std::printf("answers on rastik's words, %-8s %zu/%zu right (%.2f), wrong %.2f\n", kind.c_str(), t.right, t.asked,
                double(t.right) / double(t.asked), double(t.wrong) / double(t.asked));
  std::printf("invented quotes: %zu\n%s", invented, wrong.c_str());
  std::fflush(stdout);
}

void BM_EngineAnswer(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t i = 0, words = 0;
  for (auto _ : state) {
    const auto& q = kQuestions[i++ % kQuestions.size()];
    auto a = standin_llm::answer_from(q.text, c.units, q.anchor);
    benchmark::DoNotOptimize(a);
  }
  for (const auto& u : c.units) words += standin_llm::content_words(u.text).size() + 1;
  state.counters["units"] = double(c.units.size());
  state.counters["prompt_words"] = double(words);
  state.counters["per_question_us"] = benchmark::Counter(double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EngineAnswer);

void BM_SentenceOverlap(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t i = 0;
  for (auto _ : state) {
    auto a = standin_llm::answer(kQuestions[i++ % kQuestions.size()].text, c.material);
    benchmark::DoNotOptimize(a);
  }
  state.counters["per_question_us"] = benchmark::Counter(double(state.iterations()) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SentenceOverlap);

void BM_Engine10kUnits(benchmark::State& state) {
  std::vector<Unit> many;
  const auto& c = corpus();
  for (std::size_t i = 0; many.size() < 10000; ++i) {
    Unit u = c.units[i % c.units.size()];
    u.meeting += fmt::format("-{}", i / c.units.size());
    many.push_back(std::move(u));
  }
  for (auto _ : state) {
    auto a = standin_llm::answer_from("When does the Denver warehouse open?", many);
    benchmark::DoNotOptimize(a);
  }
  state.counters["per_question_ms"] = benchmark::Counter(double(state.iterations()) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Engine10kUnits)->Unit(benchmark::kMillisecond);

// One question of each new kind over 1,000 meetings (the corpus's meetings again and again, a day
// apart each time), as recall would never hand the engine but a long memory could.
void BM_Engine1kMeetings(benchmark::State& state) {
  std::vector<Unit> many;
  const auto& c = corpus();
  const std::int64_t first = *civil::ymd_days("2024-03-01");
  for (std::size_t copy = 0; copy < 200; ++copy)
    for (const auto& u : c.units) {
      Unit x = u;
      x.meeting += fmt::format("-{}", copy);
      x.date = civil::ymd_text(first + static_cast<std::int64_t>(copy) * 5 + (u.meeting.back() - '0') % 5);
      many.push_back(std::move(x));
    }
  static const char* const asked[] = {"What happened on 2025-06-01?", "Who is Priya Shah?", "What was said about the spring campaign?",
                                      "Summarize the meeting on 2025-06-02", "When does the spring campain launch?"};
  std::size_t i = 0;
  for (auto _ : state) {
    auto a = standin_llm::answer_from(asked[i++ % std::size(asked)], many, "2026-12-19");
    benchmark::DoNotOptimize(a);
  }
  state.counters["units"] = double(many.size());
  state.counters["per_question_ms"] = benchmark::Counter(double(state.iterations()) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Engine1kMeetings)->Unit(benchmark::kMillisecond);

// The bad input's worst case: a question of 2,000 words over the same 10,000 units.
void BM_Engine10kUnitsLongQuestion(benchmark::State& state) {
  std::vector<Unit> many;
  const auto& c = corpus();
  for (std::size_t i = 0; many.size() < 10000; ++i) many.push_back(c.units[i % c.units.size()]);
  std::string question = "When does";
  for (int i = 0; i < 2000; ++i) question += i % 3 ? " warehouse" : fmt::format(" word{}", i);
  for (auto _ : state) {
    auto a = standin_llm::answer_from(question, many);
    benchmark::DoNotOptimize(a);
  }
  state.counters["per_question_ms"] = benchmark::Counter(double(state.iterations()) * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Engine10kUnitsLongQuestion)->Unit(benchmark::kMillisecond);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: engine_answers_bench [Google Benchmark options]

The extractive engine's quality and cost on the words rastik writes for flite speech: to-do
recall and precision on 44 labelled units, answers right and wrong on two corpora by kind of
question (printed first), then the cost of one question (BM_EngineAnswer) beside the answerer it
replaced (BM_SentenceOverlap), over 10,000 units and over 1,000 meetings.

Run it pinned, interleaved, five repetitions:
  taskset -c 11 build/bench/engine_answers_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  report_quality();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
