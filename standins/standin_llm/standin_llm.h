// A deterministic extractive "language model" for the engine and provider stand-ins: everything
// it answers is taken from the text it is given, so tests can check what comes back against what
// went in. Same input, same output; no randomness, no clock.
//
// Text may be plain prose or turn lines ("Alice: …", "[00:01:02] Bob: …", "**Ann:** …",
// "Speaker 1 (00:12): …"); turn lines give each sentence its speaker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin_llm {

struct Sentence {
  std::string text;     // as written, trimmed, without the turn line's speaker label
  std::string speaker;  // from the turn line; empty in plain prose
  std::size_t index = 0;  // position in the text
};

struct Todo {
  std::string text;      // the committing sentence
  std::string assignee;  // who is committed: a named subject or addressee, else the speaker (may be empty)
  std::string due;       // the time phrase as said ("by friday", "next week"), empty when none
  bool request = false;  // asked of someone ("can you …", "please …"), not promised by the speaker
};

struct Theme {
  std::string headline;             // the theme's key word or phrase, capitalised
  std::string body;                 // the quoted sentences, each in double quotes
  std::vector<std::string> quotes;  // the sentences it cites, verbatim from the text
};

struct Entity {
  std::string name;
  std::string kind;            // "person", "organization" or "product"
  std::string evidence_quote;  // the first sentence naming it, verbatim
};

// One turn line of a transcript. The pipeline writes "[hh:mm:ss] **Name**: text", often with a
// speaker-id comment ("<!--sid:…-->") somewhere on the line; the other turn-line forms
// `sentences` reads are turns too. A line with no speaker label is a turn without a speaker.
struct Turn {
  std::string speaker;           // as written, without the bold marks; empty when the line has none
  std::optional<double> start;   // seconds, from the line's "[hh:mm:ss]" or "[mm:ss]" stamp
  std::string text;              // the words, without stamp, label and comments
};

// The transcript's turns in order; headings and blank lines are none.
std::vector<Turn> turns(std::string_view transcript);

// The text with its HTML comments left out (an unclosed comment runs to the end).
std::string without_comments(std::string_view text);

// The text cut into sentences (at ".", "!", "?" followed by a blank or the end, and at line ends).
std::vector<Sentence> sentences(std::string_view text);

// Lower-cased content words (stop words and words under three letters left out).
std::vector<std::string> content_words(std::string_view sentence);

// At most `max_sentences` sentences, the ones whose words weigh most across the whole text (a
// word's weight is how often it occurs), given in their order in the text and joined with blanks.
// Empty text gives an empty summary.
std::string summarize(std::string_view text, std::size_t max_sentences = 3);
std::vector<Sentence> summary_sentences(std::string_view text, std::size_t max_sentences = 3);

// Sentences that commit someone to an action, in text order, without repeats.
std::vector<Todo> todos(std::string_view text);

// Up to `max_themes` themes, heaviest first; each cites up to three sentences holding its word.
std::vector<Theme> themes(std::string_view text, std::size_t max_themes = 3);

// The people, organizations and products a text names: the known `names` (speakers, contacts,
// person pages) found in any case, the speakers of turn lines, and capitalised names (runs of
// capitalised words that do not merely start a sentence); a capitalised word after "in", "at" or
// "from" is a place, never a person. A capitalised run is a person only on evidence: a title,
// being spoken to, asked or told, doing what people do, a real given name with a surname or
// before a relative "who". A real given name with nothing else around it, heard once, is one only
// where other people are named; a stammer ("Ray Ray") or a greeting alone to an everyday word
// ("Hi, Ray.") is no one. First mention first.
std::vector<Entity> entities(std::string_view text, const std::vector<std::string>& names = {});

// The sentences of `material` that share the most content words with `question` (at most
// `max_sentences`, in text order); a fixed "no answer" text when none shares a word.
std::string answer(std::string_view question, std::string_view material, std::size_t max_sentences = 3);
inline constexpr std::string_view kNoAnswer = "The provided text does not answer this.";

struct Contradiction {
  std::string field, current, proposed, why_quote, meeting_id;
};

// The transcript sentences saying "<field> is now <value>" whose value the engram text does not
// hold, each once. `transcripts` is excerpts "[<meeting id>]: <text>" joined by blank lines; the
// meeting id of a finding is its excerpt's.
std::vector<Contradiction> contradictions(std::string_view engram, std::string_view transcripts);

// What the answerer makes of one prompt: `instruction` says what is asked (a system message or
// the prompt's first paragraph), `material` is the text to work on. The instruction's words pick
// the form: "contradiction" → a JSON array of contradictions (material "…Transcripts:\n…");
// "entities" → {"entities":[…]}; "to-do"/"todo"/"action item" → {"todos":[…]} when it
// says "json", else a Markdown check list; "theme" → {"themes":[{"headline","body","citations":
// [{"excerpt"}]}]}; "summar" → the summary ({"summary":…} when it says "json"); anything else is a
// question answered from the material.
std::string respond(std::string_view instruction, std::string_view material);

struct ChatReply {
  bool ok = false;
  std::string body;   // the chat-completions response JSON, or an OpenAI-style error object
  int status = 200;   // HTTP status to answer with (400 for a malformed request)
};

// Answers one OpenAI chat-completions request body ({"model","messages":[{"role","content"}]}):
// the last system message is the instruction and the last user message the material (a lone user
// message is split at its first blank line). The reply names `model` and counts words as tokens.
ChatReply chat_completion(std::string_view request_body, std::string_view model);

}  // namespace standin_llm
