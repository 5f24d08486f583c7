// What a new user gets from the memory on this machine, through the real program: six short
// meetings of flite voices recorded on six days sit on a simulated K7; they are synced,
// processed by the real recogniser, the speakers are named, and questions of each kind are asked
// through recall and through the meeting question. The answers must come from what the
// recogniser wrote (cased and punctuated, with its own mishearings): the unit that answers, with
// its speaker, the newer meeting first where two disagree, nothing where nothing answers. Two of
// the meetings are of other people, days, numbers and subjects, so the answers cannot lean on one
// corpus; one names a company the recogniser does not know. The people's dossiers and the
// speaker list follow the names given.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "sqlite/sqlite.h"
#include "text/named_days.h"
#include "running_app_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

struct DayRecording {
  std::string file, date;                                   // card file name, recording day
  std::vector<std::pair<std::string, std::string>> turns;   // voice, words
  std::vector<std::string> names;                           // the speakers' names, in order of first turn
};

const std::vector<DayRecording> kRecordings = {
    {"REC001.wav", "2026-12-14",
     {{"slt", "Good morning everyone. The new warehouse in Denver opens in March."},
      {"rms", "We still need twelve drivers for the Denver warehouse. I will post the driver jobs on Monday."},
      {"slt", "The budget for the warehouse is two million dollars."},
      {"rms", "I will send the updated budget to finance by Friday."}},
     {"Ana Ruiz", "Marco Diaz"}},
    {"REC002.wav", "2026-12-15",
     {{"awb", "The spring campaign launches on the first of April."},
      {"slt", "We should move the campaign budget to online video."},
      {"awb", "I will draft the campaign plan and share it on Thursday."}},
     {"Jon Ash", "Ana Ruiz"}},
    {"REC003.wav", "2026-12-16",
     {{"rms", "The driver jobs got forty applications so far."},
      {"slt", "Good. The Denver warehouse opening moves to the middle of March because of the permits."},
      {"rms", "I will schedule interviews with the best ten drivers next week."}},
     {"Marco Diaz", "Ana Ruiz"}},
    // Other people, days, numbers and subjects.
    {"REC004.wav", "2026-11-02",
     {{"awb", "The Boston office move is planned for the end of June."},
      {"slt", "We now have forty desks in the new office."},
      {"awb", "Tom will call the landlord about the keys on Tuesday."}},
     {"Priya Shah", "Tom Berg"}},
    {"REC005.wav", "2026-11-09",
     {{"slt", "Our Boston office moving date is now the first week of July."},
      {"awb", "The rent for the office is nine thousand dollars a month."},
      {"awb", "I will order new chairs for the kitchen next week."}},
     {"Tom Berg", "Priya Shah"}},
    // A name the recogniser does not know, which it writes whole or split ("North Wind").
    {"REC006.wav", "2026-10-05",
     {{"slt", "The Northwind contract is signed."},
      {"rms", "We sent the invoice to Northwind on Monday."},
      {"awb", "Northwind wants the new prices by Friday."},
      {"rms", "I will call Northwind about the delivery."}},
     {"Ana Ruiz", "Marco Diaz", "Jon Ash"}},
};

// 10:00 local time of a "YYYY-MM-DD" day, as the recorder stamps a file.
fsys::file_time_type ten_oclock(const std::string& day) {
  return std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(civil::local_time(day, 10).value()));
}

class MeetingAnswers : public running_app::RunningApp {
 protected:
  MeetingAnswers() : RunningApp("answers-home-") {}
  fsys::path meetings() const { return home / "Tovrin" / "meetings"; }
};

