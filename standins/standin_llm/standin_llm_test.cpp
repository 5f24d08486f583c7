#include "standin_llm.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/value.h"

namespace {

const char* kMeeting =
    "[00:00:01] Alice: Welcome everyone, today we review the budget for the Lisbon launch.\n"
    "[00:00:09] Bob: The budget is tight because the venue budget doubled.\n"
    "[00:00:15] Alice: I'll send the revised budget to finance by Friday.\n"
    "[00:00:22] Bob: Nice weather today.\n"
    "[00:00:30] Carol: Dana will book the venue in Lisbon.\n"
    "[00:00:41] Alice: Bob, can you check the catering quotes?\n"
    "[00:00:50] Carol: We are using Figma for the launch posters from Acme Labs.\n";

TEST(StandinLlm, SentencesKeepSpeakersAndSplitOnlyAtSentenceEnds) {
  auto ss = standin_llm::sentences(
      "Alice: Dr. Jane O'Neil joined. She said 3.5 is fine! Really?\n**Bob:** Yes.\nplain text here");
  ASSERT_EQ(ss.size(), 5u);
  EXPECT_EQ(ss[0].text, "Dr. Jane O'Neil joined.");
  EXPECT_EQ(ss[0].speaker, "Alice");
  EXPECT_EQ(ss[1].text, "She said 3.5 is fine!");
  EXPECT_EQ(ss[2].text, "Really?");
  EXPECT_EQ(ss[3].speaker, "Bob");
  EXPECT_EQ(ss[4].speaker, "");
  EXPECT_EQ(ss[4].text, "plain text here");
  // A clock time is not a speaker label.
  EXPECT_EQ(standin_llm::sentences("Meet at 10:30 tomorrow.")[0].speaker, "");
}

TEST(StandinLlm, TurnsReadThePipelinesTranscriptLines) {
  struct Case {
    const char* line;
    const char* speaker;
    double start;  // -1: no stamp
    const char* text;
  };
  const Case cases[] = {
      {"[00:00:05] **Ana Lima**: the budget is two million <!--sid:spk_0-->", "Ana Lima", 5, "the budget is two million"},
      {"[01:02:03] **marco diaz**: i will post the jobs", "marco diaz", 3723, "i will post the jobs"},
      {"<!--sid:spk_1-->[00:10] **Bo:** fine", "Bo", 10, "fine"},
      {"[00:00:07] **Speaker 2**: twelve drivers", "Speaker 2", 7, "twelve drivers"},
      {"Alice: plain label", "Alice", -1, "plain label"},
      {"[00:00:09] words with no label", "", 9, "words with no label"},
      {"Meet at 10:30 tomorrow.", "", -1, "Meet at 10:30 tomorrow."},
  };
  for (const auto& c : cases) {
    auto ts = standin_llm::turns(c.line);
    ASSERT_EQ(ts.size(), 1u) << c.line;
    EXPECT_EQ(ts[0].speaker, c.speaker) << c.line;
    EXPECT_EQ(ts[0].text, c.text) << c.line;
    EXPECT_EQ(ts[0].start.value_or(-1), c.start) << c.line;
  }
  // Headings, blank lines and lines that are only a comment are no turns; an unclosed comment hides the rest.
  EXPECT_EQ(standin_llm::turns("# Transcript\n\n<!-- x -->\n[00:00:01] **A**: one <!-- open\nlost").size(), 1u);
}

TEST(StandinLlm, SummaryPicksTheHeaviestSentencesInTextOrder) {
  auto s = standin_llm::summary_sentences(kMeeting, 2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_LT(s[0].index, s[1].index);
  // "budget" occurs most: the sentences about it win, the small talk never does.
  for (const auto& x : s) EXPECT_NE(x.text.find("budget"), std::string::npos) << x.text;
  EXPECT_EQ(standin_llm::summarize(kMeeting, 2), s[0].text + " " + s[1].text);
  EXPECT_EQ(standin_llm::summarize(kMeeting, 2), standin_llm::summarize(kMeeting, 2));
  EXPECT_EQ(standin_llm::summarize(""), "");
  EXPECT_EQ(standin_llm::summarize(kMeeting, 100).find("weather") != std::string::npos, true);
}

TEST(StandinLlm, TodosNameWhoIsCommitted) {
  auto ts = standin_llm::todos(kMeeting);
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts[0].text, "I'll send the revised budget to finance by Friday");
  EXPECT_EQ(ts[0].assignee, "Alice");  // the speaker of a first-person commitment
  EXPECT_EQ(ts[1].text, "Dana will book the venue in Lisbon");
  EXPECT_EQ(ts[1].assignee, "Dana");  // a named subject, not the speaker
  EXPECT_EQ(ts[2].assignee, "Bob");   // the addressee of a request
  // Predictions and plain prose are no commitments; without turn lines there is no speaker.
  EXPECT_TRUE(standin_llm::todos("It will be sunny. The report was long.").empty());
  auto plain = standin_llm::todos("We need to renew the domain.");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].assignee, "");
}

