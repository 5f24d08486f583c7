#include "answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "standin_llm.h"
#include "text/ascii.h"

namespace {

using standin_llm::Unit;

std::vector<Unit> all_units(const std::vector<std::tuple<const char*, const char*, const char*>>& meetings) {
  std::vector<Unit> out;
  for (const auto& [id, date, transcript] : meetings) {
    auto u = standin_llm::transcript_units(transcript, id, date);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// Three meetings as the recogniser wrote them from flite voices (its own mishearings kept:
// "happens" for "opens", "jumps" for "jobs", "some speed" for "thursday"), speakers named.
const auto kDev = all_units({
    {"m14", "2026-12-14",
     "# Transcript\n\n"
     "[00:00:00] **Ana Ruiz**: good morning everyone the new warehouse in denver happens in march <!--sid:spk_0-->\n"
     "[00:00:04] **Marco Diaz**: we still need twelve drivers for the denver warehouse i will post the driver jumps on monday\n"
     "[00:00:11] **Ana Ruiz**: the budget for the warehouses two million dollars\n"
     "[00:00:14] **Marco Diaz**: i will send the updated budget to finance by friday\n"},
    {"m15", "2026-12-15",
     "[00:00:00] **Jon Ash**: the spring campaign launches on the first of april\n"
     "[00:00:03] **Ana Ruiz**: we should give the campaign budget to on line video\n"
     "[00:00:07] **Jon Ash**: i will draft the campaign plan and showed it on some speed\n"},
    {"m16", "2026-12-16",
     "[00:00:00] **Marco Diaz**: the driver jobs got forty applications so far\n"
     "[00:00:04] **Ana Ruiz**: get the denver warehouse opening moves to the middle of march because of the permits\n"
     "[00:00:09] **Marco Diaz**: i will schedule interviews with the best ten drivers next week\n"},
});

// Other meetings of the same kinds: other people, days, numbers and subjects.
const auto kOther = all_units({
    {"lis1", "2027-03-03",
     "[00:00:02] **Priya Shah**: the lisbon office move is planned for the end of june\n"
     "[00:00:07] **Tom Berg**: we have eighteen desks for the new office\n"
     "[00:00:12] **Priya Shah**: tom will book the movers for the lisbon office\n"
     "[00:00:16] **Tom Berg**: i'll ask facilities for the floor plan by wednesday\n"
     "[00:00:21] **Priya Shah**: the rent for the office is nine thousand euros a month\n"},
    {"lis2", "2027-03-05",
     "[00:00:01] **Tom Berg**: the lisbon office move is now the first week of july because the lease started late\n"
     "[00:00:08] **Priya Shah**: the hiring plan adds three engineers in may\n"
     "[00:00:13] **Priya Shah**: i am going to write the job posts tomorrow\n"},
});

struct Expect {
  const char* question;
  const char* lead;      // a piece of the leading unit; nullptr: no answer
  const char* speaker;   // its speaker
  const char* replaced;  // a piece of the replaced unit, or nullptr
  const char* headline;  // the headline, or nullptr when not checked
};

void check(const std::vector<Unit>& units, const Expect& e) {
  SCOPED_TRACE(e.question);
  auto a = standin_llm::answer_from(e.question, units);
  if (!e.lead) {
    EXPECT_FALSE(a) << a->body;
    return;
  }
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->cited.empty());
  EXPECT_NE(a->cited[0].text.find(e.lead), std::string::npos) << a->body;
  EXPECT_EQ(a->cited[0].speaker, e.speaker) << a->body;
  EXPECT_EQ(a->body.find(standin_llm::quoted(a->cited[0])), 0u) << a->body;  // the lead quoted first, with its speaker
  EXPECT_LE(a->cited.size(), 3u);
  if (e.replaced) {
    ASSERT_TRUE(a->replaced) << a->body;
    EXPECT_NE(a->replaced->text.find(e.replaced), std::string::npos) << a->body;
    EXPECT_NE(a->body.find("replaces what was said on " + a->replaced->date), std::string::npos) << a->body;
  } else {
    EXPECT_FALSE(a->replaced) << a->body;
  }
  if (e.headline) {
    EXPECT_EQ(a->headline, e.headline);
  }
  // Every quote is a unit as given, and every cited unit is quoted.
  for (const auto& c : a->cited) {
    EXPECT_NE(a->body.find("\"" + c.text + "\""), std::string::npos) << a->body;
    bool given = false;
    for (const auto& u : units) given |= u.text == c.text && u.meeting == c.meeting && u.start == c.start;
    EXPECT_TRUE(given) << c.text;
  }
}

TEST(EngineAnswers, QuestionsOfEachKindOnTheRecognisersWords) {
  const Expect dev[] = {
      {"When does the Denver warehouse open?", "middle of march", "Ana Ruiz", "denver happens in march",
       "Denver warehouse opening"},
      {"How many drivers do we need?", "twelve drivers", "Marco Diaz", nullptr, nullptr},
      {"What is the warehouse budget?", "two million dollars", "Ana Ruiz", nullptr, "Warehouse budget"},
      {"Who will schedule the interviews?", "schedule interviews", "Marco Diaz", nullptr, nullptr},
      {"When does the spring campaign launch?", "first of april", "Jon Ash", nullptr, "Spring campaign launch"},
      {"What was decided about the parking garage?", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& e : dev) check(kDev, e);
  const Expect other[] = {
      {"When is the Lisbon office move?", "first week of july", "Tom Berg", "end of june", "Lisbon office move"},
      {"How many desks are there?", "eighteen desks", "Tom Berg", nullptr, nullptr},
      {"How much is the office rent?", "nine thousand euros", "Priya Shah", nullptr, nullptr},
      {"Who will book the movers?", "book the movers", "Priya Shah", nullptr, nullptr},
      {"when do the engineers start", "three engineers in may", "Priya Shah", nullptr, nullptr},
      {"What did the board say about the parking garage?", nullptr, nullptr, nullptr, nullptr},
      {"When is the Lisbon office party?", nullptr, nullptr, nullptr, nullptr},  // the move is no party
      // No interviews were spoken of: the move's "end of june" is no end of theirs.
      {"When do the interviews end?", nullptr, nullptr, nullptr, nullptr},
      // Tom Berg is known; a Tom of another surname is not him, nor is what was asked of Tom his.
      {"Who is Tom Park?", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& e : other) check(kOther, e);
}

TEST(EngineAnswers, WhatSomeonePromisedIsTheirCommitments) {
  auto a = standin_llm::answer_from("What did Marco Diaz promise?", kDev);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headline, "Marco Diaz's commitments");
  ASSERT_EQ(a->cited.size(), 3u) << a->body;
  for (const auto& c : a->cited) EXPECT_EQ(c.speaker, "Marco Diaz");
  for (const char* said : {"post the driver jumps", "send the updated budget", "schedule interviews"})
    EXPECT_NE(a->body.find(said), std::string::npos) << said << "\n" << a->body;
  EXPECT_EQ(a->body.find("twelve drivers"), std::string::npos) << a->body;  // a need is no promise

  // By first name, in lower case, and what others give them to do by name.
  auto tom = standin_llm::answer_from("what did tom promise", kOther);
  ASSERT_TRUE(tom);
  EXPECT_EQ(tom->headline, "Tom Berg's commitments");
  EXPECT_NE(tom->body.find("floor plan"), std::string::npos) << tom->body;
  EXPECT_NE(tom->body.find("tom will book the movers"), std::string::npos) << tom->body;
  EXPECT_FALSE(standin_llm::answer_from("What did Zoe Park promise?", kOther));
  // A Tom of another surname is not Tom Berg: neither his promises nor what was asked of him answer.
  EXPECT_FALSE(standin_llm::answer_from("What did Tom Park promise?", kOther));
  auto both = kDev;
  both.insert(both.end(), kOther.begin(), kOther.end());
  for (auto& u : both)  // cased as a neural recogniser writes it
    if (u.text.starts_with("tom will")) u.text[0] = 'T';
  for (const char* q : {"Who is Tom Park?", "What did Tom Park say?"})
    if (auto a = standin_llm::answer_from(q, both)) ADD_FAILURE() << q << "\n" << a->body;
  auto berg = standin_llm::answer_from("Who is Tom Berg?", both);
  ASSERT_TRUE(berg);
  EXPECT_NE(berg->body.find("Tom Berg spoke in"), std::string::npos) << berg->body;
}

TEST(EngineAnswers, TodosKeepAssigneeAndTimePhrase) {
  struct Case {
    const char* line;
    const char* assignee;  // nullptr: no to-do
    const char* due;
  };
  const Case cases[] = {
      {"[00:00:01] **Ana Ruiz**: i will draft the campaign plan and share it on thursday", "Ana Ruiz", "on thursday"},
      {"[00:00:01] **Ana Ruiz**: i'll send the budget to finance by friday", "Ana Ruiz", "by friday"},
      {"[00:00:01] **Ana Ruiz**: i'm going to call the printer next week", "Ana Ruiz", "next week"},
      {"[00:00:01] **Ana Ruiz**: let me check the numbers", "Ana Ruiz", ""},
      {"[00:00:01] **Ana Ruiz**: i can finish the slides by the end of march", "Ana Ruiz", "by the end of march"},
      {"[00:00:01] **Ana Ruiz**: i will order the laptops by the end of the month", "Ana Ruiz", "by the end of the month"},
      {"[00:00:01] **Ana Ruiz**: marco will book the venue tomorrow", "Marco Diaz", "tomorrow"},
      {"[00:00:01] **Ana Ruiz**: marco can you send the contract", "Marco Diaz", ""},
      {"[00:00:01] **Ana Ruiz**: john will print the posters next tuesday", "Jon Ash", "next tuesday"},  // as it sounds
      {"[00:00:01] **Ana Ruiz**: can you review the draft before monday", "", "before monday"},
      {"[00:00:01] **Ana Ruiz**: we will launch on the first of april", "Ana Ruiz", "on the first of april"},
      {"[00:00:01] **Ana Ruiz**: i will be out next week", nullptr, ""},
      {"[00:00:01] **Ana Ruiz**: I will be preparing the room for the offsite next week.", "Ana Ruiz", "next week"},
      {"[00:00:01] **Ana Ruiz**: I will be preparing for the offsite next week.", "Ana Ruiz", "next week"},
      {"[00:00:01] **Ana Ruiz**: I will be staying with the kids on Monday.", nullptr, ""},
      {"[00:00:01] **Ana Ruiz**: i will be travelling next week", nullptr, ""},
      // a holiday at the end names the day, whatever the recogniser made of the word before it
      {"[00:00:01] **Ana Ruiz**: I will order the laptops the four Christmas.", "Ana Ruiz", "Christmas"},
      {"[00:00:01] **Ana Ruiz**: I will bring the Christmas tree.", "Ana Ruiz", ""},
      {"[00:00:01] **Ana Ruiz**: I will be on holiday in January.", nullptr, ""},
      {"[00:00:01] **Ana Ruiz**: it will be sunny tomorrow", nullptr, ""},
      {"[00:00:01] **Ana Ruiz**: we still need twelve drivers", nullptr, ""},
      {"[00:00:01] **Ana Ruiz**: i can see the problem", nullptr, ""},
      {"[00:00:01] **Ana Ruiz**: the will was read in may", nullptr, ""},  // a name that is a word
      // what the meeting does now is no to-do; a day makes "let's" one
      {"[00:00:01] **Ana Ruiz**: Good morning everyone, let us go over the budget for the next quarter.", nullptr, ""},
      {"[00:00:01] **Ana Ruiz**: Let's meet again on Tuesday.", "Ana Ruiz", "on Tuesday"},
      // a day of the month as an ordinal
      {"[00:00:01] **Ana Ruiz**: Preya will order the new chairs on the 22nd.", "Preya", "on the 22nd"},
      {"[00:00:01] **Ana Ruiz**: I will send the report by the twentieth.", "Ana Ruiz", "by the twentieth"},
      {"[00:00:01] **Ana Ruiz**: I will read the book from the start.", "Ana Ruiz", ""},
  };
  const std::vector<std::string> names = {"Ana Ruiz", "Marco Diaz", "Jon Ash", "Will Park", "May Lin"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto ts = standin_llm::commitments(standin_llm::transcript_units(c.line), names);
    if (!c.assignee) {
      EXPECT_TRUE(ts.empty()) << ts[0].text;
      continue;
    }
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].assignee, c.assignee);
    EXPECT_EQ(ts[0].due, c.due);
  }
}

// The to-do is the one asked's: the addressee of a request, the speaker of a promise; a request
// answered by a promise of the same task is one to-do, with the time either names.
TEST(EngineAnswers, TodosAreForThePersonAskedOncePerTask) {
  const std::vector<std::string> names = {"Priya Shah", "Marco Diaz", "Tom Becker"};
  auto todos_of = [&](const char* transcript) {
    std::vector<std::string> out;
    for (const auto& t : standin_llm::commitments(standin_llm::transcript_units(transcript), names))
      out.push_back(t.assignee + " | " + t.due + (t.request ? " | asked" : "") + " | " + t.text);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(todos_of("[00:00:01] **Priya Shah**: Can you send the hiring plan to the team by Friday?\n"
                     "[00:00:06] **Marco Diaz**: Yes, I will send the hiring plan by Friday.\n"),
            (V{"Marco Diaz | by Friday | Yes, I will send the hiring plan by Friday"}));
  EXPECT_EQ(todos_of("[00:00:01] **Speaker 1**: Priya, please send the signed contract to legal before Christmas.\n"),
            (V{"Priya Shah | before Christmas | asked | Priya, please send the signed contract to legal before Christmas"}));
  EXPECT_EQ(todos_of("[00:00:01] **Tom Becker**: Lena, can you book the room?\n"),
            (V{"Lena |  | asked | Lena, can you book the room?"}));
  // A name heard once that sounds like someone the meeting knows is that person ("Preya" for
  // Priya, "Marko" for Marco); one like nobody known, or said again, is someone of its own.
  struct Heard {
    const char* transcript;
    V want;
  };
  const Heard heard[] = {
      {"[00:00:14] **Tom Becker**: Preya will order the new chairs on the 22nd.\n",
       {"Priya Shah | on the 22nd | Preya will order the new chairs on the 22nd"}},
      {"[00:00:14] **Tom Becker**: Preya, please order the new chairs.\n",
       {"Priya Shah |  | asked | Preya, please order the new chairs"}},
      {"[00:00:14] **Priya Shah**: Marko will send the budget by Friday.\n",
       {"Marco Diaz | by Friday | Marko will send the budget by Friday"}},
      {"[00:00:14] **Tom Becker**: Paula will order the new chairs.\n", {"Paula |  | Paula will order the new chairs"}},
      {"[00:00:14] **Tom Becker**: Preya will order the new chairs. Preya will call the shop.\n",
       {"Preya |  | Preya will order the new chairs", "Preya |  | Preya will call the shop"}},
  };
  for (const auto& h : heard) EXPECT_EQ(todos_of(h.transcript), h.want) << h.transcript;
  // An everyday word where the name was ("Free" for "Priya"): nobody's, never the word's.
  EXPECT_EQ(todos_of("[00:00:01] **Speaker 4**: Free, please check the new laptops next week.\n"),
            (V{" | next week | asked | Free, please check the new laptops next week"}));
  // Not the same task, or the same person asking twice: two to-dos.
  EXPECT_EQ(todos_of("[00:00:01] **Priya Shah**: Marco, can you send the hiring plan?\n"
                     "[00:00:06] **Tom Becker**: I will book the flights on Monday.\n")
                .size(),
            2u);
  // A request to a name nobody here has (the recogniser's "Elnar" for "Marco") answered by a
  // promise of the task is one to-do, the promiser's; one to someone known stays theirs until
  // they promise it.
  EXPECT_EQ(todos_of("[00:00:01] **Priya Shah**: Elnar, can you send the hiring plan to the team by Friday?\n"
                     "[00:00:06] **Marco Diaz**: Yes, I will send the hiring plan by Friday.\n"),
            (V{"Marco Diaz | by Friday | Yes, I will send the hiring plan by Friday"}));
  EXPECT_EQ(todos_of("[00:00:01] **Priya Shah**: Tom, can you send the hiring plan to the team by Friday?\n"
                     "[00:00:06] **Marco Diaz**: Yes, I will send the hiring plan by Friday.\n")
                .size(),
            2u);
  // Nobody named and nobody answering: the request is nobody's yet, never the asker's.
  auto lone = standin_llm::commitments(
      standin_llm::transcript_units("[00:00:01] **Priya Shah**: can you review the draft before monday\n"), names);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].assignee, "");
  EXPECT_TRUE(lone[0].request);
}

