// One benchmark of the engine: its reports and timings share the corpora spoken and recognised once here.
// The extractive engine's quality and cost on what the recogniser really writes. Every sentence
// below is spoken by a flite voice (slt, rms, awb) and turned into words by rastik (the default
// recogniser), once per run; the engine then works on those words, as it does for every meeting.
//
//   to-dos      44 labelled units (24 commitments with their assignee and time phrase, 20 that
//               commit nobody), each heard alone by `mordane asr`: recall, precision, assignee and
//               time-phrase accuracy.
//   answers     two corpora (the dev corpus of three meetings, and three meetings of other people,
//               days, numbers and subjects, one naming a company the recogniser does not know),
//               each meeting one recording on the simulated recorder, synced and processed by the
//               app and its speakers named, as a user gets them; the
//               questions by kind (facts, days, people, topics, summaries, partial matches): the
//               share answered right (the answer quotes the sentences said that answer, each with
//               its speaker and its day; a question nothing answers gets nothing), the share
//               answered wrongly, and quotes that are no unit given.
//   to-do owners  every request and promise of the corpus with the one it is for: owner right,
//               and one to-do per task (a request answered by a promise is one).
//   real voices every recording of ../shared/real-speech and ../shared/real-conversation heard by
//               rastik as a meeting of its own: the person and topic pages the stand-in's encode
//               makes of them, against the real people and subjects, listed by hand (precision,
//               and recall: how many of the listed ones get a page).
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
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "answers.h"
#include "fs/fs.h"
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
    // A company the recogniser does not know: it writes it whole or split ("North Wind").
    {"n1", "2026-10-05",
     {{"slt", "The Northwind contract is signed."},
      {"rms", "We sent the invoice to Northwind on Monday."},
      {"awb", "Northwind wants the new prices by Friday."},
      {"rms", "I will call Northwind about the delivery."}},
     {{"slt", "Lena Ortiz"}, {"rms", "Sam Reed"}, {"awb", "Kai Moss"}}},
    // A request answered by a promise of the same task, a request by name, and a promise: the
    // to-dos of the person asked. 2026-12-07 is a Monday.
    {"h7", "2026-12-07",
     {{"slt", "Omar, can you send the hiring plan to the team by Friday?"},
      {"rms", "Yes, I will send the hiring plan by Friday."},
      {"awb", "I will book the room for the offsite next week."},
      {"slt", "Tom, please order the new laptops before Christmas."}},
     {{"slt", "Nina Patel"}, {"rms", "Omar Haddad"}, {"awb", "Tom Becker"}}},
    // A reading: what someone read is what they said.
    {"r9", "2026-12-09",
     {{"awb", "Tonight I read the first chapter of the novel to the group."},
      {"slt", "The novel is about two sisters and their money."}},
     {{"awb", "Elinor Reed"}, {"slt", "Nina Patel"}}},
};

// What a question must get. `want` names the sentences of the script the answer must quote, each
// "[Speaker@]meeting[,meeting…]:fragment": a sentence of one of those meetings that holds the
// fragment (any of their sentences when it is empty), said by that speaker when one is given; the
// first one must lead. Every quote must be the right speaker's words on the right day; with
// `only`, every quote must be from the wanted meetings. `holds` are pieces the answer's own words
// (headline and body) must hold. Empty `want` and `holds`: nothing answers.
struct Question {
  const char* kind;
  const char* text;
  std::vector<const char*> want;
  std::vector<const char*> holds = {};
  bool only = false;
  const char* anchor = "2026-12-19";  // the day asked on
};