TEST(StandinLlm, ThemesQuoteTheSentencesTheyCite) {
  auto th = standin_llm::themes(kMeeting, 2);
  ASSERT_FALSE(th.empty());
  EXPECT_EQ(th[0].headline, "Budget");
  std::string text = kMeeting;
  for (const auto& t : th) {
    ASSERT_FALSE(t.quotes.empty());
    for (const auto& q : t.quotes) {
      EXPECT_NE(text.find(q), std::string::npos) << q;                  // verbatim from the text
      EXPECT_NE(t.body.find("\"" + q + "\""), std::string::npos) << q;  // and quoted in the body
    }
  }
  EXPECT_TRUE(standin_llm::themes("").empty());
}

TEST(StandinLlm, EntitiesFromCapitalisedNamesAndSpeakers) {
  auto es = standin_llm::entities(kMeeting);
  auto find = [&](const std::string& n) -> const standin_llm::Entity* {
    for (const auto& e : es)
      if (e.name == n) return &e;
    return nullptr;
  };
  for (auto n : {"Alice", "Bob", "Carol", "Dana"}) EXPECT_NE(find(n), nullptr) << n;
  EXPECT_EQ(find("Lisbon"), nullptr);  // "in Lisbon" is a place, never a person
  ASSERT_NE(find("Acme Labs"), nullptr);
  EXPECT_EQ(find("Acme Labs")->kind, "organization");
  ASSERT_NE(find("Figma"), nullptr);
  EXPECT_EQ(find("Figma")->kind, "product");
  EXPECT_EQ(find("Dana")->evidence_quote, "Dana will book the venue in Lisbon.");
  // Sentence starters, days and generic speaker labels are not names.
  for (auto n : {"Welcome", "Friday", "The", "Nice", "I'll"}) EXPECT_EQ(find(n), nullptr) << n;
  EXPECT_TRUE(standin_llm::entities("Speaker 1: hello there.").empty());

  // What the recogniser writes: lower case. The library's names are found in any case, a first
  // name alone when only one person has it, never a first name that is a common word.
  auto lower = standin_llm::entities(
      "[00:00:01] **Speaker 1**: marco diaz and ana will fly to denver\n"
      "[00:00:05] **Speaker 2**: the will was read in may and mark the date\n",
      {"Marco Diaz", "Ana Ruiz", "Will Park", "May Lin", "Mark Cole"});
  std::vector<std::string> found;
  for (const auto& e : lower) found.push_back(e.name + "/" + e.kind);
  EXPECT_EQ(found, (std::vector<std::string>{"Marco Diaz/person", "Ana Ruiz/person"}));

  // What the neural recogniser writes: cased and punctuated, a company it does not know split in
  // two ("North Wind", its words of flite speech saying "Northwind"). The company is said after a
  // determiner once, so it is a thing everywhere; the people stay people.
  auto cased = standin_llm::entities(
      "[00:00:00] **Speaker 1**: The North Wind contract assigned,\n"
      "[00:00:03] **Speaker 2**: we sent the invoice to North Wind on Monday,\n"
      "[00:00:06] **Speaker 3**: North Wind wants a new price is by Friday.\n"
      "[00:00:09] **Speaker 2**: I will call North Wind about the delivery. Marco will send it.\n");
  found.clear();
  for (const auto& e : cased) found.push_back(e.name + "/" + e.kind);
  EXPECT_EQ(found, (std::vector<std::string>{"Marco/person"}));
}

