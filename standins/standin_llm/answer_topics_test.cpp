// The subjects a meeting talks about, as a person would name them.
#include "answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using standin_llm::Unit;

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

}  // namespace