const std::vector<Question> kQuestions = {
    {"fact", "When does the Denver warehouse open?", {"m16:middle of March", "m14:opens in March"}, {"replaces what was said on 2026-12-14"}},
    {"fact", "How many drivers do we need?", {"m14:twelve drivers"}},
    {"fact", "What is the warehouse budget?", {"m14:two million"}},
    {"fact", "Who will schedule the interviews?", {"m16:schedule interviews"}},
    {"fact", "What did Marco Diaz promise?", {"m16:schedule interviews", "m14:post the driver", "m14:send the updated budget"}},
    {"fact", "When does the spring campaign launch?", {"m15:first of April"}},
    {"fact", "What was decided about the parking garage?", {}},
    {"fact", "When is the Boston office move?", {"b2:first week of July", "b1:end of June"}, {"replaces what was said on 2026-11-02"}},
    {"fact", "How many desks do we have?", {"b1:forty desks"}},
    {"fact", "Who will call the landlord?", {"b1:call the landlord"}, {"Tom Berg"}},
    {"fact", "What is the office rent?", {"b2:nine thousand"}},
    {"fact", "What did Tom Berg promise?", {"b1:call the landlord"}},
    {"fact", "When is the Boston office party?", {}},
    {"day", "What happened on December 15?", {"m15:"}, {"On 2026-12-15"}, true},
    {"day", "What happened on 2026-11-09?", {"b2:"}, {"On 2026-11-09"}, true},
    {"day", "what happened on 14 december", {"m14:"}, {"On 2026-12-14"}, true},
    {"day", "What happened yesterday?", {"m16:"}, {"On 2026-12-16"}, true, "2026-12-17"},
    {"day", "What happened last week?", {"m14:", "m15:", "m16:"}, {"Last week (2026-12-14 to 2026-12-20)", "3 meetings"}, true, "2026-12-21"},
    {"day", "What did Marco Diaz promise on December 16?", {"m16:schedule interviews"}, {}, true},
    {"day", "What happened on February 30?", {}},
    {"day", "What happened on December 3?", {}},
    {"person", "Who is Priya Shah?", {"Priya Shah@b1,b2:"}, {"Priya Shah spoke in 2 meetings (2026-11-02, 2026-11-09)"}},
    {"person", "Who is Marco Diaz?", {"Marco Diaz@m14,m16:", "Marco Diaz@m14,m16:I will"},
     {"Marco Diaz spoke in 2 meetings (2026-12-14, 2026-12-16)", "Promised:"}},
    {"person", "who's jon?", {"Jon Ash@m15:"}, {"Jon Ash spoke in 1 meeting (2026-12-15)"}},
    {"person", "Who is Zoe Park?", {}},
    {"topic", "What was said about the spring campaign?", {"m15:campaign"}},
    {"topic", "What was said about the driver jobs?", {"m14,m16:driver jobs"}},
    {"topic", "What was said about the parking garage?", {}},
    {"topic", "What was said about Northwind?", {"n1:Northwind"}, {}, true},
    {"summary", "Summarize the meeting on December 14", {"Ana Ruiz@m14:", "Marco Diaz@m14:"}, {"On 2026-12-14"}, true},
    {"summary", "Give me a summary of the spring campaign meeting", {"m15:"}, {"Summary of the meeting on 2026-12-15"}, true},
    {"partial", "When does the spring campain launch?", {"m15:first of April"}, {"not found: campain"}},
    {"partial", "When is the Boston ofice move?", {"b2:first week of July"}, {"not found: ofice"}},
    {"partial", "How many desks do we rent?", {"b1:forty desks"}},
    // The days and deadlines people name, and the other ways of asking about a person.
    {"weekday", "What happened on Monday, December 7?", {"h7:"}, {"On 2026-12-07"}, true},
    {"weekday", "What happened on Tuesday December 15?", {"m15:"}, {"On 2026-12-15"}, true},
    {"range", "What happened between December 14 and December 20?", {"m14:", "m15:", "m16:"}, {}, true},
    {"range", "What happened between December 14 and 16?", {"m14:", "m15:", "m16:"}, {}, true},
    {"week", "What happened the week of December 14?", {"m14:", "m15:", "m16:"}, {}, true},
    {"week", "What happened the week of December 7?", {"h7:", "r9:"}, {}, true},
    {"due", "When is the hiring plan due?", {"h7:hiring plan by Friday"}},
    {"due", "When are the new laptops due?", {"h7:before Christmas"}},
    // Tom is responsible for what he promised (the offsite room) and for what he was asked by
    // name (the laptops), in the order said.
    {"responsible", "What is Tom Becker responsible for?", {"Tom Becker@h7:room for the offsite", "h7:laptops"}},
    {"responsible", "What is Omar Haddad responsible for?", {"Omar Haddad@h7:hiring plan"}},
    {"verb", "What did Elinor Reed read?", {"Elinor Reed@r9:first chapter"}, {}, true},
    {"verb", "What did Nina Patel report?", {"Nina Patel@h7,r9:"}},
    {"variant", "What was said about North Wind?", {"n1:Northwind"}, {}, true},
    {"variant", "What did we say about the North Wind contract?", {"n1:contract"}},
};

