/*
 * Walks a parsed YAML document as if it were a stream of JSON tokens. cur_ is the node on offer,
 * and frames_ holds the open collections with the next link to visit in each. A caller peeks, then
 * reads the scalar or enters the collection; next_element, or next_key followed by object_colon,
 * moves cur_ to a child, and the call that finds no more children closes the frame. The first
 * failure is kept with its path and position, and later reads then report failure.
 */
#include "yaml/source.h"

#include <fmt/format.h>

namespace yaml {

namespace {

// Stands for the top node of a document that has none: a mapping with no keys and no position.
const Node kNoDocument{NodeKind::Mapping, ScalarStyle::Plain, {}, {}, {}, 0, 0};

}  // namespace

// The document is held by reference and must outlive this source. Counting at least one event
// keeps the alias limit at 100 or more; 50 events allow 5000 followed aliases.
NodeSource::NodeSource(const Document& doc, Schema schema)
    : doc_(doc),
      schema_(schema),
      cur_(doc.root() ? doc.root() : &kNoDocument),
      alias_limit_(kAliasFactor * (doc.event_count() ? doc.event_count() : 1)) {}

const Scalar& NodeSource::resolved() {
  // Peeking and then reading asks for the same node twice, so the result is kept per node address.
  // A reference returned earlier shows the new node's meaning after a refill.
  if (resolved_for_ != cur_) {
    resolved_ = cur_->kind == NodeKind::Scalar ? resolve(*cur_, schema_) : Scalar{};
    resolved_for_ = cur_;
  }
  return resolved_;
}

json::Tok NodeSource::peek() {
  if (failed_) return json::Tok::Invalid;
  switch (cur_->kind) {
    case NodeKind::Mapping: return json::Tok::Object;
    case NodeKind::Sequence: return json::Tok::Array;
    case NodeKind::Scalar: break;
  }
  const Scalar& s = resolved();
  switch (s.type) {
    case Scalar::Type::Null: return json::Tok::Null;
    case Scalar::Type::Bool: return s.b ? json::Tok::True : json::Tok::False;
    case Scalar::Type::UInt:
    case Scalar::Type::Int:
    case Scalar::Type::Float: return json::Tok::Number;
    case Scalar::Type::String: return json::Tok::String;
  }
  return json::Tok::Invalid;
}

bool NodeSource::read_bool(bool& out) {
  // The type is not checked here: a scalar that is no boolean gives false, so peek must have said
  // True or False first.
  out = resolved().b;
  return !failed_;
}

bool NodeSource::read_number(json::Number& out) {
  const Scalar& s = resolved();
  out.raw = cur_->value;
  switch (s.type) {
    case Scalar::Type::UInt: out.kind = json::Kind::UInt, out.u = s.u; break;
    case Scalar::Type::Int: out.kind = json::Kind::Int, out.i = s.i; break;
    default: out.kind = json::Kind::Float, out.f = s.f; break;
  }
  return !failed_;
}

bool NodeSource::read_string(std::string& out) {
  out = cur_->value;
  return !failed_;
}

bool NodeSource::read_string_view(std::string_view& out, std::string&) {
  out = cur_->value;
  return !failed_;
}

bool NodeSource::read_scalar_text(std::string& out) {
  if (cur_->kind != NodeKind::Scalar) return invalid_type("a string");
  out = cur_->value;
  return !failed_;
}

bool NodeSource::enter() {
  if (failed_) return false;
  // 128 open collections are allowed; entering one more fails.
  if (frames_.size() >= kMaxDepth) return fail(std::string(json::message::recursion_limit));
  frames_.push_back({cur_});
  return true;
}

bool NodeSource::follow(const Link& link) {
  // cur_ moves before the count is checked, so the error carries the position of the node the
  // alias leads to.
  cur_ = &doc_.node(link.node);
  if (link.alias && ++aliases_followed_ > alias_limit_) return fail("repetition limit exceeded");
  return true;
}

bool NodeSource::begin_array() { return enter(); }

bool NodeSource::next_element(bool& more) {
  if (failed_) return false;
  Frame& f = frames_.back();
  if (f.pos < f.node->count) {
    more = true;
    return follow(doc_.children(*f.node)[f.pos++]);
  }
  more = false;
  cur_ = f.node;
  frames_.pop_back();
  return true;
}

bool NodeSource::end_fixed_array() {
  if (failed_) return false;
  Frame& f = frames_.back();
  const bool longer = f.pos < f.node->count;
  const std::size_t count = f.node->count;
  cur_ = f.node;
  frames_.pop_back();
  // The frame is popped by now, so the path ends at the array itself. Three elements read as a
  // pair leave pos at 2 and count at 3, and the message gets 3.
  if (longer) return fail(json::message::invalid_length(count, json::message::fewer_elements));
  return true;
}

bool NodeSource::begin_object() { return enter(); }

bool NodeSource::next_key(bool& more, std::string_view& key) { return next_key_expecting(more, key, "a string"); }

bool NodeSource::next_key_expecting(bool& more, std::string_view& key, std::string_view expected) {
  if (failed_) return false;
  Frame& f = frames_.back();
  // pos stays on the key until object_colon; clearing at_value keeps path() from naming the
  // previous key meanwhile.
  f.at_value = false;
  if (f.pos < f.node->count) {
    more = true;
    if (!follow(doc_.children(*f.node)[f.pos])) return false;
    if (cur_->kind != NodeKind::Scalar) return invalid_type(expected);
    key = cur_->value;
    return true;
  }
  more = false;
  // Back to the mapping, so that an error raised after the last key, such as a lacking one, is
  // placed there. This must precede the pop, which invalidates f.
  cur_ = f.node;
  frames_.pop_back();
  return true;
}

bool NodeSource::object_colon() {
  if (failed_) return false;
  Frame& f = frames_.back();
  f.at_value = true;
  const Link link = doc_.children(*f.node)[f.pos + 1];
  // Advancing before follow lets path() find the key at pos - 2 even when follow fails. For the
  // second pair pos goes from 2 to 4, with the key at link 2 and the value at link 3.
  f.pos += 2;
  return follow(link);
}

bool NodeSource::parse_value(json::Value& out) {
  out = to_value(doc_, *cur_, schema_);
  return !failed_;
}

std::string NodeSource::found() {
  switch (cur_->kind) {
    case NodeKind::Mapping: return std::string(json::describe::map);
    case NodeKind::Sequence: return std::string(json::describe::sequence);
    case NodeKind::Scalar: break;
  }
  const Scalar& s = resolved();
  switch (s.type) {
    case Scalar::Type::Null: return std::string(json::describe::null);
    case Scalar::Type::Bool: return json::describe::boolean(s.b);
    case Scalar::Type::UInt: return json::describe::integer(static_cast<unsigned __int128>(s.u));
    case Scalar::Type::Int: return json::describe::integer(static_cast<__int128>(s.i));
    case Scalar::Type::Float: return json::describe::floating(s.f);
    case Scalar::Type::String: break;
  }
  return json::describe::string(cur_->value);
}

bool NodeSource::invalid_type(std::string_view expected) {
  if (failed_) return false;
  return fail(json::message::invalid_type(found(), expected));
}

// The keys and positions that lead to the value being read: "speakers[0].color". A mapping whose
// key is being looked at (not its value) adds nothing.
std::string NodeSource::path() const {
  std::string p;
  for (const Frame& f : frames_) {
    if (f.node->kind == NodeKind::Sequence) {
      // next_element has already stepped pos, so the element being read is pos - 1; zero means
      // none was visited.
      if (f.pos > 0) p += fmt::format("[{}]", f.pos - 1);
      continue;
    }
    if (!f.at_value || f.pos < 2) continue;
    const Node& key = doc_.node(doc_.children(*f.node)[f.pos - 2].node);
    if (!p.empty()) p.push_back('.');
    p += key.value;
  }
  return p;
}

bool NodeSource::fail(std::string msg) {
  // False comes back in both cases, so callers can return this call's result directly.
  if (failed_) return false;
  failed_ = true;
  const std::string p = path();
  err_.message = p.empty() ? std::move(msg) : p + ": " + msg;
  err_.line = cur_->start.line;
  err_.column = cur_->start.column;
  return false;
}

}  // namespace yaml