// The names of one kind ("person", "organization") the entity finder gives for a text.
std::vector<std::string> found_as(std::string_view kind, std::string_view text, const std::vector<std::string>& known = {}) {
  std::vector<std::string> out;
  for (const auto& e : standin_llm::entities(text, known))
    if (e.kind == kind) out.push_back(e.name);
  return out;
}
std::vector<std::string> names_of(std::string_view text, const std::vector<std::string>& known = {}) {
  return found_as("person", text, known);
}

// A person only with evidence: a title, being spoken to or asked, doing what people do, or a real
// given name inside a sentence. Peoples, holidays, months, places, sentence starters, a common word
// the recogniser capitalised ("Sue" for "suit") and a misheard word are no one.
TEST(StandinLlm, APersonOnlyWithEvidence) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V want;
  };
  const Case cases[] = {
      {"Speaker 1: Marco, can you send the hiring plan to the team by Friday?", {"Marco"}},
      {"Speaker 1: We should ask Priya about the budget.", {"Priya"}},
      {"Speaker 1: Tom will call the landlord on Tuesday.", {"Tom"}},
      {"Speaker 1: Thanks for the numbers, Elinor.", {"Elinor"}},
      {"Speaker 1: The letter was from Mr John Dashwood of Norland.", {"John Dashwood"}},
      {"Speaker 1: I met with Edward Ferrars yesterday.", {"Edward Ferrars"}},
      {"Speaker 1: Americans like it. We close before Christmas and reopen in January.", {}},
      {"Speaker 1: He wore a dark Sue and a greasy Greecey hat.", {}},
      {"Speaker 1: Sorry, the Country is big and Men work Monday.", {}},
      {"Speaker 1: The train from Boston was late.", {}},
      {"Speaker 1: Donald Trump said it. She said what you are doing, Donald, is amazing.", {"Donald Trump"}},
      {"Speaker 1: Dana from Acme Labs will book the venue. Ana Souza joins next week.", {"Dana", "Ana Souza"}},
      // What the recogniser writes of real speech. A stammer is no name; a greeting that is the
      // whole sentence names no one whose name is an everyday word.
      {"Speaker 1: Donald Trump said it. Hi, Ray Ray. Look at that.", {"Donald Trump"}},
      {"Speaker 1: Ted Cruz spoke. Hi, Ray.", {"Ted Cruz"}},
      {"Speaker 1: Thanks, Elinor.", {"Elinor"}},
      // A given name on nothing but being inside a sentence: heard once where no one else is
      // named, a word misheard; among people named, or said again, a person.
      {"Speaker 1: I think they should be a break for Anna. That should be a little gap.", {}},
      {"Speaker 1: She had Jadaksu and Gracie washwar all year.", {}},
      {"Speaker 1: She had your dark suit and Gracie washwar all year. Tom will call.", {"Tom"}},
      {"Speaker 1: Donald Trump said it. That is worse than Hillary when you think about it.", {"Donald Trump", "Hillary"}},
      {"Speaker 1: The keys go to Anna on Monday. The car goes to Anna too.", {"Anna"}},
      // A given name with a surname, a given name doing something, a relative "who".
      {"Speaker 1: Terry Branstad came out yesterday.", {"Terry Branstad"}},
      {"Speaker 1: Mary rolled the barrel.", {"Mary"}},
      {"Speaker 1: Myself and Marika, who is not here, check the transcriptions.", {"Marika"}},
      // A name stops at a comma; "Everybody" is no one.
      {"Speaker 1: The duo hit the trail for Ted Cruz, Everybody wanted her endorsement.", {"Ted Cruz"}},
      // A team opening a sentence does what people do, and is no person.
      {"Speaker 1: Facilities will move the servers. Finance, can you check it?", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(c.text), c.want) << c.text;
  // A speaker and a known name stay persons whatever else holds.
  EXPECT_EQ(names_of("[00:00:01] **Ana Ruiz**: the plan is done.", {"Ana Ruiz"}), V{"Ana Ruiz"});
}