// Someone only talked about (the debate's Ted Cruz, no speaker of it): the answer says so and
// quotes what was said of him, his surname alone too; a name nobody said answers nothing, and a
// speaker's own words answer for the speaker.
TEST(EngineAnswers, WhatSomeoneNoSpeakerSaidIsWhatWasSaidOfThem) {
  const auto units = standin_llm::transcript_units(
      "[00:00:51] **Speaker 1**: Palin supports a boost to Trump's conservative credentials and a potential momentum "
      "killer for Ted Cruz.\n"
      "[00:01:42] **Speaker 2**: Terry Branstad came out yesterday and he said you can't have Cruz.\n"
      "[00:02:00] **Speaker 4**: The ethanol mandate is a larger part of the marketplace.\n",
      "debate", "2026-12-28");
  auto a = standin_llm::answer_from("What did Ted Cruz say?", units, "2026-12-28");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->body.starts_with("Ted Cruz speaks in none of these meetings; what others said of Ted Cruz:")) << a->body;
  std::vector<std::string> cited;
  for (const auto& c : a->cited) cited.push_back(c.speaker);
  EXPECT_EQ(cited, (std::vector<std::string>{"Speaker 1", "Speaker 2"})) << a->body;
  for (const auto& c : a->cited) EXPECT_NE(a->body.find(c.text), std::string::npos) << c.text;
  EXPECT_FALSE(standin_llm::answer_from("What did Nancy Drew say?", units, "2026-12-28"));
  const auto spoken = standin_llm::transcript_units(
      "[00:00:01] **Ted Cruz**: We will win Iowa.\n[00:00:05] **Speaker 1**: Ted Cruz spoke first.\n", "d2", "2026-12-28");
  a = standin_llm::answer_from("What did Ted Cruz say?", spoken, "2026-12-28");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->cited.size(), 1u) << a->body;
  EXPECT_EQ(a->cited[0].speaker, "Ted Cruz");
}