// The to-dos of the corpus's meetings: each request and promise with the one it is for, once.
struct OwnedTodo {
  const char* meeting;
  const char* owner;
  const char* fragment;  // a piece of the task, as the script says it
};
const OwnedTodo kOwnedTodos[] = {
    {"m14", "Marco Diaz", "driver jobs"},  {"m14", "Marco Diaz", "budget to finance"},
    {"m15", "Jon Ash", "campaign plan"},   {"m16", "Marco Diaz", "interviews"},
    {"b1", "Tom Berg", "landlord"},        {"n1", "Sam Reed", "delivery"},
    {"h7", "Omar Haddad", "hiring plan"},  {"h7", "Tom Becker", "room for the offsite"},
    {"h7", "Tom Becker", "laptops"},
};

// The script's sentences: what was really said, by whom, in which meeting on which day.
struct Said {
  std::string meeting, date, speaker, text;
};
std::vector<Said> script_sentences() {
  std::vector<Said> out;
  for (const auto& m : kMeetings)
    for (const auto& [voice, words] : m.turns) {
      std::string_view rest = words;
      while (!rest.empty()) {
        auto end = rest.find(". ");
        const std::string_view s = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        out.push_back({m.id, m.date, m.names.at(voice), std::string(s)});
        rest.remove_prefix(std::min(rest.size(), s.size() + 1));
      }
    }
  return out;
}

std::string lowered(std::string t) {
  for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return t;
}

// Lower-cased words of letters and digits.
std::set<std::string> word_set(std::string_view text) {
  std::set<std::string> out;
  std::string cur;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') cur += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!cur.empty()) out.insert(cur), cur.clear();
  }
  if (!cur.empty()) out.insert(cur);
  return out;
}

// The sentence of the script a quote is the recogniser's hearing of: the one of its meeting that
// shares the most words with it (as a share of the longer of the two), or none when none shares one.
const Said* said_of(const Unit& u) {
  static const std::vector<Said> script = script_sentences();
  const auto heard = word_set(u.text);
  const Said* best = nullptr;
  double best_share = 0;
  for (const auto& s : script) {
    if (s.meeting != u.meeting) continue;
    const auto ws = word_set(s.text);
    std::size_t shared = 0;
    for (const auto& w : ws) shared += heard.count(w);
    const double share = double(shared) / double(std::max(ws.size(), heard.size()));
    if (shared > 0 && share > best_share) best = &s, best_share = share;
  }
  return best;
}

struct Want {
  std::string speaker, fragment;
  std::vector<std::string> meetings;
};
Want read_want(std::string_view w) {
  Want out;
  if (auto at = w.find('@'); at != std::string_view::npos) out.speaker = std::string(w.substr(0, at)), w.remove_prefix(at + 1);
  const auto colon = w.find(':');
  out.fragment = std::string(w.substr(colon + 1));
  std::string_view ms = w.substr(0, colon);
  while (!ms.empty()) {
    auto comma = ms.find(',');
    out.meetings.emplace_back(ms.substr(0, comma));
    ms.remove_prefix(comma == std::string_view::npos ? ms.size() : comma + 1);
  }
  return out;
}

// Whether a quote is the script's sentence that `w` wants, said by the right speaker on the right day.
bool quotes(const Unit& u, const Want& w) {
  const Said* s = said_of(u);
  if (!s || std::find(w.meetings.begin(), w.meetings.end(), s->meeting) == w.meetings.end()) return false;
  if (!w.speaker.empty() && s->speaker != w.speaker) return false;
  if (!lowered(s->text).contains(lowered(w.fragment))) return false;
  return u.speaker == s->speaker && u.date == s->date;
}

