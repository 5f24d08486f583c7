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

}  // namespace

namespace {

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
