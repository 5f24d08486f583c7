#include "yaml/quote.h"

#include <fmt/format.h>

namespace yaml {

std::string escape_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    // U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9) are line breaks to a YAML reader.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\N";
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto d = static_cast<unsigned char>(text[i + 2]);
      if (d == 0xA8 || d == 0xA9) {
        out += d == 0xA8 ? "\\L" : "\\P";
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string double_quoted(std::string_view text) { return "\"" + escape_double_quoted(text) + "\""; }

std::string double_quoted_dropping_cr(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (c != '\r') out += c;
  }
  return out + "\"";
}

std::vector<std::string> quoted_list_items(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back("  - " + double_quoted(t));
  return out;
}

std::vector<std::string> quote_each(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(double_quoted(t));
  return out;
}

std::vector<std::string> quote_each_escaping_backslashes(const std::vector<std::string>& texts) {
  return quote_each(texts);
}

std::string plain_quoted_list_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "  - \"" + escape_double_quoted(t) + "\"\n";
  return out;
}

}  // namespace yaml
