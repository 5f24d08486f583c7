/*
 * Turns YAML text into a Document, using libyaml's event stream when the quick path gives no
 * result. Nodes sit in one array and refer to their children as a run in a second array of links,
 * so the tree is held together by indexes, not pointers. Parsing records an error inside the
 * Document and keeps what was read before it; load is the strict entry that turns such an error,
 * or a second document, into a failure. Lookups by key then walk the finished arrays.
 */
#include "yaml/node.h"

#include <yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace yaml {

namespace {

// Ties the libyaml parser's lifetime to a scope. Copying is barred because two copies would free
// the same buffers.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&p_);
    // libyaml keeps a pointer to the text and does not copy it, so the text must outlive this
    // object.
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() { yaml_parser_delete(&p_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_;
};

// Holds one libyaml event and frees it on leaving scope, but only if the parser filled it. Call
// next once per object: a second call would overwrite the event without freeing the first.
class Event {
 public:
  Event() = default;
  ~Event() {
    if (filled_) yaml_event_delete(&e_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool next(yaml_parser_t* p) {
    filled_ = yaml_parser_parse(p, &e_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return e_; }
  const yaml_event_t* operator->() const { return &e_; }

 private:
  yaml_event_t e_{};
  bool filled_ = false;
};

Mark mark_of(const yaml_mark_t& m) { return {m.line + 1, m.column + 1}; }

// Reader errors (bad UTF-8) carry a byte offset rather than a mark.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  Mark m{1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // UTF-8 continuation bytes (binary 10xxxxxx) do not advance the column, so it counts
      // characters: "é" is C3 A9, and only C3 adds one.
      ++m.column;
    }
  }
  return m;
}

Error parser_error(yaml_parser_t* p, std::string_view text) {
  Error e;
  const std::string problem = p->problem ? p->problem : "unknown YAML error";
  Mark m;
  if (p->error == YAML_READER_ERROR) {
    e.message = problem;
    m = mark_at_offset(text, p->problem_offset);
  } else {
    // The context says what was being parsed and the problem what went wrong; libyaml may leave
    // the context null.
    e.message = p->context ? fmt::format("{}: {}", p->context, problem) : problem;
    m = mark_of(p->problem_mark);
  }
  e.line = m.line;
  e.column = m.column;
  return e;
}

// libyaml leaves a tag or anchor null when the text has none; that reads as empty here. Other
// input must end in NUL.
std::string_view text_of(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : std::string_view(); }

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

}  // namespace

Document Document::parse(std::string_view text, std::size_t max_nodes) {
  if (auto quick = parse_quick(text, max_nodes)) return std::move(*quick);
  return parse_events(text, max_nodes);
}

Document Document::parse_events(std::string_view text, std::size_t max_nodes) {
  Document d;
  // Roughly one node per dozen bytes of front matter; saves regrowing the arrays.
  d.nodes_.reserve(std::min(text.size() / 12, max_nodes) + 4);
  d.links_.reserve(std::min(text.size() / 12, max_nodes) + 4);
  Parser parser(text);
  // A sequence or mapping whose end has not been read yet. Its links wait here because nested
  // collections finish first and would otherwise put their own links in the middle of its run.
  struct Open {
    std::uint32_t node;
    std::vector<Link> links;
    std::string anchor;
  };
  std::vector<Open> open;
  std::unordered_map<std::string, std::uint32_t> anchors;
  int documents = 0;

  auto attach = [&](Link link) {
    if (open.empty())
      d.root_ = link.node;
    else
      open.back().links.push_back(link);
  };
  // Gives back an index, since a reference would not survive the array growing on a later call.
  auto add_node = [&](NodeKind kind, const yaml_mark_t& start, const yaml_char_t* tag) {
    Node n;
    n.kind = kind;
    n.start = mark_of(start);
    n.tag = std::string(text_of(tag));
    d.nodes_.push_back(std::move(n));
    return static_cast<std::uint32_t>(d.nodes_.size() - 1);
  };
  auto close_top = [&] {
    Open top = std::move(open.back());
    // The entry must be gone before attach runs below, or the collection would be linked into
    // itself instead of its parent.
    open.pop_back();
    Node& n = d.nodes_[top.node];
    // A mapping cut short by a syntax error may end on a key without its value.
    if (n.kind == NodeKind::Mapping && top.links.size() % 2 != 0) top.links.pop_back();
    // Inner collections are stored first: for {a: [1, 2]} the sequence takes links 0 and 1, then
    // the mapping gets first = 2 and count = 2.
    n.first = static_cast<std::uint32_t>(d.links_.size());
    n.count = static_cast<std::uint32_t>(top.links.size());
    d.links_.insert(d.links_.end(), top.links.begin(), top.links.end());
    // The anchor is registered only at the end of the collection, so an alias inside it cannot
    // lead back to it and the links form no cycle. A later anchor of the same name replaces the
    // earlier one.
    if (!top.anchor.empty()) anchors[top.anchor] = top.node;
    attach({top.node, false});
  };

  for (bool done = false; !done;) {
    // A new object each turn, so the event is freed at the end of the turn, on the breaks as well.
    Event ev;
    if (!ev.next(parser.get())) {
      // Collections still open are closed after the loop, innermost first, so the part already
      // read hangs together under the root.
      d.error_ = parser_error(parser.get(), text);
      break;
    }
    ++d.events_;
    // Tested before the node is added: with a limit of 2, the third scalar, sequence or mapping
    // stops the parse. An alias adds a link but no node, so it does not count.
    if (d.nodes_.size() >= max_nodes &&
        (ev->type == YAML_SCALAR_EVENT || ev->type == YAML_SEQUENCE_START_EVENT || ev->type == YAML_MAPPING_START_EVENT)) {
      const Mark m = mark_of(ev->start_mark);
      d.error_ = Error{fmt::format("more than {} nodes", max_nodes), m.line, m.column};
      d.too_many_ = true;
      break;
    }
    switch (ev->type) {
      case YAML_STREAM_END_EVENT: done = true; break;
      case YAML_DOCUMENT_START_EVENT:
        // The second document is noticed at its start and not read; the root stays that of the
        // first.
        if (++documents > 1) {
          d.several_ = true;
          done = true;
        }
        break;
      case YAML_ALIAS_EVENT: {
        auto it = anchors.find(std::string(text_of(ev->data.alias.anchor)));
        if (it == anchors.end()) {
          const Mark m = mark_of(ev->start_mark);
          d.error_ = Error{"unknown anchor", m.line, m.column};
          done = true;
          break;
        }
        // The link points at the node that already exists, and true marks it as an alias.
        attach({it->second, true});
        break;
      }
      case YAML_SCALAR_EVENT: {
        const std::uint32_t idx = add_node(NodeKind::Scalar, ev->start_mark, ev->data.scalar.tag);
        Node& n = d.nodes_[idx];
        n.style = style_of(ev->data.scalar.style);
        // The length is passed because a double-quoted scalar may contain a NUL, which would end a
        // C string early.
        n.value.assign(reinterpret_cast<const char*>(ev->data.scalar.value), ev->data.scalar.length);
        if (ev->data.scalar.anchor) anchors[std::string(text_of(ev->data.scalar.anchor))] = idx;
        attach({idx, false});
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        open.push_back({add_node(NodeKind::Sequence, ev->start_mark, ev->data.sequence_start.tag), {},
                        std::string(text_of(ev->data.sequence_start.anchor))});
        break;
      case YAML_MAPPING_START_EVENT:
        open.push_back({add_node(NodeKind::Mapping, ev->start_mark, ev->data.mapping_start.tag), {},
                        std::string(text_of(ev->data.mapping_start.anchor))});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open.empty()) close_top();
        break;
      default: break;
    }
  }
  while (!open.empty()) close_top();
  return d;
}

std::expected<Document, Error> Document::load(std::string_view text, std::size_t max_nodes) {
  Document d = parse(text, max_nodes);
  // An error wins over the several-documents flag, as its place in the text is known.
  if (d.error_) return std::unexpected(*d.error_);
  if (d.several_) return std::unexpected(Error{std::string(more_than_one_document)});
  return d;
}

// Compares keys in order, so the first of two equal keys wins. The result is null for a missing
// key or for a node that is not a mapping; otherwise it points into this Document and must not
// outlive it.
const Node* Document::get(const Node& mapping, std::string_view key) const {
  if (mapping.kind != NodeKind::Mapping) return nullptr;
  auto links = children(mapping);
  // Links alternate between key and value, hence the step of 2.
  for (std::size_t i = 0; i + 1 < links.size(); i += 2) {
    const Node& k = nodes_[links[i].node];
    if (k.kind == NodeKind::Scalar && k.value == key) return &nodes_[links[i + 1].node];
  }
  return nullptr;
}

}  // namespace yaml
