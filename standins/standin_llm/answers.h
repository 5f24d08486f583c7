// The extractive answerer's units and answers: what was said, cut into units that keep who said
// them, in which meeting, on which day and when; a question ranked against them by its words and
// its kind ("when", "how many", "who", "what did X promise"). Everything quoted is a unit as given.
// Written for the recogniser's output, lower case without punctuation or cased and punctuated,
// one turn a line. Questions about a day or a span of days ("what happened on December 8", "last
// week"), about a person ("who is Priya Shah") and for a meeting's summary are answered from the
// units of those days, that person or that meeting.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin_llm {

struct Unit {
  std::string text;     // the words, as given
  std::string speaker;  // empty when unknown
  std::string meeting;  // meeting id, empty when unknown
  std::string date;     // "YYYY-MM-DD" of the meeting, empty when unknown
  std::optional<double> start, end;  // seconds into the meeting
};

// A piece of speech cut into sentences: at ".", "!" and "?" where it has them, else before the
// clause openings of spoken English ("i will", "we still", "can you", …) when both sides keep at
// least three words.
std::vector<std::string> split_speech(std::string_view words);

// The units of a transcript: each turn's sentences, with the turn's speaker and start; a unit
// ends where the next turn starts (the last one a few seconds after its start), and never after
// the recording's end when its `duration` (seconds) is known.
std::vector<Unit> transcript_units(std::string_view transcript, std::string_view meeting = {},
                                   std::string_view date = {}, std::optional<double> duration = {});

// A word's stem for matching: lower case, common English endings taken off ("opens", "opening",
// "opened" → "open"; "drivers" → "driver"; "applications" → "application").
std::string stem(std::string_view word);


// Whether the text holds a date or time expression ("on monday", "in march", "next week", "the
// first of april", "by friday", "10:30", …), a quantity ("twelve", "2 million", "forty"), or a
// commitment of its speaker or of someone named.
bool has_time(std::string_view text);
bool has_number(std::string_view text);

enum class Kind { what, when, how_many, who, promised };

struct Question {
  Kind kind = Kind::what;
  std::string person;                // for "what did X promise/say": X as the question writes it
  std::vector<std::string> terms;    // content words, stemmed, in question order, without repeats
  std::vector<std::string> subject;  // the content words as written, for the headline
  std::vector<std::string> heads;    // stems of the last words of its noun phrases ("the boston office party")
  bool about = false;                // "what was said about …": every telling answers, none replaces another
  bool responsible = false;          // "what is X responsible for": X's promises and what X was asked to do
};
Question read_question(std::string_view question);

struct Answer {
  std::string headline;           // the subject as the question names it
  std::string body;               // the quoted units, each with its speaker
  std::vector<Unit> cited;        // exactly the units the body quotes, leading one first
  std::optional<Unit> replaced;   // the older statement a newer meeting changed
};

// The answer to `question` from `units`, or nothing when no unit answers it. `anchor` is the day
// asked on ("YYYY-MM-DD"), against which "yesterday" and "last week" are read; when it is empty or
// no date, the latest day of the units. Where only some of the question's words match, the best
// partial match answers and its body ends "(matched: …; not found: …)"; a word no unit says may be
// answered by the word said that sounds like it (`text::sounds_alike`), shown as
// `desks (taken as "descents")`, only in a unit that bears it out.
std::optional<Answer> answer_from(std::string_view question, const std::vector<Unit>& units,
                                  std::string_view anchor = {});

// One unit as the body quotes it: `Name (2026-12-16): "text"`.
std::string quoted(const Unit& u);

// Case-insensitive, whole-word: is `name` (or its first word) said in `text`?
bool names_in(std::string_view text, std::string_view name);

// The one of `known` (people the meeting knows: its speakers, the library's names, those named
// on firm evidence) that a one-word name heard where a name was said stands for, when it is no
// known name's word but sounds like the first name of exactly one of them (`text::sounds_alike`):
// the recogniser's "Preya" is Priya Shah. Empty when none, or more than one, sounds like it.
std::string sounds_like_known(std::string_view heard, const std::vector<std::string>& known);

}  // namespace standin_llm

namespace standin_llm {

struct Todo;

// The units that commit someone: the speaker ("i will", "i'll", "i'm going to", "let me", "i can …
// by …", "we will", "let's"), a person named before "will" ("marco will …"), or the one asked
// ("can you …", "ana could you …"). `names` are the names the library knows, matched in any case;
// a capitalised word before "will" counts as a name too. Each to-do keeps its time phrase.
std::vector<Todo> commitments(const std::vector<Unit>& units, const std::vector<std::string>& names);

// The time phrase of a text ("by friday", "on the first of april", "next week"), as written.
std::string time_phrase(std::string_view text);

// A unit as one line of material for the engine: "[meeting:<id> date:<date> at:<s>-<e>] **Name**: text"
// (fields that are unknown left out); `units_from_lines` reads such lines back, and any other
// line as a transcript line.
std::string unit_line(const Unit& u);
std::vector<Unit> units_from_lines(std::string_view material);

}  // namespace standin_llm

namespace standin_llm {

// The words said right after "in", "at" or "from" (or "to" after a verb of going) that are no
// function, time or number word and no part of a known person's name: places ("denver"), never
// persons. Lower case, first mention first.
std::vector<std::string> places(const std::vector<Unit>& units, const std::vector<std::string>& names);

struct Topic {
  std::string name;         // the phrase as said, places and names capitalised, first letter too
  std::vector<Unit> units;  // this meeting's units about it
};

// The subjects a meeting keeps coming back to: content phrases of one to three words whose head
// recurs in the meeting's units, or occurs in them and in `elsewhere` (the units of other meetings).
// A head is named by the phrase that carries it most often ("denver warehouse", "spring campaign").
// At most `max_topics`, most talked about first. The meeting's `title` names its subjects too: a
// phrase of it counts as said once more ("Warehouse budget" and one sentence about the budget).
std::vector<Topic> topics(const std::vector<Unit>& units, const std::vector<Unit>& elsewhere,
                          const std::vector<std::string>& names, std::size_t max_topics = 3,
                          std::string_view title = {});

// The people a text names: each known name (or its first word alone, when only one known name
// has it) found in any case, as the library writes it, with the first unit naming it.
std::vector<std::pair<std::string, std::string>> known_names_in(const std::vector<Unit>& units,
                                                                const std::vector<std::string>& names);

}  // namespace standin_llm