// Right: nothing where nothing is wanted; else every wanted sentence quoted (the first leading),
// every quote the right speaker's words on its day (within the wanted meetings when `only`), and
// the pieces held. The reason when not.
std::string judged(const Question& q, const std::optional<standin_llm::Answer>& a) {
  if (q.want.empty() && q.holds.empty()) return a ? "answered where nothing answers" : "";
  if (!a) return "nothing answered";
  std::vector<Want> wants;
  for (const char* w : q.want) wants.push_back(read_want(w));
  for (std::size_t i = 0; i < wants.size(); ++i) {
    bool found = false;
    for (std::size_t c = 0; c < a->cited.size() && !found; ++c)
      found = (i > 0 || c == 0) && quotes(a->cited[c], wants[i]);
    if (!found) return fmt::format("no quote of {}{}", q.want[i], i == 0 ? " leading" : "");
  }
  std::set<std::string> meetings;
  for (const auto& w : wants) meetings.insert(w.meetings.begin(), w.meetings.end());
  for (const auto& c : a->cited) {
    const Said* s = said_of(c);
    if (!s || s->speaker != c.speaker || s->date != c.date)
      return fmt::format("\"{}\" quoted as {} ({}), said by {}", c.text, c.speaker, c.date, s ? s->speaker : std::string("nobody"));
    if (q.only && !meetings.count(s->meeting)) return fmt::format("\"{}\" is from {}", c.text, s->meeting);
  }
  const std::string told = lowered(a->headline + "\n" + a->body);
  for (const char* p : q.holds)
    if (!told.contains(lowered(p))) return fmt::format("does not say \"{}\"", p);
  return "";
}

// 10:00 local time of a "YYYY-MM-DD" day, as the recorder stamps a file.
fsys::file_time_type ten_oclock(const std::string& day) {
  return std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(civil::local_time(day, 10).value()));
}

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "engine_answers_bench: %s\n", why.c_str());
  std::exit(1);
}

// The meetings as a user gets them: each spoken by flite voices into one recording on the
// simulated recorder's card, dated by the recorder, synced and processed by the app (the default
// recogniser), its speakers named with rename_speaker in the order they first speak; the units
// are those of the finished transcripts.
struct Corpus {
  std::vector<Unit> units;
  std::string material;  // the same words as turn lines, for the peer
  std::map<std::string, std::vector<Unit>> by_meeting;  // the script's meeting id → its units
};

