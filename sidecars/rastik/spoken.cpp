/*
 * Turns written words into the lower-case words a speaker would say, so "$5" gives "five dollars"
 * and "22nd" gives "twenty second". formsOf does the work, scanning one word byte by byte and
 * collecting either digits or letters until something ends the run. spokenForms returns that
 * result for a single word, while spokenWords also looks at neighbours and moves a currency behind
 * a following scale word.
 */
#include "spoken.h"

#include <cctype>

namespace rastik {

// Works down by recursion without "and" or hyphens: 1234 splits into 1 and 234, giving "one
// thousand two hundred thirty four".
std::string numberWords(unsigned long long n) {
  static const char* ones[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                               "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                               "eighteen", "nineteen"};
  static const char* tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
  if (n < 20) return ones[n];
  if (n < 100) return std::string(tens[n / 10]) + (n % 10 ? std::string(" ") + ones[n % 10] : "");
  if (n < 1000) return std::string(ones[n / 100]) + " hundred" + (n % 100 ? " " + numberWords(n % 100) : "");
  const std::pair<unsigned long long, const char*> scales[] = {
      {1000000000ULL, "billion"}, {1000000ULL, "million"}, {1000ULL, "thousand"}};
  // The largest scale must come first: 2500000 is taken as 2 million and a rest of 500000, not as
  // 2500 thousand.
  for (const auto& [scale, name] : scales)
    if (n >= scale) return numberWords(n / scale) + " " + name + (n % scale ? " " + numberWords(n % scale) : "");
  return ones[0];
}

namespace {

// The ordinal of a number in words: its last word made an ordinal ("twenty one" -> twenty first).
std::string ordinalWords(const std::string& words) {
  const std::size_t space = words.rfind(' ');
  const std::string head = space == std::string::npos ? "" : words.substr(0, space + 1);
  const std::string last = space == std::string::npos ? words : words.substr(space + 1);
  static const std::pair<const char*, const char*> irregular[] = {
      {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
      {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  for (const auto& [cardinal, ordinal] : irregular)
    if (last == cardinal) return head + ordinal;
  // "twenty" loses its "y" and becomes "twentieth"; words not caught so far just take "th", as in
  // "fourth" or "hundredth".
  if (last.ends_with('y')) return head + last.substr(0, last.size() - 1) + "ieth";
  return head + last + "th";
}

// The currency a written amount names by its sign, and its word for one and for more.
struct Currency {
  // The sign is a string because the euro and pound signs take several bytes in UTF-8.
  std::string_view sign, one, many;
};
constexpr Currency kCurrencies[] = {{"$", "dollar", "dollars"}, {"\u20ac", "euro", "euros"}, {"\u00a3", "pound", "pounds"}};

bool isScaleWord(const std::string& w) {
  return w == "hundred" || w == "thousand" || w == "million" || w == "billion" || w == "trillion";
}

// spokenForms, and whether its last form is a currency said after the amount.
std::vector<std::string> formsOf(std::string_view word, bool& endsInCurrency) {
  std::vector<std::string> out;
  std::string current;
  std::string digits;
  const Currency* currency = nullptr;  // a sign seen, waiting for its amount
  std::size_t currencyAt = std::string::npos;  // where its word went
  auto split = [&](const std::string& words) {
    std::size_t at = 0;
    while (at < words.size()) {
      const std::size_t space = words.find(' ', at);
      out.push_back(words.substr(at, space == std::string::npos ? std::string::npos : space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
  };
  auto flushDigits = [&](bool ordinal) {
    if (digits.empty()) return;
    // Longer runs are read out digit by digit, as a phone number is.
    if (digits.size() <= 12) {
      // Twelve digits keep the count of billions below 1000 and fit easily into the integer type.
      // Leading zeros vanish: "007" is said "seven".
      const std::string words = numberWords(std::stoull(digits));
      split(ordinal ? ordinalWords(words) : words);
    } else {
      for (char d : digits) out.push_back(numberWords(static_cast<unsigned long long>(d - '0')));
    }
    if (currency) {
      // Singular only if the first digit that is not zero is also the last and is a 1: "1" and
      // "001" give "dollar", while "21" and "0" give "dollars".
      const bool one = digits.find_first_not_of('0') == digits.size() - 1 && digits.back() == '1';
      currencyAt = out.size();
      out.emplace_back(one ? currency->one : currency->many);
      currency = nullptr;
    }
    digits.clear();
  };
  auto flush = [&] {
    flushDigits(false);
    // An apostrophe at either end is a quotation mark.
    while (!current.empty() && current.back() == '\'') current.pop_back();
    std::size_t lead = 0;
    while (lead < current.size() && current[lead] == '\'') ++lead;
    if (lead < current.size()) out.push_back(current.substr(lead));
    current.clear();
  };
  for (std::size_t k = 0; k < word.size(); ++k) {
    const auto c = static_cast<unsigned char>(word[k]);
    const Currency* sign = nullptr;
    for (const Currency& each : kCurrencies)
      if (word.substr(k).starts_with(each.sign)) sign = &each;
    if (sign) {
      flush();
      currency = sign;
      // The loop itself adds one more, so the three-byte euro sign is passed by adding two here.
      k += sign->sign.size() - 1;
    } else if (std::isdigit(c)) {
      if (!current.empty()) flush();
      digits += static_cast<char>(c);
    } else if (c == ',' && !digits.empty() && k + 1 < word.size() && std::isdigit(static_cast<unsigned char>(word[k + 1]))) {
      continue;  // 10,000
    } else if (std::isalpha(c) || c >= 0x80 || (c == '\'' && !current.empty())) {
      if (!digits.empty()) {
        // "1st", "22nd", "3rd", "4th": the suffix and nothing more of the word's letters.
        std::string suffix;
        for (std::size_t j = k; j < word.size() && j < k + 2; ++j)
          suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(word[j])));
        // The suffix must end the letters: "4th" is an ordinal, but "4the" is read as "four" and
        // "the".
        const bool ends = k + 2 >= word.size() || !std::isalpha(static_cast<unsigned char>(word[k + 2]));
        if (ends && (suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th")) {
          flushDigits(true);
          // Together with the loop's own step this passes both letters of the suffix.
          ++k;
          continue;
        }
        flushDigits(false);
      }
      // Bytes from 0x80 on come here too, so an accented letter stays inside its word.
      current += static_cast<char>(std::tolower(c));
    } else {
      // Any other character ends the run, so "well-known" gives two words. The flush must come
      // before the sign's own word for "50%" to read "fifty percent".
      flush();
      if (c == '%') out.push_back("percent");
      else if (c == '&') out.push_back("and");
    }
  }
  flush();
  endsInCurrency = currencyAt != std::string::npos && currencyAt + 1 == out.size();
  return out;
}

}  // namespace

std::vector<std::string> spokenForms(std::string_view word) {
  bool endsInCurrency = false;
  return formsOf(word, endsInCurrency);
}

// The result keeps one entry for each input word, at the same index. An entry is empty when its
// word has nothing to say, such as a lone "-".
std::vector<std::vector<std::string>> spokenWords(const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> forms;
  bool carried = false;  // the last word's currency waits for a scale word
  for (const auto& word : words) {
    bool endsInCurrency = false;
    forms.push_back(formsOf(word, endsInCurrency));
    auto& these = forms.back();
    if (carried && forms.size() > 1) {
      auto& previous = forms[forms.size() - 2];
      // For "$5" and "million" the entries start as "five dollars" and "million" and end as "five"
      // and "million dollars". The previous entry cannot be empty here, because its last word is
      // the currency.
      if (these.size() == 1 && isScaleWord(these[0])) {
        // After a scale word the currency is many: "one thousand pounds".
        std::string currency = previous.back();
        for (const Currency& c : kCurrencies)
          if (currency == c.one) currency = c.many;
        these.push_back(std::move(currency));
        previous.pop_back();
      }
    }
    carried = endsInCurrency;
  }
  return forms;
}

}  // namespace rastik