// A sentence that only says what the talk turns to ("let us go over the warehouse budget …")
// tells nothing of it: the amount answers what the budget is, the promise when it is due.
TEST(EngineAnswers, WhatOnlyAnnouncesASubjectAnswersNothingOfIt) {
  const auto units = standin_llm::transcript_units(
      "[00:00:00] **Priya Shah**: Good morning everyone, let us go over the warehouse budget for the next quarter.\n"
      "[00:00:05] **Marco Diaz**: The Denver warehouse budget is $400,000.\n"
      "[00:00:10] **Priya Shah**: Marco, can you send the budget by Friday?\n"
      "[00:00:13] **Marco Diaz**: Yes, I will send the budget by Friday.\n",
      "rec001", "2026-12-07");
  struct Case {
    const char* question;
    const char* lead;
  };
  for (const Case& c : {Case{"What is the warehouse budget?", "The Denver warehouse budget is $400,000."},
                        Case{"When is the budget due?", "by Friday"}}) {
    auto a = standin_llm::answer_from(c.question, units, "2026-12-08");
    ASSERT_TRUE(a) << c.question;
    ASSERT_FALSE(a->cited.empty()) << c.question;
    EXPECT_NE(a->cited[0].text.find(c.lead), std::string::npos) << c.question << ": " << a->body;
    for (const auto& u : a->cited) EXPECT_EQ(u.text.find("let us go over"), std::string::npos) << c.question << ": " << a->body;
  }
  // Said alone, the announcement is what there is.
  const auto alone = standin_llm::transcript_units(
      "[00:00:00] **Priya Shah**: Good morning everyone, let us go over the warehouse budget.\n", "rec9", "2026-12-07");
  EXPECT_TRUE(standin_llm::answer_from("What about the warehouse budget?", alone, "2026-12-08"));
}

