// The to-dos of what was said: who is committed, by when, one to-do a task.
#include "answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_llm.h"

namespace {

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

}  // namespace