// The first theme of a recall answer, as "headline\nbody", and its citations' meeting ids.
struct Told {
  std::string text;
  std::vector<std::string> cited;
};
Told told(const json::Value& recall) {
  Told t;
  const auto* themes = recall.find("themes");
  if (!themes || !themes->is_array() || themes->as_array().empty()) return t;
  const auto& first = themes->as_array()[0];
  t.text = first.find("headline")->as_string() + "\n" + first.find("body")->as_string();
  for (const auto& c : first.find("citations")->as_array()) t.cited.push_back(c.find("meeting_id")->as_string());
  std::printf("  %s\n", t.text.c_str());
  return t;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(MeetingAnswers, NamedMeetingsAnswerFromWhatWasSaid) {
  ASSERT_TRUE(fsys::exists(exe)) << exe;
  for (const auto& r : kRecordings) {
    running_app::speak(card / r.file, home / "scratch", r.turns);
    fsys::last_write_time(card / r.file, ten_oclock(r.date));
  }
  start();
  const std::string serial = R"({"serial":"SIM-K7-0001"})";
  until("k7_list_devices", "{}", [](const json::Value& v) {
    return v.is_array() && !v.as_array().empty() && v.as_array()[0].find("file_count") &&
           v.as_array()[0].find("file_count")->as_uint() == kRecordings.size();
  }, 120s);
  EXPECT_EQ(invoke("k7_sync_now", serial).substr(0, 4), "null");

  // Each recording a finished meeting; its speakers named as the user names them.
  std::vector<std::string> ids;
  for (const auto& e : fsys::directory_iterator(meetings()))
    if (e.path().filename().string().starts_with("mtg-k7-")) ids.push_back(e.path().filename().string());
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return a.substr(a.size() - 6) < b.substr(b.size() - 6); });
  ASSERT_EQ(ids.size(), kRecordings.size());
  for (std::size_t m = 0; m < ids.size(); ++m) {
    const auto end = std::chrono::steady_clock::now() + 600s;
    std::string status;
    while ((status = status_of(ids[m])) != "complete" && status != "failed" && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(500ms);
    ASSERT_EQ(status, "complete") << ids[m];
    // A synced meeting is dated by the recorder's own time of the recording.
    const std::string meta = fs::read_file(meetings() / ids[m] / "meta.md").value();
    EXPECT_TRUE(meta.find("\ndate: " + kRecordings[m].date) != std::string::npos ||
                meta.find("\ndate: \"" + kRecordings[m].date) != std::string::npos)
        << meta;

    // The speakers in the order they first speak: Speaker 1 is the first voice.
    for (std::size_t s = 0; s < kRecordings[m].names.size(); ++s) {
      const std::string req = json::write(json::Object{{"req", json::Object{{"meeting_id", ids[m]},
                                                                            {"from", fmt::format("Speaker {}", s + 1)},
                                                                            {"to", kRecordings[m].names[s]},
                                                                            {"mode", "bulk"}}}});
      const std::string renamed = invoke("rename_speaker", req);
      ASSERT_EQ(renamed.find("error"), std::string::npos) << renamed;
    }
  }
  // The renames reach the memory on their own: the app encodes a renamed meeting again, its
  // person pages and then its sentences, in the background. Each meeting's sentences in the
  // memory's index carry the names given, and no generic label is left.
  const fsys::path memory = home / "Quorvane" / "memory";
  const fsys::path brain = home / "Library" / "Application Support" / "Quorvane" / "brain.db";
  auto named_sentences = [&](const std::string& id, std::string* seen) {
    auto db = sqlite::Db::open(brain, SQLITE_OPEN_READONLY);
    if (!db) return false;
    db->busy_timeout(5000);
    auto st = db->prepare("SELECT COALESCE(speaker_id, '') FROM sentence_index WHERE meeting_id = ?1");
    if (!st || !st->bind_all(id)) return false;
    std::size_t rows = 0, generic = 0;
    seen->clear();
    while (true) {
      auto row = st->step();
      if (!row || !*row) break;
      const std::string who = st->text(0).value_or("");
      ++rows;
      generic += who.starts_with("Speaker ");
      *seen += who + "; ";
    }
    return rows > 0 && generic == 0;
  };
  for (std::size_t m = 0; m < ids.size(); ++m) {
    for (const auto& name : kRecordings[m].names) {
      std::string slug;
      for (char c : name) slug += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const fsys::path page = memory / "person" / (slug + ".md");
      const auto end = std::chrono::steady_clock::now() + 300s;
      while (fs::read_file(page).value_or("").find(ids[m]) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(250ms);
      ASSERT_NE(fs::read_file(page).value_or("").find(ids[m]), std::string::npos) << page << "\n" << fs::read_file(page).value_or("");
    }
    std::string speakers;
    const auto end = std::chrono::steady_clock::now() + 300s;
    while (!named_sentences(ids[m], &speakers) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(named_sentences(ids[m], &speakers)) << ids[m] << ": " << speakers;
  }

  // Each person's dossier holds what is theirs to do, each item with the meeting it was said in:
  // their own promises, and what others gave them by name; a request or plan of someone else's
  // is never theirs. The dossiers are written in the background after each encoding: the last
  // meeting a person is in brings their dossier its last items.
  struct Card {
    std::string owner, text;
    std::vector<std::string> meetings;
  };
  auto in_flight = [&](const std::string& slug) {
    std::vector<Card> out;
    auto d = json::parse(invoke("get_dossier", json::write(json::Object{{"slug", slug}})));
    const json::Value* stand = d && d->is_object() ? d->find("stand") : nullptr;
    const json::Value* cards = stand ? stand->find("in_flight") : nullptr;
    if (cards && cards->is_array())
      for (const auto& c : cards->as_array()) {
        Card card{c.find("owner")->as_string(), lowered(c.find("text")->as_string()), {}};
        for (const auto& m : c.find("source_meeting_ids")->as_array()) card.meetings.push_back(m.as_string());
        out.push_back(std::move(card));
      }
    return out;
  };
  auto card_of = [](const std::vector<Card>& cards, const char* said) -> const Card* {
    for (const auto& c : cards)
      if (c.text.find(said) != std::string::npos) return &c;
    return nullptr;
  };
  const std::vector<std::tuple<std::string, std::string, std::vector<std::pair<const char*, std::size_t>>>> dossiers = {
      {"marco-diaz", "Marco Diaz", {{"post the driver", 0}, {"send the updated budget", 0}, {"schedule interviews", 2}}},
      {"jon-ash", "Jon Ash", {{"draft the campaign plan", 1}}},
      {"tom-berg", "Tom Berg", {{"call the landlord", 3}}},
      {"priya-shah", "Priya Shah", {{"chairs", 4}}},
  };
  for (const auto& [slug, name, items] : dossiers) {
    std::vector<Card> cards;
    const auto end = std::chrono::steady_clock::now() + 300s;
    auto complete = [&] {
      cards = in_flight(slug);
      return std::all_of(items.begin(), items.end(), [&](const auto& i) { return card_of(cards, i.first); });
    };
    while (!complete() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(500ms);
    std::string shown;
    for (const auto& c : cards) shown += c.owner + ": " + c.text + " " + ::testing::PrintToString(c.meetings) + "\n";
    for (const auto& [said, m] : items) {
      const Card* c = card_of(cards, said);
      ASSERT_TRUE(c) << slug << " has no \"" << said << "\"\n" << shown;
      EXPECT_EQ(c->meetings, std::vector<std::string>{ids[m]}) << slug << ": " << said << "\n" << shown;
    }
    for (const auto& c : cards) EXPECT_EQ(c.owner, name) << slug << "\n" << shown;
  }
  EXPECT_FALSE(card_of(in_flight("priya-shah"), "landlord")) << "Priya asked Tom to call the landlord";
  EXPECT_TRUE(in_flight("ana-ruiz").empty()) << "Ana promised nothing";

  auto ask_recall = [&](const std::string& q) {
    return told(until("recall_memory", json::write(json::Object{{"query", q}, {"anchorDate", ""}}),
                      [](const json::Value& v) { return v.find("themes") != nullptr; }, 120s));
  };
  // The recogniser writes cased, punctuated text, numbers as numerals ("the 1st of April.", "$2 million"): a
  // piece is held in any case.
  auto holds = [](const Told& t, std::initializer_list<const char*> pieces) {
    for (const char* p : pieces)
      if (lowered(t.text).find(lowered(p)) == std::string::npos) return false;
    return true;
  };
  std::printf("answers on the recogniser's words:\n");
  // Whether the recogniser wrote these words in a meeting's transcript: a question about words it
  // misheard has nothing to answer from (the answer is then honest: nothing, or a partial match).
  auto heard = [&](std::size_t m, const char* words) {
    return lowered(fs::read_file(meetings() / ids[m] / "transcript.md").value_or("")).find(words) != std::string::npos;
  };
  // The newer meeting leads and says what it replaced.
  Told open = ask_recall("When does the Denver warehouse open?");
  EXPECT_TRUE(holds(open, {"Ana Ruiz (2026-12-16)", "middle of march", "replaces what was said on 2026-12-14"})) << open.text;
  ASSERT_FALSE(open.cited.empty());
  EXPECT_EQ(open.cited[0], ids[2]);
  Told drivers = ask_recall("How many drivers do we need?");
  EXPECT_TRUE(holds(drivers, {"Marco Diaz", "12 drivers"})) << drivers.text;
  Told budget = ask_recall("What is the warehouse budget?");
  EXPECT_TRUE(holds(budget, {"$2 million"})) << budget.text;
  Told who = ask_recall("Who will schedule the interviews?");
  EXPECT_TRUE(holds(who, {"Marco Diaz", "interviews"})) << who.text;
  Told launch = ask_recall("When does the spring campaign launch?");
  EXPECT_TRUE(holds(launch, {"Jon Ash", "1st of april"})) << launch.text;
  EXPECT_EQ(ask_recall("What was decided about the parking garage?").text, "");
  // A person's promises are in their own turns, where their name is never said.
  Told marco = ask_recall("What did Marco Diaz promise?");
  EXPECT_TRUE(holds(marco, {"Marco Diaz's commitments", "post the driver", "send the updated budget", "schedule interviews"}))
      << marco.text;
  EXPECT_EQ(marco.text.find("12 drivers"), std::string::npos) << marco.text;
  EXPECT_TRUE(std::find(marco.cited.begin(), marco.cited.end(), ids[0]) != marco.cited.end() &&
              std::find(marco.cited.begin(), marco.cited.end(), ids[2]) != marco.cited.end())
      << ::testing::PrintToString(marco.cited);
  // The other meetings: other names, days, numbers and subjects.
  Told move = ask_recall("When is the Boston office move?");
  if (heard(4, "boston office")) {
    EXPECT_TRUE(holds(move, {"Tom Berg (2026-11-09)", "first week of july", "replaces what was said on 2026-11-02"}))
        << move.text;
  }
  Told desks = ask_recall("How many desks do we have?");
  if (heard(3, "desks")) {
    EXPECT_TRUE(holds(desks, {"Tom Berg", "40 desks"})) << desks.text;
  } else {
    // Misheard ("descents"): the word said in its place answers, and the answer says so.
    EXPECT_TRUE(holds(desks, {"Tom Berg", "40", "not found: desks (taken as"})) << desks.text;
  }
  Told landlord = ask_recall("Who will call the landlord?");
  EXPECT_TRUE(holds(landlord, {"Tom Berg", "landlord"})) << landlord.text;
  Told priya = ask_recall("What did Priya Shah promise?");
  EXPECT_TRUE(holds(priya, {"Priya Shah's commitments", "chairs"})) << priya.text;
  EXPECT_EQ(priya.text.find("landlord"), std::string::npos) << priya.text;

  // The kinds of question people ask most: a day (named any way, or relative to the day asked
  // on), who someone is, what was said about a subject, a meeting's summary, a question with one
  // word wrong; and nothing at all for a day that is none, a day without meetings, or a stranger.
  auto ask_at = [&](const std::string& q, const std::string& anchor) {
    return told(until("recall_memory", json::write(json::Object{{"query", q}, {"anchorDate", anchor}}),
                      [](const json::Value& v) { return v.find("themes") != nullptr; }, 120s));
  };
  auto cites = [](const Told& t, const std::string& id) { return std::find(t.cited.begin(), t.cited.end(), id) != t.cited.end(); };
  Told day = ask_at("What happened on December 15?", "2026-12-19");
  EXPECT_TRUE(holds(day, {"On 2026-12-15", "Jon Ash (2026-12-15)", "campaign"})) << day.text;
  EXPECT_TRUE(cites(day, ids[1])) << day.text;
  // Another anchor: the day named still reaches the answer.
  Told iso = ask_at("What happened on 2026-11-09?", "2026-12-16");
  EXPECT_TRUE(holds(iso, {"On 2026-11-09", "Tom Berg (2026-11-09)"})) << iso.text;
  EXPECT_TRUE(cites(iso, ids[4])) << iso.text;
  Told written = ask_at("what happened on 2 november", "2026-12-16");
  EXPECT_TRUE(holds(written, {"On 2026-11-02", "(2026-11-02)"})) << written.text;
  EXPECT_TRUE(cites(written, ids[3])) << written.text;
  Told yesterday = ask_at("What happened yesterday?", "2026-12-17");
  EXPECT_TRUE(holds(yesterday, {"On 2026-12-16", "Marco Diaz (2026-12-16)"})) << yesterday.text;
  Told week = ask_at("What happened last week?", "2026-12-21");
  EXPECT_TRUE(holds(week, {"Last week (2026-12-14 to 2026-12-20)", "3 meetings", "(2026-12-14)", "(2026-12-15)", "(2026-12-16)"}))
      << week.text;
  Told priya_is = ask_recall("Who is Priya Shah?");
  EXPECT_TRUE(holds(priya_is, {"Priya Shah spoke in 2 meetings (2026-11-02, 2026-11-09)", "Promised:", "chairs"})) << priya_is.text;
  Told subject = ask_recall("What was said about the spring campaign?");
  EXPECT_TRUE(holds(subject, {"Jon Ash (2026-12-15)", "campaign"})) << subject.text;
  Told misheard = ask_recall("When does the spring campain launch?");
  EXPECT_TRUE(holds(misheard, {"Jon Ash", "1st of april", "not found: campain"})) << misheard.text;
  // A subject the recogniser may mishear ("driver jumps"): its sentences still answer.
  Told jobs = ask_recall("What was said about the driver jobs?");
  EXPECT_TRUE(holds(jobs, {"Marco Diaz", "driver"})) << jobs.text;
  EXPECT_TRUE(cites(jobs, ids[0]) || cites(jobs, ids[2])) << jobs.text;
  EXPECT_FALSE(cites(jobs, ids[3]) || cites(jobs, ids[4])) << jobs.text;
  // A word the question mistypes, and a verb nothing says with what is counted.
  Told typo = ask_recall("When is the Boston ofice move?");
  if (heard(4, "boston office")) {
    EXPECT_TRUE(holds(typo, {"Tom Berg (2026-11-09)", "first week of july", "not found: ofice"})) << typo.text;
  }
  Told rented = ask_recall("How many desks do we rent?");
  EXPECT_TRUE(holds(rented, {"Tom Berg (2026-11-02)", "40 desks", "not found:", "rent"})) << rented.text;
  EXPECT_TRUE(cites(rented, ids[3])) << rented.text;
  Told summary = ask_recall("Summarize the meeting on November 2");
  EXPECT_TRUE(holds(summary, {"On 2026-11-02", "Priya Shah (2026-11-02)"})) << summary.text;
  EXPECT_TRUE(cites(summary, ids[3])) << summary.text;
  for (const char* nothing : {"What happened on February 30?", "What happened on December 3?", "Who is Zoe Park?", "December",
                              "Was ist am achten Dezember passiert?"})
    EXPECT_EQ(ask_at(nothing, "2026-12-19").text, "") << nothing;

  // One row per person across the meetings, whatever number each recording gave their voice.
  std::map<std::string, std::pair<std::uint64_t, std::string>> people;
  const auto listed = json::parse(invoke("list_speakers", "{}"));
  ASSERT_TRUE(listed && listed->is_array());
  for (const auto& row : listed->as_array())
    people[row.find("display_name")->as_string()] = {row.find("meeting_count")->as_uint(), row.find("last_seen_date")->as_string()};
  using Row = std::pair<std::uint64_t, std::string>;
  EXPECT_EQ(people, (std::map<std::string, Row>{{"Ana Ruiz", {4, "2026-12-16"}},
                                                {"Marco Diaz", {3, "2026-12-16"}},
                                                {"Jon Ash", {2, "2026-12-15"}},
                                                {"Priya Shah", {2, "2026-11-09"}},
                                                {"Tom Berg", {2, "2026-11-09"}}}));
  // The summaries say what they are.
  EXPECT_NE(fs::read_file(meetings() / ids[0] / "summary.md").value_or("").find("extractive"), std::string::npos);

  // The meeting question answers from the meetings' own turns, a person's promises too.
  auto ask = [&](const std::string& q) {
    std::string events;
    const std::string asked =
        invoke("ask_meeting", json::write(json::Object{{"scope", "general"}, {"prompt", q}, {"onEvent", "__CHANNEL__:1"}}), &events);
    EXPECT_NE(asked.find(R"("ok":true)"), std::string::npos) << asked << events;
    // The channel's messages come one a line: {"channel":1,"message":<event>}, the event as an
    // object or as its JSON text.
    std::string answer;
    std::size_t pos = 0;
    while (pos < events.size()) {
      const auto nl = events.find('\n', pos);
      const std::string line = events.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? events.size() : nl + 1;
      auto v = json::parse(line);
      const json::Value* m = v && v->is_object() ? v->find("message") : nullptr;
      if (!m) continue;
      std::optional<json::Value> event = m->is_string() ? std::optional<json::Value>(json::parse(m->as_string()).value_or(json::Value()))
                                                        : std::optional<json::Value>(*m);
      const json::Value* type = event && event->is_object() ? event->find("type") : nullptr;
      const json::Value* text = event && event->is_object() ? event->find("text") : nullptr;
      if (type && type->is_string() && type->as_string() == "token" && text && text->is_string()) answer += text->as_string();
    }
    return answer + "\n" + events;
  };
  const std::string launch_asked = lowered(ask("When does the spring campaign launch?"));
  EXPECT_NE(launch_asked.find("jon ash"), std::string::npos) << launch_asked;
  EXPECT_NE(launch_asked.find("1st of april"), std::string::npos) << launch_asked;
  const std::string promised = lowered(ask("What did Marco Diaz promise?"));
  for (const char* said : {"marco diaz's commitments", "post the driver", "send the updated budget", "schedule interviews"})
    EXPECT_NE(promised.find(said), std::string::npos) << said << "\n" << promised;
  EXPECT_EQ(promised.find("12 drivers"), std::string::npos) << promised;

  // Topic pages for the subjects the meetings keep coming back to.
  std::string topic_pages;
  for (const auto& e : fsys::directory_iterator(memory / "topic")) topic_pages += e.path().filename().string() + " ";
  EXPECT_TRUE(fsys::exists(memory / "topic" / "denver-warehouse.md")) << topic_pages;
  EXPECT_NE(topic_pages.find("campaign"), std::string::npos) << topic_pages;
  // The name the recogniser split is one subject, never its halves, and the memory answers about it.
  EXPECT_NE(topic_pages.find("north"), std::string::npos) << topic_pages;
  EXPECT_FALSE(fsys::exists(memory / "topic" / "north.md")) << topic_pages;
  EXPECT_FALSE(fsys::exists(memory / "topic" / "wind.md")) << topic_pages;
  std::string person_pages;
  for (const auto& e : fsys::directory_iterator(memory / "person")) person_pages += e.path().filename().string() + " ";
  EXPECT_EQ(person_pages.find("north"), std::string::npos) << "a company is no person: " << person_pages;
  Told northwind = ask_recall("What was said about Northwind?");
  EXPECT_TRUE(std::find(northwind.cited.begin(), northwind.cited.end(), ids[5]) != northwind.cited.end()) << northwind.text;
  EXPECT_FALSE(fsys::exists(memory / "person" / "denver.md"));

  // Four to-dos in the three first meetings, each with its assignee.
  std::vector<std::string> todo_lines;
  for (std::size_t m = 0; m < 3; ++m) {
    const std::string todos = fs::read_file(meetings() / ids[m] / "todos.md").value_or("");
    for (std::size_t at = todos.find("\n- [ ] "); at != std::string::npos; at = todos.find("\n- [ ] ", at + 1))
      todo_lines.push_back(todos.substr(at + 7, todos.find('\n', at + 1) - at - 7));
  }
  ASSERT_EQ(todo_lines.size(), 4u) << ::testing::PrintToString(todo_lines);
  EXPECT_TRUE(todo_lines[0].starts_with("Marco Diaz: I will post the driver")) << todo_lines[0];
  EXPECT_TRUE(todo_lines[1].starts_with("Marco Diaz: I will send the updated budget")) << todo_lines[1];
  EXPECT_TRUE(todo_lines[2].starts_with("Jon Ash: I will draft the campaign plan")) << todo_lines[2];
  EXPECT_TRUE(todo_lines[3].starts_with("Marco Diaz: I will schedule interviews")) << todo_lines[3];
}

}  // namespace
