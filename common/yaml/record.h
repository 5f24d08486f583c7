// Reading and writing described records (json::Record, json::Enum) as YAML: the same
// descriptions as for JSON.
//
//   auto meta = yaml::from_yaml<MeetingMeta>(front_matter);   // the core schema
//   std::string text = yaml::to_yaml(block);                    // block style, ends with "\n"
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/record.h"
#include "yaml/node.h"
#include "yaml/scalar.h"
#include "yaml/source.h"
#include "yaml/writer.h"

namespace yaml {

// Reads a document's top node as one T. A syntax error or a second document is reported after
// what could be read, so an error the record finds before the fault comes first.
template <class T>
std::expected<T, Error> from_document(const Document& doc, Schema schema = Schema::Core) {
  NodeSource s(doc, schema);
  T out{};
  if (!json::Codec<T>::read(s, out)) return std::unexpected(s.take_error());
  if (doc.error()) return std::unexpected(*doc.error());
  if (doc.several_documents()) return std::unexpected(Error{std::string(more_than_one_document)});
  return out;
}

template <class T>
std::expected<T, Error> from_yaml(std::string_view text, Schema schema = Schema::Core) {
  return from_document<T>(Document::parse(text), schema);
}

template <class T>
std::string to_yaml(const T& v) {
  BlockWriter w;
  json::Codec<T>::write(w, v);
  return w.take();
}

}  // namespace yaml