// A name heard once that sounds like someone the meeting knows (a speaker, a known name, a person
// named on firm evidence) is that person misheard, never a second one; a name said again, or like
// no one here, is someone of its own.
TEST(StandinLlm, ANameHeardOnceLikeSomeoneKnownIsThatPerson) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V known;
    V want;
  };
  const Case cases[] = {
      // The recogniser's base model of "Priya will order the new chairs", with Priya speaking.
      {"[00:00:07] **Priya Shah**: Great work, Marco. Please update the sales dashboard by Wednesday.\n"
       "[00:00:14] **Tom Becker**: Preya will order the new chairs on the 22nd.\n",
       {},
       {"Priya Shah", "Marco", "Tom Becker"}},
      // A known name the words do not say, and a person named on firm evidence.
      {"Speaker 1: Tom will call the shop. Preya will order the chairs.", {"Priya Shah"}, {"Tom"}},
      {"Speaker 1: We should ask Priya Shah about it. Preya will order the chairs.", {}, {"Priya Shah"}},
      // Two names heard once, neither known: which is the misheard one is not known either.
      {"Speaker 1: We should ask Priya about it. Preya will order the chairs.", {}, {"Priya", "Preya"}},
      // Like no one here, or said in two sentences: someone else.
      {"[00:00:14] **Priya Shah**: Paula will order the new chairs.\n", {}, {"Priya Shah", "Paula"}},
      {"[00:00:14] **Priya Shah**: Preya will order the chairs. Preya will call the shop.\n", {},
       {"Priya Shah", "Preya"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_of(c.text, c.known), c.want) << c.text;
}

// An organisation is named by a noun phrase: after a determiner or a preposition, perhaps with a
// describing word between, doing something, or with a company's legal form. A run that is none of
// these (the recogniser's "Sales Group I" for "Sales grew by") counts only when said again.
TEST(StandinLlm, AnOrganisationNeedsANounPhrasesPlaceOrSayingTwice) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    V want;
  };
  const Case cases[] = {
      {"Speaker 1: Today I present the Quarterly Sales Report, Sales Group I 12% in the third quarter.", {}},
      {"Speaker 1: Rallying supporters at the conservative Christian University or Roberts.", {"Christian University"}},
      {"Speaker 1: We signed the lease with Orion Group yesterday.", {"Orion Group"}},
      {"Speaker 1: Orion Group will send the offer on Monday.", {"Orion Group"}},
      {"Speaker 1: Yes, Acme Inc I know.", {"Acme Inc"}},
      {"Speaker 1: Yes, Barclays PLC I know.", {"Barclays PLC"}},
      {"Speaker 1: Yes, Orion Group I think. Orion Group, yes.", {"Orion Group"}},
  };
  for (const auto& c : cases) EXPECT_EQ(found_as("organization", c.text), c.want) << c.text;
}

// A summary keeps the sentences with numbers, amounts and days first: what it is looked up for.
TEST(StandinLlm, ASummaryKeepsTheFactsFirst) {
  const char* meeting =
      "[00:00:01] Ana: The warehouse team talked about the warehouse layout and the warehouse shelves.\n"
      "[00:00:09] Bo: The warehouse budget is $400,000 for the year.\n"
      "[00:00:15] Ana: The warehouse shelves and the warehouse layout need more thought, the warehouse team said.\n"
      "[00:00:22] Bo: I booked the big room for Monday.\n"
      "[00:00:30] Ana: The warehouse layout is the warehouse team's worry.\n";
  const std::string summary = standin_llm::summarize(meeting, 2);
  EXPECT_NE(summary.find("$400,000"), std::string::npos) << summary;
  EXPECT_NE(summary.find("room for Monday"), std::string::npos) << summary;
}

TEST(StandinLlm, AnswersFromTheMaterialOnly) {
  EXPECT_EQ(standin_llm::answer("Who books the venue?", kMeeting, 1), "The budget is tight because the venue budget doubled.");
  EXPECT_EQ(standin_llm::answer("What about quantum physics?", kMeeting), standin_llm::kNoAnswer);
}

