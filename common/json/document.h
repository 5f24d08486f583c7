// A parsed JSON document that allocates the way the fast DOM readers do: the whole tree is one
// array of 16-byte nodes, each container's children stored together, strings are views into the
// input unless they hold an escape, and decoded strings live in one monotonic arena. It reads
// with exactly the errors, positions, nesting limit and duplicate-key rule of json::parse (a key
// given twice keeps its first place and takes the later value), and it is read only.
//
//   auto doc = json::Document::parse(text);   // `text` must outlive the document
//   auto r = doc->root();  for (std::size_t i = 0; i < r.size(); ++i) use(r.key(i), r.value(i));
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "json/error.h"
#include "json/value.h"

namespace json {

class Document {
 public:
  struct Node {
    std::uint8_t kind_byte = 0;  // a Kind, kept in one byte so a node is 16 bytes
    bool flag = false;           // a Bool's value
    std::uint32_t count = 0;  // a string's length, an array's elements, an object's members
    union {
      std::uint64_t u = 0;
      std::int64_t i;
      double f;
      const char* s;
      std::uint64_t first;  // index of a container's first child node
    };
    Kind kind() const { return static_cast<Kind>(kind_byte); }
    void set_kind(Kind k) { kind_byte = static_cast<std::uint8_t>(k); }
  };
  static_assert(sizeof(Node) == 16);

  class Ref;

  // Texts up to 4 GiB.
  static std::expected<Document, Error> parse(std::string_view text);

  Ref root() const;
  // The tree as a Value, equal to what json::parse gives for the same text.
  Value to_value() const;

 private:
  friend class DocumentBuilder;
  friend class FastDocumentBuilder;
  std::vector<Node> nodes_;
  Node root_;
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  std::size_t arena_bytes_ = 0;
};

class Document::Ref {
 public:
  Ref(const Document* d, const Node* n) : doc_(d), n_(n) {}
  Kind kind() const { return n_->kind(); }
  bool as_bool() const { return n_->flag; }
  std::uint64_t as_uint() const { return n_->u; }
  std::int64_t as_int() const { return n_->i; }
  double as_float() const { return n_->f; }
  std::string_view as_string() const { return {n_->s, n_->count}; }
  // Elements of an array, members of an object.
  std::size_t size() const { return n_->count; }
  Ref operator[](std::size_t i) const { return {doc_, &doc_->nodes_[n_->first + i]}; }
  std::string_view key(std::size_t i) const { return Ref(doc_, &doc_->nodes_[n_->first + 2 * i]).as_string(); }
  Ref value(std::size_t i) const { return {doc_, &doc_->nodes_[n_->first + 2 * i + 1]}; }
  // The member's value; none when this is not an object or has no such key.
  std::optional<Ref> find(std::string_view key) const;

 private:
  const Document* doc_;
  const Node* n_;
};

}  // namespace json