const Corpus& corpus() {
  static const Corpus c = [] {
    using namespace std::chrono_literals;
    const fsys::path home = fsys::temp_directory_path() / fmt::format("engine-answers-home-{}", ::getpid());
    fsys::remove_all(home);
    const fsys::path card = home / "card", scratch = home / "scratch";
    fsys::create_directories(card);
    fsys::create_directories(scratch);
    for (std::size_t m = 0; m < kMeetings.size(); ++m) {
      std::vector<std::string> pieces;
      for (std::size_t t = 0; t < kMeetings[m].turns.size(); ++t) {
        const auto turn = (scratch / fmt::format("t{}-{}.wav", m, t)).string(), padded = (scratch / fmt::format("p{}-{}.wav", m, t)).string();
        auto f = proc::run("flite", {"-voice", kMeetings[m].turns[t].first, "-t", kMeetings[m].turns[t].second, "-o", turn}, {.timeout = 60s});
        auto p = proc::run("sox", {turn, padded, "pad", "0", "0.6"}, {.timeout = 60s});
        if (!f || !f->ok() || !p || !p->ok()) give_up("flite or sox failed");
        pieces.push_back(padded);
      }
      const fsys::path rec = card / fmt::format("REC{:03}.wav", m + 1);
      pieces.push_back(rec.string());
      auto s = proc::run("sox", pieces, {.timeout = 60s});
      if (!s || !s->ok()) give_up("sox failed");
      fsys::last_write_time(rec, ten_oclock(kMeetings[m].date));
    }
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_LOG", "info"}, {"QUORVANE_SIMULATED_K7", card.string()}};
    o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                   "QUORVANE_IMPORT_NO_SPAWN", "QUORVANE_SIMULATED_K7_BLE", "QUORVANE_SIMULATED_Q9", "QUORVANE_MEMORY_ROOT"};
    auto app = proc::Child::spawn(QUORVANE_BINARY, {}, o);
    if (!app) give_up("cannot start the app: " + app.error().text);
    bool running = false;
    while (auto line = app->read_line(120s))
      if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) {
        running = true;
        break;
      }
    if (!running) give_up("the app did not start: " + app->drain_stderr());
    auto invoke = [&](const std::string& command, const std::string& args) {
      while (app->read_line(1ms)) {
      }
      auto r = proc::run(QUORVANE_BINARY, {"invoke", "--running", command, args}, {.env = {{"HOME", home.string()}}, .timeout = 300s});
      return r && r->ok() ? r->out : std::string("error: ") + (r ? r->out + r->err : r.error().text);
    };
    const auto deadline = std::chrono::steady_clock::now() + 900s;
    auto until = [&](const std::function<bool()>& done, const char* what) {
      while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) give_up(std::string("timed out waiting for ") + what);
        std::this_thread::sleep_for(250ms);
      }
    };
    until([&] { return invoke("k7_list_devices", "{}").find(fmt::format("\"file_count\":{}", kMeetings.size())) != std::string::npos; },
          "the recorder");
    invoke("k7_sync_now", R"({"serial":"SIM-K7-0001"})");
    const fsys::path meetings = home / "Tovrin" / "meetings";
    std::vector<std::string> ids;
    until([&] {
      ids.clear();
      std::error_code ec;
      for (const auto& e : fsys::directory_iterator(meetings, ec))
        if (e.path().filename().string().starts_with("mtg-k7-")) ids.push_back(e.path().filename().string());
      return ids.size() == kMeetings.size();
    }, "the synced meetings");
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return a.substr(a.size() - 6) < b.substr(b.size() - 6); });
    Corpus out;
    for (std::size_t m = 0; m < ids.size(); ++m) {
      until([&] {
        const std::string st = invoke("get_meeting_status", fmt::format(R"({{"id":"{}"}})", ids[m]));
        if (st.find("failed") != std::string::npos) give_up(ids[m] + " failed");
        return st.find("complete") != std::string::npos;
      }, "a meeting to finish");
      // The speakers in the order they first speak.
      std::vector<std::string> order;
      for (const auto& [voice, _] : kMeetings[m].turns) {
        const std::string& n = kMeetings[m].names.at(voice);
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
      }
      for (std::size_t s = 0; s < order.size(); ++s) {
        const std::string r = invoke("rename_speaker", fmt::format(R"({{"req":{{"meeting_id":"{}","from":"Speaker {}","to":"{}","mode":"bulk"}}}})",
                                                                   ids[m], s + 1, order[s]));
        if (r.starts_with("error")) give_up("rename_speaker: " + r);
      }
      std::string duration;
      const std::string meta = fs::read_file(meetings / ids[m] / "meta.md").value_or("");
      if (auto at = meta.find("\nduration_seconds: "); at != std::string::npos) duration = meta.substr(at + 19, meta.find('\n', at + 1) - at - 19);
      const std::string transcript = fs::read_file(meetings / ids[m] / "transcript.md").value_or("");
      auto u = standin_llm::transcript_units(transcript, kMeetings[m].id, kMeetings[m].date,
                                             duration.empty() ? std::optional<double>() : std::stod(duration));
      out.units.insert(out.units.end(), u.begin(), u.end());
      out.by_meeting[kMeetings[m].id] = u;
      out.material += transcript;
      std::printf("%s (%s), as synced and named:\n%s", kMeetings[m].id, kMeetings[m].date, transcript.c_str());
    }
    ::kill(app->pid(), SIGINT);
    app->wait();
    fsys::remove_all(home);
    return out;
  }();
  return c;
}

