#include "commands/library/todos.h"

#include "storage/user_config.h"
#include "text/text.h"

#include <fmt/format.h>

#include "text/text.h"
#include "yaml/scalar.h"

namespace commands::todos {

// A stored name of blanks trims to empty and counts as not set.
std::expected<std::optional<std::string>, std::string> get_profile_name() {
  std::string name = text::trim(storage::user_config::load().name);
  if (name.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(name));
}

// A blank name is passed on as an empty one, which get_profile_name reports as none.
std::expected<void, std::string> set_profile_name(std::string_view name) {
  if (auto r = storage::user_config::update_name(text::trim(name)); !r) return std::unexpected(r.error());
  return {};
}


namespace {

// Accepts a null mapping so that the root of an empty front matter can be passed in unchecked.
const yaml::Node* get(const yaml::Document& doc, const yaml::Node* mapping, std::string_view key) {
  return mapping ? doc.get(*mapping, key) : nullptr;
}

// The Core schema decides the type, not the look of the text: a plain 5 is a number and fails,
// while !!str 7 passes. Core has no date type, so an unquoted 2024-06-01 passes too.
bool is_string(const yaml::Node* n) {
  return n && n->kind == yaml::NodeKind::Scalar &&
         yaml::resolve(*n, yaml::Schema::Core).type == yaml::Scalar::Type::String;
}

std::optional<std::string> text_of(const yaml::Node* n) {
  if (!is_string(n)) return std::nullopt;
  return n->value;
}

}  // namespace

// Offsets count from the start of the text, leading blanks included. For "---\na: 1\n---\nbody"
// the YAML is the 5 bytes from offset 4 and body_offset is 13.
std::expected<TodosFrontMatter, std::string> split_todos_frontmatter(std::string_view text) {
  std::size_t lead = 0;
  while (lead < text.size() && (text[lead] == ' ' || text[lead] == '\t' || text[lead] == '\n' || text[lead] == '\r'))
    ++lead;
  // This tests three characters only; the loop below still needs whole lines that trim to "---".
  if (text.substr(lead, 3) != "---") return std::unexpected(std::string("missing leading `---` frontmatter opener"));

  std::optional<std::size_t> yaml_start;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    // A last line without a newline ends at text.size(), so the loop stops and body_offset stays
    // within the text.
    const std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(start, (lf == std::string_view::npos ? text.size() : lf) - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (text::trim(line) == "---") {
      if (!yaml_start) {
        yaml_start = next;
      } else {
        // The slice ends where the closing line starts, so neither delimiter reaches the YAML
        // parser.
        auto doc = yaml::Document::load(text.substr(*yaml_start, start - *yaml_start));
        if (!doc) return std::unexpected(fmt::format("yaml parse: {}", doc.error().text()));
        return TodosFrontMatter{std::move(*doc), next};
      }
    }
    start = next;
  }
  return std::unexpected(std::string("frontmatter never closed (missing trailing `---`)"));
}

// Pairs are taken from left to right, so "***a" becomes "*a". Trimming comes last because removing
// markers can bare blanks: "** **" ends up empty.
std::string strip_bold_markers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && ((s[i] == '*' && s[i + 1] == '*') || (s[i] == '_' && s[i + 1] == '_'))) {
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return text::trim(out);
}

std::optional<std::string> mapping_get_text(const yaml::Document& doc, const yaml::Node& value, std::string_view key) {
  return text_of(doc.get(value, key));
}

bool is_known_todo_status(std::string_view word) {
  return word == "open" || word == "trash" || word == "others" || word == "archive" || word == "finished";
}

// A status is stored as written, without a check against is_known_todo_status.
std::expected<TodosFile, std::string> parse_todos_file(std::string_view text) {
  auto fm = split_todos_frontmatter(text);
  if (!fm) return std::unexpected(fm.error());
  // The nodes used below belong to this document, so fm has to live until the walk is done; the
  // records hold copies of the strings.
  const yaml::Document& doc = fm->yaml;
  const yaml::Node* root = doc.root();
  TodosFile out;
  // An unquoted number is no string, so "meeting_id: 5" counts as missing.
  auto id = root ? mapping_get_text(doc, *root, "meeting_id") : std::nullopt;
  if (!id) return std::unexpected(std::string("frontmatter missing meeting_id"));
  out.meeting_id = std::move(*id);

  const yaml::Node* list = get(doc, root, "todos");
  // A meeting without a to-do list is valid and gives no items.
  if (!list || list->kind != yaml::NodeKind::Sequence) return out;
  for (const yaml::Link& link : doc.children(*list)) {
    const yaml::Node& item = doc.node(link.node);
    if (item.kind != yaml::NodeKind::Mapping) continue;
    TodoItem t;
    auto item_id = mapping_get_text(doc, item, "id");
    // The id must be a non-empty string; an item with a plain numeric id is dropped.
    if (!item_id || item_id->empty()) continue;
    t.id = std::move(*item_id);
    t.text = strip_bold_markers(mapping_get_text(doc, item, "text").value_or(""));
    if (auto a = mapping_get_text(doc, item, "assignee")) {
      std::string clean = strip_bold_markers(*a);
      if (!clean.empty()) t.assignee = std::move(clean);
    }
    t.due = mapping_get_text(doc, item, "due");
    t.due_raw = mapping_get_text(doc, item, "due_raw");
    // The default covers a missing or non-string entry; an empty string is kept.
    t.cluster = mapping_get_text(doc, item, "cluster").value_or("unsorted");
    t.status = mapping_get_text(doc, item, "status").value_or("open");
    t.created_at = mapping_get_text(doc, item, "created_at");
    const yaml::Node* source = doc.get(item, "source");
    if (source && source->kind == yaml::NodeKind::Mapping) {
      t.has_source = true;
      t.ts = mapping_get_text(doc, *source, "ts");
      t.quote = mapping_get_text(doc, *source, "quote");
      // Core resolves whole and fractional numbers to different types, so each is converted from
      // its own field. Text such as "high" leaves the confidence at 0.
      if (const yaml::Node* c = doc.get(*source, "confidence"); c && c->kind == yaml::NodeKind::Scalar) {
        const yaml::Scalar s = yaml::resolve(*c, yaml::Schema::Core);
        if (s.type == yaml::Scalar::Type::Float) t.confidence = static_cast<float>(s.f);
        if (s.type == yaml::Scalar::Type::UInt) t.confidence = static_cast<float>(s.u);
        if (s.type == yaml::Scalar::Type::Int) t.confidence = static_cast<float>(s.i);
      }
      if (const yaml::Node* f = doc.get(*source, "flagged"); f && f->kind == yaml::NodeKind::Scalar) {
        const yaml::Scalar s = yaml::resolve(*f, yaml::Schema::Core);
        // A quoted "yes" is a string, so the flag stays false.
        if (s.type == yaml::Scalar::Type::Bool) t.flagged = s.b;
      }
    }
    out.todos.push_back(std::move(t));
  }
  return out;
}

}  // namespace commands::todos