// Deadlines, what someone took on, and other verbs of saying, asked of the words people said.
TEST(EngineAnswers, DueResponsibleForAndReadAreAnsweredFromWhatWasSaid) {
  const auto units = standin_llm::transcript_units(
      "[00:00:01] **Priya Shah**: Can you send the hiring plan to the team by Friday?\n"
      "[00:00:06] **Tom Becker**: Yes, I will send the hiring plan by Friday.\n"
      "[00:00:12] **Elinor Reed**: The book club read chapter three of the novel this week.\n"
      "[00:00:20] **Tom Becker**: I will book the room for the offsite on Monday.\n"
      "[00:00:26] **Elinor Reed**: The novel is set in the country.\n"
      "[00:00:30] **Priya Shah**: Tom, please order the new laptops before Christmas.\n",
      "h1", "2026-12-14");
  auto due = standin_llm::answer_from("When is the hiring plan due?", units, "2026-12-19");
  ASSERT_TRUE(due);
  ASSERT_FALSE(due->cited.empty());
  EXPECT_NE(due->cited[0].text.find("by Friday"), std::string::npos) << due->body;
  EXPECT_EQ(due->body.find("not found"), std::string::npos) << due->body;

  auto owns = standin_llm::answer_from("What is Tom Becker responsible for?", units, "2026-12-19");
  ASSERT_TRUE(owns);
  std::vector<std::string> cited;
  for (const auto& c : owns->cited) cited.push_back(c.speaker + ": " + c.text);
  EXPECT_NE(std::find(cited.begin(), cited.end(), "Tom Becker: I will book the room for the offsite on Monday."), cited.end())
      << owns->body;
  // What Tom was asked to do is his to do too.
  EXPECT_NE(std::find(cited.begin(), cited.end(), "Priya Shah: Tom, please order the new laptops before Christmas."), cited.end())
      << owns->body;
  // Asked first and promised after: the promise, their own words, leads.
  const auto asked_first = standin_llm::transcript_units(
      "[00:00:00] **Nina Patel**: Elnar, can you send the hiring plan to the team by Friday?\n"
      "[00:00:04] **Omar Haddad**: Yes, I will send the hiring plan by Friday.\n",
      "h7", "2026-12-07");
  auto omar = standin_llm::answer_from("What is Omar Haddad responsible for?", asked_first, "2026-12-08");
  ASSERT_TRUE(omar);
  ASSERT_FALSE(omar->cited.empty());
  EXPECT_EQ(omar->cited[0].speaker, "Omar Haddad") << omar->body;
  auto promised = standin_llm::answer_from("What did Tom Becker promise?", units, "2026-12-19");
  ASSERT_TRUE(promised);
  for (const auto& c : promised->cited) EXPECT_EQ(c.speaker, "Tom Becker") << c.text;  // a request is no promise
  for (const auto& c : owns->cited) EXPECT_TRUE(c.speaker == "Tom Becker" || c.text.starts_with("Tom,")) << c.text;

  auto read = standin_llm::answer_from("What did Elinor Reed read?", units, "2026-12-19");
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->cited.empty());
  for (const auto& c : read->cited) EXPECT_EQ(c.speaker, "Elinor Reed") << c.text;
}

TEST(EngineAnswers, UnitsSplitAtSentenceEndsOrClauses) {
  using V = std::vector<std::string>;
  EXPECT_EQ(standin_llm::split_speech("we still need twelve drivers for the warehouse i will post the jobs on monday"),
            (V{"we still need twelve drivers for the warehouse", "i will post the jobs on monday"}));
  EXPECT_EQ(standin_llm::split_speech("Good. The opening moves to March. I agree!"),
            (V{"Good.", "The opening moves to March.", "I agree!"}));
  EXPECT_EQ(standin_llm::split_speech("yes i will"), (V{"yes i will"}));  // no piece under three words
  // Titles, "e.g.", decimals and times end no sentence.
  EXPECT_EQ(standin_llm::split_speech("And Mr. Dashwood had leisure. We pay 3.5 percent, e.g. on loans. Call at 10.30 a.m. today."),
            (V{"And Mr. Dashwood had leisure.", "We pay 3.5 percent, e.g. on loans.", "Call at 10.30 a.m. today."}));
  auto units = standin_llm::transcript_units("[00:00:04] **Bo**: one two three\n[00:00:09] **Al**: four five six\n", "m", "d");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].start, 4);
  EXPECT_EQ(units[0].end, 9);  // where the next turn starts
  EXPECT_EQ(units[1].speaker, "Al");
}

TEST(EngineAnswers, UnitLinesCarryEveryField) {
  const Unit full{"we will ship on monday", "Ana Ruiz", "m-1", "2026-12-14", 4.5, 9.0};
  const Unit bare{"no speaker or time here", "", "", "", std::nullopt, std::nullopt};
  auto back = standin_llm::units_from_lines(standin_llm::unit_line(full) + "\n" + standin_llm::unit_line(bare) + "\n");
  ASSERT_EQ(back.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const Unit& want = i == 0 ? full : bare;
    EXPECT_EQ(back[i].text, want.text);
    EXPECT_EQ(back[i].speaker, want.speaker);
    EXPECT_EQ(back[i].meeting, want.meeting);
    EXPECT_EQ(back[i].date, want.date);
    EXPECT_EQ(back[i].start, want.start);
    EXPECT_EQ(back[i].end, want.end);
  }
}