// The to-dos of each meeting of the corpus, as the stand-in's todos.md lists them: the owner of
// every request and promise, and one to-do per task.
void report_todo_owners() {
  std::size_t right = 0, once = 0;
  std::string misses;
  for (const auto& want : kOwnedTodos) {
    const auto& units = corpus().by_meeting.at(want.meeting);
    std::vector<std::string> names;
    for (const auto& m : kMeetings)
      if (std::string(m.id) == want.meeting)
        for (const auto& [_, n] : m.names) names.push_back(n);
    const auto todos = standin_llm::commitments(units, names);
    std::size_t found = 0;
    bool owner_right = false;
    for (const auto& t : todos) {
      // The task as said: the script's sentence the to-do is the recogniser's hearing of.
      Unit heard_as;
      heard_as.text = t.text;
      heard_as.meeting = want.meeting;
      const Said* said = said_of(heard_as);
      if (!said || !lowered(said->text).contains(lowered(want.fragment))) continue;
      ++found;
      owner_right = owner_right || t.assignee == want.owner;
      if (t.assignee != want.owner) misses += fmt::format("  {}: \"{}\" for {} (wanted {})\n", want.meeting, t.text, t.assignee.empty() ? "nobody" : t.assignee, want.owner);
    }
    right += found >= 1 && owner_right;
    once += found == 1;
    if (found != 1) misses += fmt::format("  {}: {} to-dos for \"{}\"\n", want.meeting, found, want.fragment);
  }
  std::printf("to-do owners on the corpus: %zu/%zu right (%.2f), one to-do per task %zu/%zu\n%s", right,
              std::size(kOwnedTodos), double(right) / double(std::size(kOwnedTodos)), once, std::size(kOwnedTodos),
              misses.c_str());
}

