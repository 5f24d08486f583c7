// vCard 3.0 and 4.0 (RFC 2426, RFC 6350): the parts of a card the address book needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peoplix::vcard {

struct Card {
  std::string uid;
  std::optional<std::string> family_name;  // none when the card has no N property
  std::string given_name;
  std::string formatted_name;  // FN
  std::string kind;            // KIND (4.0) or X-ADDRESSBOOKSERVER-KIND, lower case
  bool shown_as_company = false;  // X-ABShowAs:COMPANY
  std::vector<std::string> emails;
  std::vector<std::string> phones;
};

// Every card of a file's text (a file may hold several). Text that is not UTF-8 is read as
// Latin-1, the usual encoding of older exports. Lines that are not understood are skipped.
std::vector<Card> parse(std::string_view text);

// A new individual as a vCard 4.0 text with CRLF line ends and folded long lines.
std::string write_individual(std::string_view uid, std::string_view formatted_name, std::string_view given_name,
                             std::string_view family_name);

bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string repair_utf8(std::string_view s);

}  // namespace peoplix::vcard
