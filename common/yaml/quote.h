// Double-quoted YAML values written by hand into front matter. Every helper goes through one
// escape, so a value can never end its line, its quotes or the front matter it stands in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yaml {

// The inside of a double-quoted scalar: backslash and double quote escaped, line breaks and
// every control character written as escapes (\n, \r, \t, \xNN, and \N, \L, \P for the Unicode
// line breaks), so the value reads back exactly and stays on one line.
std::string escape_double_quoted(std::string_view text);
// The escaped text between double quotes: the one double-quoted scalar of hand-written lines.
std::string double_quoted(std::string_view text);
// The double-quoted form of the index pages (clusters, folders, labels, people books): backslash,
// double quote and line feed escaped, carriage returns dropped, every other byte as it is. The
// pages have always been written so, and a page written again keeps its bytes.
std::string double_quoted_dropping_cr(std::string_view text);

// One line per text: two blanks, "- " and the escaped text in double quotes; no line end.
std::vector<std::string> quoted_list_items(const std::vector<std::string>& texts);
// Each text escaped and wrapped in double quotes.
std::vector<std::string> quote_each(const std::vector<std::string>& texts);
std::vector<std::string> quote_each_escaping_backslashes(const std::vector<std::string>& texts);
// For each text: two blanks, "- ", the escaped text in double quotes and a line feed; concatenated.
std::string plain_quoted_list_lines(const std::vector<std::string>& texts);

}  // namespace yaml