// Real voices, each recording imported whole as a meeting of its own with its speaker unnamed:
// the person and topic pages the stand-in's encode makes of them (the entity finder's persons, its
// organisations and products, and the meeting's topics) against the real people and subjects in
// them, listed by hand.
void report_real_voices() {
  // Who and what the recordings name, as a listener writes them down (the debate's politicians,
  // the book's Mr John Dashwood, a colleague of the meeting).
  // Each real one with the ways a listener may write it; recall counts each once.
  using Aliases = std::vector<std::set<std::string>>;
  const Aliases people = {{"john dashwood"}, {"gregson"}, {"bobby"}, {"damon"}, {"mary"},
                          {"donald trump", "trump"}, {"sarah palin", "palin"}, {"ted cruz", "cruz"},
                          {"hillary", "hillary clinton"}, {"terry branstad"}, {"melissa"}, {"marika"}};
  const Aliases subjects = {{"mandating ethanol", "ethanol mandate", "ethanol"}, {"energy policy"},
                            {"campaign", "campaign trail"}, {"conservatism"}, {"national poll"},
                            {"new hampshire", "new hampshire poll"}, {"iowa"}, {"red fox"}, {"books"},
                            {"transcriptions"}, {"christian university", "oral roberts university"}};
  auto real_one = [](const Aliases& list, const std::string& name) -> std::optional<std::size_t> {
    for (std::size_t k = 0; k < list.size(); ++k)
      if (list[k].count(lowered(name))) return k;
    return std::nullopt;
  };
  std::set<std::size_t> people_found, subjects_found;
  std::vector<std::pair<std::string, std::vector<Unit>>> meetings;
  for (const char* dir : {"/work/shared/real-speech", "/work/shared/real-conversation"}) {
    std::error_code ec;
    std::vector<fsys::path> wavs;
    for (const auto& e : fsys::directory_iterator(dir, ec))
      if (e.path().extension() == ".wav") wavs.push_back(e.path());
    std::sort(wavs.begin(), wavs.end());
    for (const auto& wav : wavs) {
      proc::Options o;
      o.env = {{"MORDANE_STANDIN_RASTIK", RASTIK_BINARY}};
      o.timeout = std::chrono::seconds(600);
      auto r = proc::run(MORDANE_BINARY, {"asr", "--audio", wav.string()}, o);
      if (!r || !r->ok()) continue;
      auto v = json::parse(r->out);
      const auto* t = v ? v->find("text") : nullptr;
      if (!t || !t->is_string()) continue;
      const std::string transcript = "[00:00:01] **Speaker 1**: " + t->as_string() + "\n";
      meetings.emplace_back(transcript, standin_llm::transcript_units(transcript, wav.stem().string(), "2026-12-01"));
    }
  }
  std::size_t persons = 0, persons_right = 0, topics = 0, topics_right = 0;
  std::string pages;
  for (std::size_t m = 0; m < meetings.size(); ++m) {
    std::vector<Unit> elsewhere;
    for (std::size_t k = 0; k < meetings.size(); ++k)
      if (k != m) elsewhere.insert(elsewhere.end(), meetings[k].second.begin(), meetings[k].second.end());
    std::vector<std::string> names;
    for (const auto& e : standin_llm::entities(meetings[m].first))
      if (e.kind != "person") {
        // An organisation or a product is a topic page of the encode's own.
        ++topics;
        const auto what = real_one(subjects, e.name);
        if (what) subjects_found.insert(*what);
        topics_right += what.has_value();
        pages += fmt::format("  topic \"{}\" ({}){}\n", e.name, e.kind, what ? "" : "  (no subject)");
      } else {
        names.push_back(e.name);
        ++persons;
        const auto who = real_one(people, e.name);
        const bool real = who.has_value();
        if (who) people_found.insert(*who);
        persons_right += real;
        pages += fmt::format("  person \"{}\"{}\n", e.name, real ? "" : "  (no person)");
      }
    for (const auto& t : standin_llm::topics(meetings[m].second, elsewhere, names)) {
      ++topics;
      const auto what = real_one(subjects, t.name);
      const bool real = what.has_value();
      if (what) subjects_found.insert(*what);
      topics_right += real;
      pages += fmt::format("  topic \"{}\"{}\n", t.name, real ? "" : "  (no subject)");
    }
  }
  auto share = [](std::size_t a, std::size_t b) { return b ? fmt::format("{:.2f}", double(a) / double(b)) : std::string("n/a (none made)"); };
  std::printf("real voices (%zu recordings imported whole): %zu person pages, precision %s, recall %zu/%zu; "
              "%zu topic pages, precision %s, recall %zu/%zu\n%s",
              meetings.size(), persons, share(persons_right, persons).c_str(), people_found.size(), people.size(), topics,
              share(topics_right, topics).c_str(), subjects_found.size(), subjects.size(), pages.c_str());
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
  for (const auto& q : kQuestions) {
    auto a = standin_llm::answer_from(q.text, corpus().units, q.anchor);
    const std::string why = judged(q, a);
    if (a)
      for (const auto& c : a->cited)
        invented += std::none_of(corpus().units.begin(), corpus().units.end(),
                                 [&](const Unit& u) { return u.text == c.text && u.meeting == c.meeting; });
    Tally& t = by_kind[q.kind];
    ++t.asked;
    t.right += why.empty();
    t.wrong += !why.empty() && a.has_value();  // answered, and not right
    if (!why.empty())
      wrong += fmt::format("  [{}] {} ({}) → {}\n", q.kind, q.text, why, a ? a->headline + ": " + a->body : std::string("(nothing)"));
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
  std::size_t copies = 0;
  for (std::size_t copy = 0; copy * kMeetings.size() < 1000; ++copy, ++copies)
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
  state.counters["meetings"] = double(copies * kMeetings.size());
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
question, to-do owners on the corpus, and the person and topic pages made of real voices (printed
first), then the cost of one question (BM_EngineAnswer) beside the answerer it
replaced (BM_SentenceOverlap), over 10,000 units and over 1,000 meetings.

Run it pinned, interleaved, five repetitions:
  taskset -c 11 build/bench/engine_answers_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

int main(int argc, char** argv) {
  QUORVANE_BENCHMARK_START(argc, argv, kUsage);
  report_quality();
  report_todo_owners();
  report_real_voices();
  std::fflush(stdout);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