TEST(EngineAnswers, BadInputNeverCrashesNorQuotesWhatWasNotGiven) {
  EXPECT_FALSE(standin_llm::answer_from("When does the warehouse open?", {}));
  const std::vector<Unit> one = {{"the warehouse opens in march", "", "", "", std::nullopt, std::nullopt}};
  auto a = standin_llm::answer_from("When does the warehouse open?", one);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "Someone: \"the warehouse opens in march\"");
  for (const char* q : {"warehouse", "the and of what", "¿Cuándo abre el almacén?", "", "?!", "who", "what did promise"}) {
    if (auto x = standin_llm::answer_from(q, kDev)) {
      for (const auto& c : x->cited) EXPECT_NE(c.text, "") << q;
    }
  }
  EXPECT_FALSE(standin_llm::answer_from("the and of what", kDev));
  std::string long_question;
  for (int i = 0; i < 2000; ++i) long_question += "budget warehouse ";
  auto big = standin_llm::answer_from(long_question, kDev);
  ASSERT_TRUE(big);
  EXPECT_LE(big->cited.size(), 3u);
  // A turn that never ends is cut into units a reply can quote.
  std::string endless = "[00:00:01] **Ana Ruiz**:";
  for (int i = 0; i < 2000; ++i) endless += " word" + std::to_string(i);
  for (const auto& u : standin_llm::transcript_units(endless)) EXPECT_LE(std::count(u.text.begin(), u.text.end(), ' '), 60);
  // What one person said about something: only their units.
  auto ana = standin_llm::answer_from("What did Ana Ruiz say about the budget?", kDev);
  ASSERT_TRUE(ana);
  for (const auto& c : ana->cited) EXPECT_EQ(c.speaker, "Ana Ruiz") << ana->body;
  // Markup and comments are no words; turns with no speaker or time still answer.
  auto marked = standin_llm::transcript_units("# Transcript\n<b>the budget is</b> <!-- x --> two million\nno stamp here\n");
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[0].text, "the budget is two million");
  // Ten thousand units answer in bounded time (the bench reports the time).
  std::vector<Unit> many;
  for (int i = 0; i < 10000; ++i)
    many.push_back({"unit " + std::to_string(i) + " talks about the warehouse budget and drivers", "Ana", "m" + std::to_string(i % 50),
                    "2026-12-" + std::to_string(10 + i % 9), double(i), double(i + 1)});
  auto far = standin_llm::answer_from("What is the warehouse budget?", many);
  ASSERT_TRUE(far);
  EXPECT_LE(far->cited.size(), 3u);
}

}  // namespace

namespace {

// Three meetings of December, once as today's recogniser writes them and once cased and
// punctuated as a neural one does: every kind of question must read both.
const char* const kDecember[][3] = {
    {"d01", "2026-12-01",
     "[00:00:00] **Priya Shah**: the northwind contract renewal is due at the end of january\n"
     "[00:00:05] **Tom Becker**: i will call north wind about the new prices on monday\n"
     "[00:00:10] **Priya Shah**: marco can you send the contract draft to legal\n"},
    {"d05", "2026-12-05",
     "[00:00:00] **Marco Diaz**: the ferry timetable changes on the first of may\n"
     "[00:00:06] **Priya Shah**: we need two more drivers for the harbour route\n"
     "[00:00:11] **Marco Diaz**: i will update the timetable posters next week\n"},
    {"d08", "2026-12-08",
     "[00:00:00] **Tom Becker**: the harbour route has forty passengers a day now\n"
     "[00:00:05] **Marco Diaz**: the new ticket machines arrive in february\n"
     "[00:00:09] **Tom Becker**: i will order the spare parts for the ticket machines by friday\n"},
};

std::vector<Unit> december(bool cased) {
  std::vector<Unit> out;
  for (const auto& m : kDecember) {
    std::string t = m[2];
    if (cased) {
      // "Tom Becker**: I will call Northwind about the new prices on Monday."
      std::string c;
      bool start = false;
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (t.compare(i, 4, "**: ") == 0) {
          c += "**: ";
          i += 3;
          start = true;
          continue;
        }
        if (t[i] == '\n') c += ".";
        c += start && std::isalpha(static_cast<unsigned char>(t[i])) ? static_cast<char>(std::toupper(t[i])) : t[i];
        if (start && std::isalpha(static_cast<unsigned char>(t[i]))) start = false;
      }
      for (auto [from, to] : {std::pair{" i ", " I "}, {"monday", "Monday"}, {"north wind", "Northwind"}, {"may", "May"}})
        for (auto at = c.find(from); at != std::string::npos; at = c.find(from, at + 1)) c.replace(at, std::strlen(from), to);
      t = c;
    }
    auto u = standin_llm::transcript_units(t, m[0], m[1]);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

TEST(EngineAnswers, DaysPeopleTopicsAndSummariesInBothForms) {
  struct Case {
    const char* question;
    const char* anchor;
    std::vector<const char*> holds;  // pieces of headline and body; empty: no answer
    std::vector<const char*> cites;  // meetings cited
  };
  const std::vector<Case> cases = {
      {"What happened on December 8?", "2026-12-19", {"On 2026-12-08", "Tom Becker (2026-12-08)", "ticket machines"}, {"d08"}},
      {"What happened on 2026-12-08?", "2026-12-01", {"On 2026-12-08", "passengers"}, {"d08"}},
      {"what happened on 8 december", "2026-12-19", {"On 2026-12-08"}, {"d08"}},
      {"What happened last week?", "2026-12-09", {"Last week (2026-11-30 to 2026-12-06)", "2 meetings", "Priya Shah (2026-12-01)", "Marco Diaz (2026-12-05)"}, {"d01", "d05"}},
      {"What happened yesterday?", "2026-12-09", {"On 2026-12-08"}, {"d08"}},
      {"What did Marco Diaz promise on December 5?", "2026-12-19", {"Marco Diaz", "timetable posters"}, {"d05"}},
      {"Who is Priya Shah?", "2026-12-19", {"Priya Shah spoke in 2 meetings (2026-12-01, 2026-12-05)", "Priya Shah (2026-12-01)"}, {}},
      // Her request to Marco is his to do, not her promise.
      {"What did Priya Shah promise?", "2026-12-19", {}, {}},
      {"who's marco?", "2026-12-19", {"Marco Diaz spoke in", "Promised:", "timetable posters", "Asked of Marco Diaz:", "contract draft"}, {}},
      {"When does the ferry timetable change?", "2026-12-19", {"first of may", "Marco Diaz (2026-12-05)"}, {"d05"}},
      {"When does the fairy timetable change?", "2026-12-19", {"first of may", "not found: fairy"}, {"d05"}},
      {"What was said about Northwind?", "2026-12-19", {"Priya Shah (2026-12-01)"}, {"d01"}},
      {"Summarize the meeting on December 5", "2026-12-19", {"2026-12-05", "ferry timetable"}, {"d05"}},
      {"Give me a summary of the ticket machines meeting", "2026-12-19", {"Summary of the meeting on 2026-12-08"}, {"d08"}},
      // Bad input: no such day, a day without a meeting, an unknown person, one word, another language.
      {"What happened on February 30?", "2026-12-19", {}, {}},
      {"What happened on December 3?", "2026-12-19", {}, {}},
      {"Who is Zoe Park?", "2026-12-19", {}, {}},
      {"December", "2026-12-19", {}, {}},
      {"Was ist am achten Dezember passiert?", "2026-12-19", {}, {}},
      {"¿Qué pasó el ocho de diciembre?", "2026-12-19", {}, {}},
  };
  for (bool cased : {false, true}) {
    const auto units = december(cased);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(cased ? "cased: " : "lower: ") + c.question);
      auto a = standin_llm::answer_from(c.question, units, c.anchor);
      if (c.holds.empty()) {
        EXPECT_FALSE(a) << (a ? a->headline + "\n" + a->body : "");
        continue;
      }
      ASSERT_TRUE(a);
      const std::string told = a->headline + "\n" + a->body;
      std::string lowered = told;
      for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      for (const char* piece : c.holds) {
        std::string p = piece;
        for (char& ch : p) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_NE(lowered.find(p), std::string::npos) << piece << "\n" << told;
      }
      for (const char* m : c.cites)
        EXPECT_TRUE(std::any_of(a->cited.begin(), a->cited.end(), [&](const Unit& u) { return u.meeting == m; })) << m << "\n" << told;
      // Every quote is a unit as given.
      for (const auto& u : a->cited)
        EXPECT_TRUE(std::any_of(units.begin(), units.end(), [&](const Unit& g) { return g.text == u.text && g.meeting == u.meeting; }));
    }
    // Priya's request to Marco is his to do, not his promise.
    auto marco = standin_llm::answer_from("What did Marco Diaz promise?", units, "2026-12-19");
    ASSERT_TRUE(marco);
    EXPECT_NE(text::ascii_lower(marco->body).find("timetable posters"), std::string::npos) << marco->body;
    EXPECT_EQ(text::ascii_lower(marco->body).find("contract draft"), std::string::npos) << marco->body;
  }
  // Ten thousand characters of question: no crash, nothing invented.
  const std::string essay(10000, 'x');
  EXPECT_FALSE(standin_llm::answer_from(essay, december(false), "2026-12-19"));
}

}  // namespace

