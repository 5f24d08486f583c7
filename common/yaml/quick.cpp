// The quick reader: the block layout our writer produces (and most hand edits keep), read
// without libyaml's event machinery. It takes only text whose meaning is plain from its lines
// alone, and gives up (for libyaml to read) on anything else: comments, blank lines, tabs,
// carriage returns, anchors, aliases, tags, directives, document markers, flow collections other
// than [] and {}, block scalars, quoted text with escapes or doubled quotes, plain text that
// could run on to the next line or end in a comment, and any line at an indentation no open
// collection expects. Within that layout its tree (nodes, styles, marks, links, the event count)
// is the one libyaml's events give.
#include <array>
#include <cstdint>
#include <optional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <span>
#include <string_view>
#include <vector>

#include "yaml/node.h"

namespace yaml {

namespace {
namespace quick {

constexpr std::size_t kMaxDepth = 32;
// libyaml refuses a simple key longer than 1,024 characters; ours stay far below.
constexpr std::size_t kMaxKey = 128;

// Every byte printable as YAML wants it, with no character that breaks a line other than the
// line feed: ASCII from the blank to the tilde, and UTF-8 from U+00A0 on, without U+2028,
// U+2029, U+FEFF and the surrogates and non-characters U+FFFE, U+FFFF.
bool plain_bytes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are printable ASCII or line feeds, as nearly all are.
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // Bytes from 0x20 to 0x7E: above 0x1F and below 0x7F as signed bytes (which also puts
      // every byte from 0x80 outside).
      const __m128i printable =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F)));
      const __m128i ok = _mm_or_si128(printable, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
      if (_mm_movemask_epi8(ok) != 0xFFFF) break;
      p += 16;
    }
    if (p == end) break;
#endif
    const unsigned char c = *p;
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      ++p;
      continue;
    }
    std::uint32_t cp;
    int n;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 3;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int k = 1; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3F);
    }
    // Over-long forms, surrogates and what lies beyond Unicode are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
    p += n + 1;
  }
  return true;
}

constexpr auto kKeyChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  return t;
}();

bool key_char(char c) { return kKeyChars[static_cast<unsigned char>(c)]; }

// The length of a key that starts `s`: a letter, digit or underscore, then letters, digits,
// underscores, dashes and dots, then ':' with a blank or the line's end after it. 0 for none.
std::size_t key_length(std::string_view s) {
  if (s.empty() || s[0] == '-' || s[0] == '.' || !key_char(s[0])) return 0;
  std::size_t n = 1;
  while (n < s.size() && key_char(s[n])) ++n;
  if (n > kMaxKey || n >= s.size() || s[n] != ':') return 0;
  if (n + 1 < s.size() && s[n + 1] != ' ') return 0;
  return n;
}

