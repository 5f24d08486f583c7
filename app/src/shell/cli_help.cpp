/*
 * Builds the command line's help from the command table, completes an argument object the caller
 * left short, and prints a command's streamed messages as text. answer_help decides whether the
 * arguments ask for help, then renders one command or the whole table from the same CommandInfo
 * entries the rest of the code reads. fill_left_out and StreamText are two ends of one path: the
 * first puts channel references into the payload, the second turns messages of such a stream into
 * prose on one file and notices on another. Only StreamText keeps state between calls, a flag for
 * an unfinished line of prose.
 */
#include "shell/cli_help.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "shell/channel.h"
#include "text/text.h"

namespace shell::cli {

namespace {

// Parameters from any other source are left out of the help, since the caller has no key to give
// for them.
bool from_caller(const ParamInfo& p) { return p.source == Source::Payload || p.source == Source::Channel; }

// Gives "key:kind", in brackets when optional, so an optional "limit" of kind "number" reads
// "[limit:number]". A channel shows as "channel" whatever kind the table holds.
std::string param_text(const ParamInfo& p) {
  const std::string kind = p.source == Source::Channel ? "channel" : std::string(p.kind);
  std::string t = fmt::format("{}:{}", p.key, kind);
  for (char& c : t)
    if (c == '`') c = '\'';
  return p.optional ? "[" + t + "]" : t;
}

// Texts a person may leave out because an empty one asks for the default.
constexpr std::array<std::string_view, 1> kMayBeEmpty = {"anchorDate"};

std::string line_of(const CommandInfo& c) {
  std::string line = "  " + std::string(c.name);
  for (const auto& p : c.params)
    if (from_caller(p)) line += " " + param_text(p);
  return line;
}

}  // namespace

// Areas are gathered by first appearance, so reordering the table reorders the help; the names
// inside an area are sorted and do not depend on it.
std::string commands_listing(const std::vector<const CommandInfo*>& commands) {
  // By area, in the order the table gives its areas; by name within an area.
  std::vector<std::string_view> areas;
  for (const auto* c : commands)
    if (std::find(areas.begin(), areas.end(), c->area) == areas.end()) areas.push_back(c->area);
  // One width over all areas, so that the descriptions line up from one area to the next.
  std::size_t width = 0;
  for (const auto* c : commands) width = std::max(width, c->name.size());
  std::string out = fmt::format("commands ({}), by area; quorvane invoke help <command> shows one with its arguments:\n",
                                commands.size());
  for (std::string_view area : areas) {
    std::vector<const CommandInfo*> in;
    for (const auto* c : commands)
      if (c->area == area) in.push_back(c);
    std::sort(in.begin(), in.end(), [](const auto* a, const auto* b) { return a->name < b->name; });
    out += fmt::format("\n{}:\n", area.empty() ? std::string_view("other") : area);
    for (const auto* c : in) {
      // The name is padded to the common width, so a command with no description would end in
      // blanks; these are trimmed.
      std::string line = fmt::format("  {:<{}}  {}", c->name, width, c->about);
      while (line.ends_with(' ')) line.pop_back();
      out += line + "\n";
    }
  }
  return out;
}

// A single quote cannot be escaped inside single quotes, so each one closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. An empty text gives ''.
std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string command_usage(const CommandInfo& c) {
  std::string out;
  if (!c.about.empty()) out += fmt::format("{}: {}\n", c.name, c.about);
  out += "usage: quorvane invoke " + std::string(c.name) + " [<json>|-]\n";
  out += line_of(c) + "\n";
  bool any = false;
  for (const auto& p : c.params) {
    if (!from_caller(p)) continue;
    if (!any) out += "arguments (keys of the JSON object):\n";
    any = true;
    std::string kind = p.source == Source::Channel ? "channel" : std::string(p.kind);
    // An enumeration's values, from its description, when the table's kind only names it.
    if (p.shape)
      if (std::string shape = p.shape(); shape != kind && shape.find("one of") != std::string::npos)
        kind += " (" + shape + ")";
    std::string need = p.optional ? "may be left out or null" : "required";
    // The channel case comes first and replaces the optional or required wording, because
    // fill_left_out supplies a channel either way.
    if (p.source == Source::Channel) need = "left out on the command line: invoke makes one and prints what it streams";
    else if (std::find(kMayBeEmpty.begin(), kMayBeEmpty.end(), p.key) != kMayBeEmpty.end())
      need = "may be left out on the command line (empty: around today)";
    if (!p.choices.empty()) need += fmt::format("; one of: {}", p.choices);
    out += fmt::format("  {}: {}, {}\n", p.key, kind, need);
    if (p.fields) out += p.fields(2);
  }
  if (!any) out += "no arguments\n";
  // A command without arguments gets an example too, as its bare name is already a complete call.
  // "{}" is not printed, being what invoke assumes when the JSON is left out.
  if (!c.example.empty() || !any) {
    out += "example:\n  quorvane invoke " + std::string(c.name);
    if (!c.example.empty() && c.example != "{}") out += " " + shell_quoted(c.example);
    out += "\n";
  }
  out += c.mode == Mode::Sync ? "runs on the app's main thread, in order\n" : "runs in the background\n";
  return out;
}

std::vector<std::string_view> similar_names(std::string_view name, const std::vector<const CommandInfo*>& commands) {
  std::vector<std::pair<std::size_t, std::string_view>> scored;
  for (const auto* c : commands) {
    const std::string_view n = c->name;
    std::size_t d = text::edit_distance(name, n);
    if (d > 2 && name.size() >= 3 && (n.find(name) != std::string_view::npos || name.find(n) != std::string_view::npos)) d = 3;
    if (d <= 3) scored.emplace_back(d, n);
  }
  // Pairs sort by distance and then by name, so the closest three are kept and ties come out
  // alphabetically. The views point into the command table, which must outlive them.
  std::sort(scored.begin(), scored.end());
  std::vector<std::string_view> out;
  for (const auto& [d, n] : scored) {
    if (out.size() == 3) break;
    out.push_back(n);
  }
  return out;
}

// Changes the payload in place and returns the ids of the channels it made, counted from 1 in
// parameter order. A key that is present is kept even when its value is null. Other required
// parameters stay missing, and a payload that is not an object is left untouched.
std::vector<std::uint32_t> fill_left_out(const CommandInfo& c, json::Value& payload) {
  std::vector<std::uint32_t> made;
  if (!payload.is_object()) return made;
  auto& object = payload.as_object();
  auto has = [&](std::string_view key) {
    return std::any_of(object.begin(), object.end(), [&](const auto& kv) { return kv.first == key; });
  };
  for (const auto& p : c.params) {
    if (has(p.key)) continue;
    if (p.source == Source::Channel) {
      const auto id = static_cast<std::uint32_t>(made.size() + 1);
      object.emplace_back(std::string(p.key), json::Value(channel_ref(id)));
      made.push_back(id);
    } else if (p.source == Source::Payload && !p.optional &&
               std::find(kMayBeEmpty.begin(), kMayBeEmpty.end(), p.key) != kMayBeEmpty.end()) {
      object.emplace_back(std::string(p.key), json::Value(std::string()));
    }
  }
  return made;
}

// A message that does not parse, or has no text "type", gets an empty kind and falls to the last
// branch, which prints it raw on err_. The lookups through v in the other branches rely on this:
// they run only once a type was found.
void StreamText::on_message(std::string_view message_json) {
  auto v = json::parse(message_json);
  const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
  const std::string kind = type && type->is_string() ? type->as_string() : "";
  auto text_of = [&](std::string_view key) -> std::string {
    const json::Value* t = v->find(key);
    return t && t->is_string() ? t->as_string() : std::string();
  };
  if (kind == "token") {
    const std::string t = text_of("text");
    std::fwrite(t.data(), 1, t.size(), out_);
    in_prose_ = in_prose_ || !t.empty();
  } else if (kind == "coverage") {
    finish();
    fmt::print(out_, "\n{}\n", text_of("text"));
  } else if (kind == "follow_ups") {
    finish();
    const json::Value* qs = v->find("questions");
    if (qs && qs->is_array() && !qs->as_array().empty()) {
      fmt::print(out_, "\nFollow-up questions:\n");
      for (const auto& q : qs->as_array())
        if (q.is_string()) fmt::print(out_, "- {}\n", q.as_string());
    }
  } else if (kind == "error") {
    finish();
    fmt::print(err_, "error ({}): {}\n", text_of("kind"), text_of("message"));
  } else if (kind == "done") {
    finish();
  } else if (kind == "selection") {
    const json::Value* ms = v->find("meetings");
    fmt::print(err_, "asking {} meeting(s)\n", ms && ms->is_array() ? ms->as_array().size() : 0);
  } else {
    fmt::print(err_, "{}\n", message_json);
  }
  // Flushed after each message so that tokens show as they arrive and the two files keep their
  // order on a shared terminal.
  std::fflush(out_);
  std::fflush(err_);
}

// Ends the line that tokens left open, once; a second call prints nothing until more prose
// arrives.
void StreamText::finish() {
  if (!in_prose_) return;
  std::fputc('\n', out_);
  in_prose_ = false;
}

const CommandInfo* info_named(const std::vector<const CommandInfo*>& infos, std::string_view name) {
  for (const auto* i : infos)
    if (i->name == name) return i;
  return nullptr;
}

// Completes a line the caller has begun, such as: no command "x"; did you mean a or b. The newline
// is written even when nothing is similar.
void print_near(std::FILE* err, std::string_view name, const std::vector<const CommandInfo*>& infos) {
  auto near = similar_names(name, infos);
  for (std::size_t k = 0; k < near.size(); ++k) fmt::print(err, "{}{}", k == 0 ? "; did you mean " : " or ", near[k]);
  fmt::print(err, "\n");
}

// Returns nullopt when no help was asked for, so the caller goes on with the call; otherwise the
// exit status, with the text already printed.
std::optional<int> answer_help(std::span<const std::string_view> args, const std::vector<const CommandInfo*>& infos,
                               std::string_view usage, std::FILE* out, std::FILE* err) {
  // Options come first ("--local help <command>" is help as much as "help <command>").
  std::size_t first = 0;
  // Options that take a value skip two words, so "--url X help list_todos" gives first = 2. A
  // missing value can push first past the end, hence the size checks below.
  while (first < args.size() && args[first].starts_with("-") && args[first] != "--help" && args[first] != "-h")
    first += (args[first] == "--url" || args[first] == "--token-file") ? 2 : 1;
  bool asked = first < args.size() && args[first] == "help";
  std::optional<std::string_view> named;
  for (std::size_t i = first; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") asked = true;
    else if (!args[i].starts_with("-") && !named && !(i > 0 && (args[i - 1] == "--url" || args[i - 1] == "--token-file")) &&
             !(i == first && args[i] == "help"))
      named = args[i];
  }
  // Tells "help <name>" from "<name> --help": with an unknown name the first is an error with
  // status 2, while the second falls through to the general listing with status 0.
  const bool help_word = first < args.size() && args[first] == "help";
  if (!asked) return std::nullopt;
  if (named) {
    if (const CommandInfo* c = info_named(infos, *named)) {
      fmt::print(out, "{}", command_usage(*c));
      return 0;
    }
  }
  if (help_word && named) {
    // "help <name>" of a name that is not a command.
    if (!info_named(infos, *named)) {
      fmt::print(err, "quorvane invoke: no command \"{}\"", *named);
      print_near(err, *named, infos);
      return 2;
    }
  }
  fmt::print(out, "{}\n{}\n"
                  "--text: what a person reads in place of the JSON: list_meetings as a table, get_meeting's transcript\n"
                  "and summary, list_todos with owner and due date, list_speakers and list_people with their meeting\n"
                  "counts, rename_speaker's outcome, recall_memory's answer with the meetings it cites.\n"
                  "errors: an error reply goes to stderr as one line, \"quorvane invoke: <error>\" (a class code such as\n"
                  "import_failed followed by its cause), exit 1; usage errors (an unknown option or command) and\n"
                  "arguments that are not JSON exit 2. quorvane invoke help <command> (or <command> --help) shows one command.\n",
             usage, commands_listing(infos));
  return 0;
}

}  // namespace shell::cli
