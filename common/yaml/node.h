// A YAML document as a tree of nodes, built from libyaml's events. Scalars keep their text as
// written, their style and their tag; every node keeps the position where it starts. An alias
// becomes a second link to the node of its anchor (an anchor counts once its node is complete,
// so the tree never holds a cycle).
//
// A syntax error does not throw the document away: the nodes read before the fault are kept,
// every open container closed at that point, and the error is held beside them. A record reader
// reads that partial tree first and reports its own error when it finds one there (typically a
// missing key), the syntax error otherwise. `load` is for callers that want the error at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.h"

namespace yaml {

using Error = json::Error;

inline constexpr std::string_view more_than_one_document =
    "deserializing from YAML containing more than one document is not supported";

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Mark {
  std::size_t line = 0;  // from 1
  std::size_t column = 0;  // from 1
};

// One link from a container to a child; `alias` is set when the child was reached through `*name`.
struct Link {
  std::uint32_t node = 0;
  bool alias = false;
};

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  Mark start;
  std::string tag;    // as resolved by libyaml ("tag:yaml.org,2002:str"); empty for none
  std::string value;  // the scalar's text
  std::uint32_t first = 0;  // children in Document::links: a sequence's items, a mapping's key and
  std::uint32_t count = 0;  // value links one after the other (count is the number of links)
};

// One key's entries in a root mapping, as Document::top_level_quick reports them.
struct QuickEntry {
  std::optional<Node> first, last;
};

class Document {
 public:
  // Never fails: a syntax error is held in error() beside the nodes read before it. Reading
  // stops with the error "more than <max_nodes> nodes" once the tree would pass `max_nodes`, so
  // a hostile file costs no more than that.
  static Document parse(std::string_view text, std::size_t max_nodes = SIZE_MAX);
  // Fails on a syntax error or a second document.
  static std::expected<Document, Error> load(std::string_view text, std::size_t max_nodes = SIZE_MAX);
  // `parse` is the quick reader where it answers, else libyaml's events; the two give the same
  // tree. The quick reader takes only the block layout our writer produces (keys, plain and
  // simply quoted text, block sequences and mappings, [] and {}) and answers none for anything
  // else, including any text that would make libyaml fail.
  static std::optional<Document> parse_quick(std::string_view text, std::size_t max_nodes = SIZE_MAX);
  static Document parse_events(std::string_view text, std::size_t max_nodes = SIZE_MAX);
  // For readers of a few top-level entries: what parse_quick's root mapping holds under each of
  // `keys` (its first and its last entry's value node, without children), the rest of the tree
  // read but not kept. None where parse_quick answers none.
  static std::optional<std::vector<QuickEntry>> top_level_quick(std::string_view text,
                                                                      std::span<const std::string_view> keys,
                                                                      std::size_t max_nodes = SIZE_MAX);

  // None for a stream without a document (empty text, only comments).
  const Node* root() const { return root_ ? &nodes_[*root_] : nullptr; }
  const Node& node(std::uint32_t index) const { return nodes_[index]; }
  std::span<const Link> children(const Node& n) const { return {links_.data() + n.first, n.count}; }
  // The value of `key` in a mapping (the first entry whose key is a scalar with that text); none
  // for anything that is not a mapping.
  const Node* get(const Node& mapping, std::string_view key) const;

  const std::optional<Error>& error() const { return error_; }
  bool too_many_nodes() const { return too_many_; }
  bool several_documents() const { return several_; }
  // How many events libyaml produced; the bound on alias following is a multiple of it.
  std::size_t event_count() const { return events_; }

 private:
  friend class QuickReader;
  std::vector<Node> nodes_;
  std::vector<Link> links_;
  std::optional<std::uint32_t> root_;
  std::optional<Error> error_;
  bool several_ = false;
  bool too_many_ = false;
  std::size_t events_ = 0;
};

// True for a plain scalar that holds nothing: YAML's "no value".
inline bool is_empty_plain(const Node& n) {
  return n.kind == NodeKind::Scalar && n.style == ScalarStyle::Plain && n.tag.empty() && n.value.empty();
}

}  // namespace yaml