// Plain text that ends where its line ends and means itself: no indicator first (a dash only
// before a digit), no ": " or " #" inside, no ':' or blank at the end.
bool plain_scalar(std::string_view s) {
  if (s.empty()) return false;
  switch (s[0]) {
    case '-':
      if (s.size() < 2 || s[1] < '0' || s[1] > '9') return false;
      break;
    case '?': case ':': case ',': case '[': case ']': case '{': case '}': case '#': case '&': case '*':
    case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`': case ' ':
      return false;
    default:
      break;
  }
  if (s.back() == ' ' || s.back() == ':') return false;
  // Both pairs hold a blank: only the blanks need a look at their neighbours.
  for (std::size_t i = s.find(' '); i != std::string_view::npos; i = s.find(' ', i + 1)) {
    if (i > 0 && s[i - 1] == ':') return false;
    if (i + 1 < s.size() && s[i + 1] == '#') return false;
  }
  return true;
}

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool item_at(std::string_view line, std::size_t indent) {
  return line.size() > indent + 1 && indent_of(line) == indent && line[indent] == '-' && line[indent + 1] == ' ';
}

}  // namespace quick
}  // namespace

class QuickReader {
 public:
  // Builds the tree into `d`; without one, only notes the top-level entries of `keys` in `top`.
  QuickReader(Document* d, std::size_t max_nodes, std::span<const std::string_view> keys = {},
              std::vector<QuickEntry>* top = nullptr)
      : d_(d), max_nodes_(max_nodes), keys_(keys), top_(top) {}

  bool read(std::string_view text) {
    if (text.empty() || !quick::plain_bytes(text)) return false;
    // Lines of front matter run to a few dozen bytes.
    lines_.reserve(text.size() / 16 + 8);
    while (!text.empty()) {
      const std::size_t lf = text.find('\n');
      lines_.push_back(text.substr(0, lf));
      if (lf == std::string_view::npos) break;
      text.remove_prefix(lf + 1);
    }
    // The root: a mapping from the first column of the first line.
    if (quick::indent_of(lines_[0]) != 0 || !quick::key_length(lines_[0])) return false;
    std::uint32_t root;
    if (!mapping(0, false, 0, root)) return false;
    if (i_ != lines_.size()) return false;
    if (!d_) return true;
    d_->root_ = root;
    // Stream, document, each scalar once and each collection twice (start and end).
    d_->events_ = 4;
    for (const Node& n : d_->nodes_) d_->events_ += n.kind == NodeKind::Scalar ? 1 : 2;
    return true;
  }

 private:
  bool add(NodeKind kind, std::size_t line, std::size_t column, std::uint32_t& index) {
    if (count_ >= max_nodes_) return false;
    index = static_cast<std::uint32_t>(count_++);
    if (capture_) {
      // The value of a top-level entry asked for: its first node.
      taken_ = Node{};
      taken_.kind = kind;
      taken_.start = {line + 1, column + 1};
      taken_index_ = index;
      capture_ = false;
    }
    if (!d_) return true;
    Node& n = d_->nodes_.emplace_back();
    n.kind = kind;
    n.start = {line + 1, column + 1};
    return true;
  }

  void set_text(std::uint32_t index, ScalarStyle style, std::string_view text) {
    if (d_) {
      Node& n = d_->nodes_[index];
      n.style = style;
      n.value.assign(text);
    } else if (index == taken_index_) {
      taken_.style = style;
      taken_.value.assign(text);
    }
  }

  void close(std::uint32_t node, const std::vector<Link>& links) {
    if (!d_) return;
    Node& n = d_->nodes_[node];
    n.first = static_cast<std::uint32_t>(d_->links_.size());
    n.count = static_cast<std::uint32_t>(links.size());
    d_->links_.insert(d_->links_.end(), links.begin(), links.end());
  }

  void link(std::vector<Link>& links, std::uint32_t node) {
    if (d_) links.push_back({node, false});
  }

  // Which of the keys asked for `key` is, if any.
  std::optional<std::size_t> asked(std::string_view key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return std::nullopt;
  }

  // A value written on its line from `column`: [], {}, quoted text without escapes, plain text.
  bool inline_value(std::string_view s, std::size_t column, std::uint32_t& index) {
    if (s == "[]" || s == "{}") {
      if (!add(s == "[]" ? NodeKind::Sequence : NodeKind::Mapping, i_, column, index)) return false;
      close(index, {});
      return true;
    }
    ScalarStyle style = ScalarStyle::Plain;
    std::string_view value = s;
    if (s[0] == '\'' || s[0] == '"') {
      const char q = s[0];
      if (s.size() < 2 || s.back() != q) return false;
      value = s.substr(1, s.size() - 2);
      if (value.find(q) != std::string_view::npos) return false;
      if (q == '"' && value.find('\\') != std::string_view::npos) return false;
      style = q == '"' ? ScalarStyle::DoubleQuoted : ScalarStyle::SingleQuoted;
    } else if (!quick::plain_scalar(s)) {
      return false;
    }
    if (!add(NodeKind::Scalar, i_, column, index)) return false;
    set_text(index, style, value);
    return true;
  }

  // The value after a key whose line ends at its colon: a sequence or mapping on the lines
  // below, else no value (an empty plain scalar just after the colon, as libyaml marks it).
  bool block_value(std::size_t indent, std::size_t key_line, std::size_t after_colon, std::size_t depth,
                   std::uint32_t& index) {
    if (i_ < lines_.size()) {
      const std::string_view next = lines_[i_];
      const std::size_t n = quick::indent_of(next);
      if (quick::item_at(next, n) && n >= indent) return sequence(n, depth + 1, index);
      if (n > indent) {
        if (!quick::key_length(next.substr(n))) return false;
        return mapping(n, false, depth + 1, index);
      }
    }
    return add(NodeKind::Scalar, key_line, after_colon, index);
  }

  // A block mapping whose keys stand at `indent`; `inline_first` when its first key follows the
  // "- " of a sequence item on the current line.
  bool mapping(std::size_t indent, bool inline_first, std::size_t depth, std::uint32_t& index) {
    if (depth > quick::kMaxDepth) return false;
    if (!add(NodeKind::Mapping, i_, indent, index)) return false;
    std::vector<Link> links;
    for (bool first = true;; first = false) {
      const std::string_view line = lines_[i_];
      if (!(first && inline_first) && (quick::indent_of(line) != indent)) return false;
      const std::string_view rest = line.substr(indent);
      const std::size_t k = quick::key_length(rest);
      if (!k) return false;
      std::uint32_t key;
      if (!add(NodeKind::Scalar, i_, indent, key)) return false;
      set_text(key, ScalarStyle::Plain, rest.substr(0, k));
      link(links, key);
      const auto wanted = !d_ && depth == 0 ? asked(rest.substr(0, k)) : std::nullopt;
      capture_ = wanted.has_value();
      std::uint32_t value;
      const std::size_t key_line = i_;
      if (rest.size() > k + 1) {
        const std::string_view v = rest.substr(k + 2);
        if (v.empty() || v[0] == ' ' || !inline_value(v, indent + k + 2, value)) return false;
        ++i_;
      } else {
        ++i_;
        if (!block_value(indent, key_line, indent + k + 1, depth, value)) return false;
      }
      link(links, value);
      if (wanted) {
        QuickEntry& e = (*top_)[*wanted];
        if (!e.first) e.first = taken_;
        e.last = std::move(taken_);
        taken_index_ = UINT32_MAX;
      }
      if (i_ == lines_.size()) break;
      const std::string_view next = lines_[i_];
      const std::size_t n = quick::indent_of(next);
      if (n < indent) break;
      // Deeper lines no value took, and items beside the keys, are left to libyaml.
      if (n > indent || quick::item_at(next, n)) return false;
    }
    close(index, links);
    return true;
  }

  // A block sequence whose dashes stand at `indent`.
  bool sequence(std::size_t indent, std::size_t depth, std::uint32_t& index) {
    if (depth > quick::kMaxDepth) return false;
    if (!add(NodeKind::Sequence, i_, indent, index)) return false;
    std::vector<Link> links;
    for (;;) {
      const std::string_view line = lines_[i_];
      if (!quick::item_at(line, indent)) return false;
      const std::string_view item = line.substr(indent + 2);
      if (item.empty() || item[0] == ' ') return false;
      std::uint32_t value;
      if (quick::key_length(item)) {
        if (!mapping(indent + 2, true, depth + 1, value)) return false;
      } else {
        if (!inline_value(item, indent + 2, value)) return false;
        ++i_;
      }
      link(links, value);
      if (i_ == lines_.size()) break;
      const std::string_view next = lines_[i_];
      const std::size_t n = quick::indent_of(next);
      if (n < indent || (n == indent && !quick::item_at(next, indent))) break;
      if (n > indent) return false;
    }
    close(index, links);
    return true;
  }

  Document* d_;
  std::size_t max_nodes_;
  std::span<const std::string_view> keys_;
  std::vector<QuickEntry>* top_;
  std::vector<std::string_view> lines_;
  std::size_t i_ = 0;
  std::size_t count_ = 0;  // nodes made
  bool capture_ = false;   // the next node is the value of an entry asked for
  Node taken_;
  std::uint32_t taken_index_ = UINT32_MAX;
};

std::optional<Document> Document::parse_quick(std::string_view text, std::size_t max_nodes) {
  Document d;
  // Front matters in this layout hold about one node per ten bytes.
  d.nodes_.reserve(std::min(text.size() / 8, max_nodes) + 4);
  d.links_.reserve(std::min(text.size() / 8, max_nodes) + 4);
  QuickReader reader(&d, max_nodes);
  if (!reader.read(text)) return std::nullopt;
  return d;
}

std::optional<std::vector<QuickEntry>> Document::top_level_quick(std::string_view text, std::span<const std::string_view> keys,
                                                                  std::size_t max_nodes) {
  std::vector<QuickEntry> top(keys.size());
  QuickReader reader(nullptr, max_nodes, keys, &top);
  if (!reader.read(text)) return std::nullopt;
  return top;
}

}  // namespace yaml
