#include "json/document.h"
#include "json/reader.h"
#include "json/reader_internal.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace json {

// ---- the arena document, read the reader's way ----

// Reads through TextReader's own calls, so every error is the one json::parse reports.
class DocumentBuilder {
 public:
  DocumentBuilder(std::string_view text, Document& doc) : text_(text), r_(text), doc_(doc) {}

  bool build(Document::Node& out) {
    switch (r_.peek()) {
      case Tok::Null: out.set_kind(Kind::Null); return r_.read_null();
      case Tok::True:
      case Tok::False: out.set_kind(Kind::Bool); return r_.read_bool(out.flag);
      case Tok::Number: {
        Number n;
        if (!r_.read_number(n)) return false;
        out.set_kind(n.kind);
        if (n.kind == Kind::UInt)
          out.u = n.u;
        else if (n.kind == Kind::Int)
          out.i = n.i;
        else
          out.f = n.f;
        return true;
      }
      case Tok::String: {
        std::string_view s;
        if (!r_.read_string_view(s, scratch_)) return false;
        string_node(s, out);
        return true;
      }
      case Tok::Array: {
        if (!r_.begin_array()) return false;
        const std::size_t base = stack_.size();
        bool more;
        while (r_.next_element(more) && more) {
          Document::Node n;
          if (!build(n)) return false;
          stack_.push_back(n);
        }
        if (r_.failed()) return false;
        place(base, Kind::Array, stack_.size() - base, out);
        return true;
      }
      case Tok::Object: {
        if (!r_.begin_object()) return false;
        const std::size_t base = stack_.size();
        bool more;
        std::string_view k;
        while (r_.next_key(more, k) && more) {
          Document::Node key;
          string_node(k, key);
          Document::Node v;
          if (!r_.object_colon() || !build(v)) return false;
          stack_.push_back(key);
          stack_.push_back(v);
        }
        if (r_.failed()) return false;
        merge_duplicate_keys(base);
        place(base, Kind::Object, (stack_.size() - base) / 2, out);
        return true;
      }
      case Tok::Invalid: break;
    }
    return r_.skip_value();  // fails with the reader's own text for what stands here
  }

  bool finish() { return r_.finish(); }
  Error take_error() { return r_.take_error(); }

 private:
  // A view into the input stays one; a decoded string is copied into the arena.
  void string_node(std::string_view s, Document::Node& out) {
    out.set_kind(Kind::String);
    out.count = static_cast<std::uint32_t>(s.size());
    if (s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size()) {
      out.s = s.data();
      return;
    }
    if (!doc_.arena_) doc_.arena_ = std::make_unique<std::pmr::monotonic_buffer_resource>(std::size_t{16} << 10);
    char* p = static_cast<char*>(doc_.arena_->allocate(s.size() == 0 ? 1 : s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    doc_.arena_bytes_ += s.size();
    out.s = p;
  }

  // Children are moved into the tree in one block, once the container has ended.
  void place(std::size_t base, Kind kind, std::size_t count, Document::Node& out) {
    out.set_kind(kind);
    out.count = static_cast<std::uint32_t>(count);
    out.first = doc_.nodes_.size();
    doc_.nodes_.insert(doc_.nodes_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
    stack_.resize(base);
  }

  // A key given twice keeps its first place and takes the later value, as json::parse does.
  void merge_duplicate_keys(std::size_t base) {
    const std::size_t n = (stack_.size() - base) / 2;
    if (n < 2) return;
    auto key = [&](std::size_t i) -> const Document::Node& { return stack_[base + 2 * i]; };
    auto same = [](const Document::Node& a, const Document::Node& b) {
      return a.count == b.count && (a.count == 0 || (a.s[0] == b.s[0] && std::memcmp(a.s, b.s, a.count) == 0));
    };
    bool any = false;
    auto merge = [&](std::size_t first, std::size_t later) {
      if (!any) drop_.assign(n, 0);
      any = true;
      stack_[base + 2 * first + 1] = stack_[base + 2 * later + 1];
      drop_[later] = 1;
    };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
          if ((!any || !drop_[j]) && same(key(j), key(i))) {
            merge(j, i);
            break;
          }
    } else {
      seen_.clear();
      seen_.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        auto [at, fresh] = seen_.try_emplace(std::string_view(key(i).s, key(i).count), i);
        if (!fresh) merge(at->second, i);
      }
    }
    if (!any) return;
    std::size_t w = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (!drop_[i]) {
        stack_[base + 2 * w] = stack_[base + 2 * i];
        stack_[base + 2 * w + 1] = stack_[base + 2 * i + 1];
        ++w;
      }
    stack_.resize(base + 2 * w);
  }

  std::string_view text_;
  TextReader r_;
  Document& doc_;
  std::string scratch_;
  std::vector<Document::Node> stack_;
  std::vector<char> drop_;
  std::unordered_map<std::string_view, std::size_t> seen_;
};

std::expected<Document, Error> Document::parse(std::string_view text) {
  // Lengths and counts are kept in 32 bits; no string or container of a smaller text exceeds them.
  if (text.size() > UINT32_MAX) return std::unexpected(Error{"document larger than 4 GiB"});
  Document doc;
  // Most documents hold about one value per eight bytes of text.
  doc.nodes_.reserve(text.size() / 8 + 1);
  if (read_common_forms(text, doc, doc.root_)) return doc;
  // Something the fast pass leaves to the reader: read it all again, the reader's way.
  doc.nodes_.clear();
  doc.arena_.reset();
  doc.arena_bytes_ = 0;
  doc.root_ = Document::Node{};
  DocumentBuilder b(text, doc);
  if (!b.build(doc.root_) || !b.finish()) return std::unexpected(b.take_error());
  return doc;
}

}  // namespace json