namespace {

// A span of days is answered from every day of it that holds a meeting, in the order they were
// held; the meetings are counted only when all of them are quoted.
TEST(EngineAnswers, ASpansAnswerCoversEveryDayThatHeldAMeeting) {
  std::vector<Unit> units;
  for (int d = 14; d <= 18; ++d) {
    const auto u = standin_llm::transcript_units(
        "[00:00:01] **Ana Ruiz**: The crane on site " + std::to_string(d) + " was inspected this morning.\n",
        "d" + std::to_string(d), "2026-12-" + std::to_string(d));
    units.insert(units.end(), u.begin(), u.end());
  }
  auto cited = [](const standin_llm::Answer& a) {
    std::set<std::string> out;
    for (const auto& u : a.cited) out.insert(u.meeting);
    return out;
  };
  auto in_order = [](const standin_llm::Answer& a) {
    std::vector<std::string> out;
    for (const auto& u : a.cited)
      if (out.empty() || out.back() != u.meeting) out.push_back(u.meeting);
    return out;
  };
  using V = std::vector<std::string>;
  auto a = standin_llm::answer_from("What happened the week of December 14?", units, "2026-12-19");
  ASSERT_TRUE(a);
  EXPECT_EQ(in_order(*a), (V{"d14", "d15", "d16", "d17", "d18"})) << a->body;
  EXPECT_TRUE(a->body.starts_with("5 meetings:")) << a->body;
  a = standin_llm::answer_from("What happened between December 16 and December 18?", units, "2026-12-19");
  ASSERT_TRUE(a);
  EXPECT_EQ(cited(*a), (std::set<std::string>{"d16", "d17", "d18"})) << a->body;
  EXPECT_TRUE(a->body.starts_with("3 meetings:")) << a->body;
  // Two meetings a day for six days: more than can be quoted, so the first of each day, uncounted.
  std::vector<Unit> busy;
  for (int d = 14; d <= 19; ++d)
    for (const char* part : {"a", "b"}) {
      const auto u = standin_llm::transcript_units(
          "[00:00:01] **Ana Ruiz**: The crane on site " + std::to_string(d) + part + " was inspected.\n",
          "d" + std::to_string(d) + part, "2026-12-" + std::to_string(d));
      busy.insert(busy.end(), u.begin(), u.end());
    }
  a = standin_llm::answer_from("What happened between December 14 and December 20?", busy, "2026-12-21");
  ASSERT_TRUE(a);
  EXPECT_EQ(in_order(*a), (V{"d14a", "d15a", "d16a", "d17a", "d18a", "d19a"})) << a->body;
  EXPECT_TRUE(a->body.starts_with("The first meeting of each of 6 days:")) << a->body;
}

TEST(EngineAnswers, ATopicIsWhatAPersonWouldNameNotTheHalvesOfASplitName) {
  const auto units = standin_llm::transcript_units(
      "[00:00:00] **Priya Shah**: the north wind contract renewal is due in january\n"
      "[00:00:05] **Tom Becker**: i will call north wind about the prices on monday\n"
      "[00:00:10] **Priya Shah**: north wind wants a longer contract this time\n",
      "d01", "2026-12-01");
  std::vector<std::string> names;
  for (const auto& t : standin_llm::topics(units, {}, {"Priya Shah", "Tom Becker"})) names.push_back(t.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "North wind"), 1) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "North"), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Wind"), 0) << ::testing::PrintToString(names);
}