TEST(StandinLlm, RespondPicksTheFormFromTheInstruction) {
  auto ents = json::parse(standin_llm::respond("List the entities as JSON.", kMeeting));
  ASSERT_TRUE(ents);
  ASSERT_TRUE(ents->find("entities") && ents->find("entities")->is_array());
  auto todos = json::parse(standin_llm::respond("Extract the action items as JSON.", kMeeting));
  ASSERT_TRUE(todos);
  ASSERT_EQ(todos->find("todos")->as_array().size(), 3u);
  EXPECT_EQ(todos->find("todos")->as_array()[0].find("assignee")->as_string(), "Alice");
  EXPECT_TRUE(standin_llm::respond("List the to-dos.", kMeeting).starts_with("- [ ] I'll send"));
  auto themes = json::parse(standin_llm::respond("Group into themes.", kMeeting));
  ASSERT_TRUE(themes);
  EXPECT_FALSE(themes->find("themes")->as_array()[0].find("citations")->as_array().empty());
  EXPECT_EQ(standin_llm::respond("Summarize this meeting.", kMeeting), standin_llm::summarize(kMeeting));
}

TEST(StandinLlm, ChatCompletionAnswersFromThePrompt) {
  std::string req = R"({"model":"x","messages":[{"role":"system","content":"Summarize the text."},)"
                    R"({"role":"user","content":[{"type":"text","text":"Cats sleep a lot. Cats purr. Dogs bark."}]}]})";
  auto r = standin_llm::chat_completion(req, "tvrn4b");
  ASSERT_TRUE(r.ok) << r.body;
  auto v = json::parse(r.body);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("model")->as_string(), "tvrn4b");
  EXPECT_EQ(v->find("object")->as_string(), "chat.completion");
  const auto& msg = *v->find("choices")->as_array()[0].find("message");
  EXPECT_EQ(msg.find("content")->as_string(), standin_llm::summarize("Cats sleep a lot. Cats purr. Dogs bark."));
  const auto& usage = *v->find("usage");
  EXPECT_EQ(usage.find("total_tokens")->as_uint(),
            usage.find("prompt_tokens")->as_uint() + usage.find("completion_tokens")->as_uint());
  EXPECT_EQ(standin_llm::chat_completion(req, "tvrn4b").body, r.body);  // deterministic

  // A lone user message: first paragraph asks, the rest is the material.
  auto lone = standin_llm::chat_completion(
      R"({"messages":[{"role":"user","content":"Who will book the venue?\n\nDana will book the venue. Eve sings."}]})", "m");
  ASSERT_TRUE(lone.ok);
  EXPECT_NE(lone.body.find("Dana will book the venue."), std::string::npos);
  EXPECT_EQ(lone.body.find("Eve sings"), std::string::npos);

  for (auto bad : {"not json", "{}", R"({"messages":[]})", R"({"messages":[{"content":"x"}]})"}) {
    auto e = standin_llm::chat_completion(bad, "m");
    EXPECT_FALSE(e.ok) << bad;
    EXPECT_EQ(e.status, 400);
    EXPECT_NE(e.body.find("\"error\""), std::string::npos);
  }
}

TEST(StandinLlm, ContradictionsQuoteTheSentenceAndNameItsMeeting) {
  const std::string engram = "Engram: Ana\n\nAna works as an engineer. Her city is Berlin.\n\n";
  const std::string transcripts =
      "[m3]: [00:00:01] **Ana**: Quick update. My role is now head of platform.\n\n"
      "[m2]: [00:00:01] **Ana**: The city is now Berlin. The budget is now open!";
  auto found = standin_llm::contradictions(engram, transcripts);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].field, "role");
  EXPECT_EQ(found[0].proposed, "head of platform");
  EXPECT_EQ(found[0].why_quote, "My role is now head of platform.");
  EXPECT_EQ(found[0].meeting_id, "m3");
  EXPECT_EQ(found[1].field, "budget");  // the city is already Berlin: no contradiction
  EXPECT_EQ(found[1].meeting_id, "m2");
  EXPECT_TRUE(standin_llm::contradictions(engram, "[m1]: Nothing new here.").empty());
  auto reply = json::parse(standin_llm::respond("Identify any factual contradictions. Respond with a JSON array.",
                                                engram + "Transcripts:\n" + transcripts));
  ASSERT_TRUE(reply && reply->is_array());
  EXPECT_EQ(reply->as_array().size(), 2u);
}

}  // namespace