// A subject is said in two sentences at least and is no everyday word; a person named in the
// meeting is never one.
TEST(EngineAnswers, ATopicIsSaidTwiceIsNoEverydayWordAndNoPerson) {
  const auto units = standin_llm::transcript_units(
      "[00:00:00] **Elinor Reed**: The country was quiet and the men were at leisure.\n"
      "[00:00:05] **Elinor Reed**: Mr John Dashwood wrote about the Norland estate.\n"
      "[00:00:10] **Tom Becker**: The country road to the estate was closed, and Dashwood knew it.\n"
      "[00:00:15] **Tom Becker**: We consider the estate sold.\n",
      "d02", "2026-12-02");
  std::vector<std::string> names;
  for (const auto& t : standin_llm::topics(units, {}, {"Elinor Reed", "Tom Becker", "John Dashwood"})) names.push_back(t.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "Norland estate"), names.end()) << ::testing::PrintToString(names);
  for (const auto& n : names) {
    EXPECT_EQ(n.find("Dashwood"), std::string::npos) << n;
    EXPECT_NE(n, "Country");
    EXPECT_NE(n, "Leisure");  // said once
  }
  // A surname misheard ("cruise" for Cruz) is the person's, no subject.
  const auto debate = standin_llm::transcript_units(
      "[00:00:00] **Speaker 1**: You can't have cruise, he said about the ethanol.\n"
      "[00:00:05] **Speaker 1**: Cruise today in New Hampshire attacked the ethanol plan.\n",
      "d03", "2026-12-03");
  names.clear();
  for (const auto& t : standin_llm::topics(debate, {}, {"Ted Cruz"})) names.push_back(t.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Cruise"), 0) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Hampshire"), 0) << ::testing::PrintToString(names);
  // The title names a subject said once: the title counts as a sentence saying it; an everyday
  // word of the title ("meeting") stays none, and a subject neither said nor titled stays none.
  const auto planning = standin_llm::transcript_units(
      "[00:00:00] **Speaker 1**: The warehouse lease ends in March.\n"
      "[00:00:05] **Speaker 2**: Then we talk to the bank about the loan.\n",
      "d04", "2026-12-04");
  auto titled = [&](std::string_view title) {
    std::vector<std::string> out;
    for (const auto& t : standin_llm::topics(planning, {}, {}, 3, title)) out.push_back(t.name);
    return out;
  };
  EXPECT_TRUE(titled("").empty()) << ::testing::PrintToString(titled(""));
  const auto with_title = titled("Warehouse lease meeting");
  EXPECT_EQ(with_title, (std::vector<std::string>{"Warehouse lease"})) << ::testing::PrintToString(with_title);
  // The topics of one meeting's words, as named.
  auto topic_names = [](const char* transcript, const std::vector<std::string>& known, std::size_t most = 3) {
    std::vector<std::string> out;
    for (const auto& t : standin_llm::topics(standin_llm::transcript_units(transcript, "d05", "2026-12-05"), {}, known, most))
      out.push_back(t.name);
    return out;
  };
  // A verb said with its object is no subject's name: the debate's "by mandating ethanol" is the
  // ethanol mandate, as it is said too, or the ethanol alone; a kind said after an article ("the
  // moving date") is a name.
  struct Named {
    const char* transcript;
    std::vector<std::string> want;
  };
  const Named named[] = {
      {"[00:01:42] **Speaker 2**: I think it has to do with more than ethanol.\n"
       "[00:02:00] **Speaker 4**: Donald Trump promised not only to protect the ethanol mandate but to expand it by "
       "mandating ethanol be a larger part of the marketplace.\n",
       {"Ethanol mandate"}},
      {"[00:01:42] **Speaker 2**: I think it has to do with more than ethanol.\n"
       "[00:02:00] **Speaker 4**: They want to expand it by mandating ethanol in every tank.\n",
       {"Ethanol"}},
      {"[00:00:00] **Speaker 1**: The moving date for the warehouse is set.\n"
       "[00:00:05] **Speaker 2**: We keep the moving date in March.\n",
       {"Moving date"}},
  };
  for (const auto& n : named) {
    names = topic_names(n.transcript, {});
    EXPECT_EQ(names, n.want) << n.transcript;
  }
  // A word said again carries no phrase said once with it: "running" twice is no "Apple running".
  names = topic_names("[00:00:00] **Speaker 1**: A red head from the big red apple running for president.\n"
                      "[00:00:05] **Speaker 1**: How can you be running with a cloud over your head?\n",
                      {});
  EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
  // What the talk is about heads its phrases; a word that only describes the next one ("the GOP
  // machine") is said in passing, and an initialism keeps its capitals.
  const char* poll =
      "[00:00:00] **Speaker 1**: And yet the gop machine says we are not enough.\n"
      "[00:00:05] **Speaker 1**: Palin would travel with the GOP front runner.\n"
      "[00:00:10] **Speaker 1**: I think it has to do with more than ethanol.\n"
      "[00:00:15] **Speaker 1**: He promised to protect the ethanol mandate.\n"
      "[00:00:20] **Speaker 1**: Trump is way out in front with twice the support.\n";
  EXPECT_EQ(topic_names(poll, {"Sarah Palin"}, 1), (std::vector<std::string>{"Ethanol"}));
  names = topic_names(poll, {"Sarah Palin"});
  EXPECT_NE(std::find(names.begin(), names.end(), "GOP"), names.end()) << ::testing::PrintToString(names);
  // "The GOP front runner" and "out in front": the everyday word never said as a thing is none.
  for (const auto& n : names) EXPECT_EQ(n.find("ront"), std::string::npos) << n;
  // A stammer cut by the turn's end ("Hi, Ray" and "Ray. Look at that.") is no subject.
  names = topic_names("[00:00:00] **Speaker 1**: Trump is a closet liberal. Hi, Ray\n"
                      "[00:00:05] **Speaker 1**: Ray. Look at that, Trump flying solo this morning.\n",
                      {});
  EXPECT_EQ(std::count(names.begin(), names.end(), "Ray"), 0) << ::testing::PrintToString(names);
  // One of the commonest words is a thing when a name describes it ("the Boston office move"),
  // never by any word ("the federal government").
  EXPECT_EQ(topic_names("[00:00:00] **Priya Shah**: The Boston office move is planned for the end of June.\n"
                        "[00:00:03] **Tom Berg**: We have 40 desks in the new office.\n"
                        "[00:00:06] **Priya Shah**: Cruz attacks him for favoring big government.\n"
                        "[00:00:09] **Tom Berg**: He wants to have the federal government do even more.\n",
                        {"Priya Shah", "Tom Berg"}),
            (std::vector<std::string>{"Boston office"}));
  // "What did we say about …" asks about a subject, not about a person called "we".
  auto said = standin_llm::answer_from("What did we say about the ethanol?", debate, "2026-12-19");
  ASSERT_TRUE(said);
  EXPECT_NE(said->cited[0].text.find("ethanol"), std::string::npos);
}

}  // namespace

namespace {

// What rastik's neural recogniser wrote of "Northwind" said by the three flite voices (slt, rms,
// awb), one meeting a voice: "North Wind", "North wind", "north wind", "Northwind", and once
// "North went" and "north-wint". One subject in every meeting, named as the name is written; never
// its halves.
TEST(EngineAnswers, ANameTheRecogniserSplitIsOneTopicInEveryMeeting) {
  const char* const meetings[][2] = {
      {"slt", "[00:00:00] **Ana Ruiz**: The North Wind contract assigned.\n"
              "[00:00:04] **Ana Ruiz**: We sent the invoice to North Wind on Monday.\n"
              "[00:00:08] **Ana Ruiz**: North Wind wants the new prices by Friday.\n"
              "[00:00:12] **Ana Ruiz**: I will call Northwind about the delivery.\n"},
      {"rms", "[00:00:00] **Marco Diaz**: The North went contract his side,\n"
              "[00:00:04] **Marco Diaz**: We sent the invoice to North Wind on Monday.\n"
              "[00:00:08] **Marco Diaz**: North wind wants the new prices by Friday.\n"
              "[00:00:12] **Marco Diaz**: I will call North Wind about the delivery.\n"},
      {"awb", "[00:00:00] **Jon Ash**: The north-wint contract is signed.\n"
              "[00:00:04] **Jon Ash**: We sent the invoice to Northwind on Monday.\n"
              "[00:00:08] **Jon Ash**: North wind wants a new price as by Friday.\n"
              "[00:00:12] **Jon Ash**: I will call north wind about the delivery.\n"},
  };
  std::vector<std::vector<Unit>> units;
  for (const auto& m : meetings) units.push_back(standin_llm::transcript_units(m[1], m[0], "2026-12-01"));
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::vector<Unit> elsewhere;
    for (std::size_t j = 0; j < units.size(); ++j)
      if (j != i) elsewhere.insert(elsewhere.end(), units[j].begin(), units[j].end());
    std::vector<std::string> names;
    for (const auto& t : standin_llm::topics(units[i], elsewhere, {"Ana Ruiz", "Marco Diaz", "Jon Ash"})) names.push_back(t.name);
    SCOPED_TRACE(meetings[i][0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Northwind"), 1) << ::testing::PrintToString(names);
    for (const auto& n : names) EXPECT_TRUE(n.find("North ") == std::string::npos && n != "North" && n != "Wind") << n;
    // Alone, the meeting still makes one subject of the split name.
    names.clear();
    for (const auto& t : standin_llm::topics(units[i], {}, {"Ana Ruiz", "Marco Diaz", "Jon Ash"})) names.push_back(t.name);
    for (const auto& n : names) EXPECT_TRUE(n != "North" && n != "Wind") << ::testing::PrintToString(names);
  }
  std::vector<Unit> all;
  for (const auto& u : units) all.insert(all.end(), u.begin(), u.end());
  auto a = standin_llm::answer_from("What was said about Northwind?", all, "2026-12-19");
  ASSERT_TRUE(a);
  EXPECT_GE(a->cited.size(), 2u) << a->body;
}

TEST(EngineAnswers, AUnitEndsAtItsTurnsEndAndNeverPastTheRecording) {
  const auto units = standin_llm::transcript_units(
      "[00:00:00] **Ana Ruiz**: the budget is two million dollars\n"
      "[00:00:16] **Marco Diaz**: i will send the budget to finance by friday\n",
      "m", "2026-12-01", 23.0);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].end, 16.0);
  EXPECT_EQ(units[1].start, 16.0);
  EXPECT_EQ(units[1].end, 23.0);  // not 26: the recording ends at 23 s
  EXPECT_EQ(standin_llm::transcript_units("[00:00:30] **Ana Ruiz**: a late word\n", "m", "", 23.0)[0].end, 30.0);
}

}  // namespace

namespace {

// A meeting as the recogniser wrote it, with its mishearings: "sync" for "sink", "forty
// sandwiches" well heard, "the van" for "the fan".
const auto kFacilities = all_units({
    {"f1", "2027-01-11",
     "[00:00:00] **Lena Ortiz**: The plumber fixes the sync in the kitchen on Thursday.\n"
     "[00:00:05] **Sam Reed**: The catering order is forty sandwiches for the launch party.\n"
     "[00:00:10] **Lena Ortiz**: The van in the server room is broken again.\n"},
    {"f2", "2027-01-18",
     "[00:00:00] **Sam Reed**: The sync in the kitchen still leaks after the repair.\n"
     "[00:00:05] **Lena Ortiz**: We need six new chairs for the lobby.\n"},
    // "campaign" misheard once as "and pain", said well the next time.
    {"f3", "2027-01-19",
     "[00:00:00] **Sam Reed**: The spring and pain launches on the first of April.\n"
     "[00:00:05] **Lena Ortiz**: We should move the campaign budget to online video.\n"},
});

TEST(EngineAnswers, APartialMatchAnswersFromTheWordSaidInsteadAndSaysSo) {
  struct Case {
    const char* question;
    const char* lead;                // a piece of the leading unit; nullptr: no answer
    std::vector<const char*> holds;  // pieces of the body
    std::vector<const char*> lacks = {};
  };
  const Case cases[] = {
      // One word misheard: the word said in its place answers, and the answer says so.
      {"When does the plumber fix the sink?", "on Thursday", {"matched: plumber, fix; not found: sink (taken as \"sync\")"}},
      {"What was said about the sink?", "sync", {"not found: sink (taken as \"sync\")", "2027-01-11", "2027-01-18"}, {"replaces"}},
      // One word mistyped in the question.
      {"How many sandwitches did we order?", "forty sandwiches", {"not found: sandwitches (taken as \"sandwiches\")"}},
      // What is counted, said; the verb, never: the count answers, and the verb is not found.
      {"How many sandwiches do we eat?", "forty sandwiches", {"not found: eat"}},
      {"How many chairs do we need?", "six new chairs", {}, {"not found"}},
      // The question's subject said nowhere, nor anything like it: nothing.
      {"When does the plumber fix the roof?", nullptr, {}},
      {"When does the plumber fix the link?", nullptr, {}},  // "link" does not begin as "sync" does
      {"How many tables do we have?", nullptr, {}},
      // A word said instead must be borne out: a number for "how many", a subject asked about.
      {"How many sinks do we have?", nullptr, {}},
      {"sink", nullptr, {}},
      {"Who is Lena Ortega?", nullptr, {}},
      // The unit that says the topic's head leads, and no word the meeting says is "not found".
      {"What was said about the spring campaign?", "campaign budget", {}, {"not found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    auto a = standin_llm::answer_from(c.question, kFacilities, "2027-01-20");
    if (!c.lead) {
      EXPECT_FALSE(a) << a->headline << "\n" << a->body;
      continue;
    }
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->cited.empty());
    EXPECT_NE(a->cited[0].text.find(c.lead), std::string::npos) << a->body;
    for (const char* p : c.holds) EXPECT_NE(a->body.find(p), std::string::npos) << p << "\n" << a->body;
    for (const char* p : c.lacks) EXPECT_EQ(a->body.find(p), std::string::npos) << p << "\n" << a->body;
    for (const auto& u : a->cited)
      EXPECT_TRUE(std::any_of(kFacilities.begin(), kFacilities.end(), [&](const Unit& g) { return g.text == u.text && g.meeting == u.meeting; }));
  }
}

}  // namespace
