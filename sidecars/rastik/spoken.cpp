#include "spoken.h"

#include <cctype>

namespace rastik {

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
  for (const auto& [scale, name] : scales)
    if (n >= scale) return numberWords(n / scale) + " " + name + (n % scale ? " " + numberWords(n % scale) : "");
  return ones[0];
}

std::vector<std::string> spokenForms(std::string_view word) {
  std::vector<std::string> out;
  std::string current;
  std::string digits;
  auto split = [&](const std::string& words) {
    std::size_t at = 0;
    while (at < words.size()) {
      const std::size_t space = words.find(' ', at);
      out.push_back(words.substr(at, space == std::string::npos ? std::string::npos : space - at));
      if (space == std::string::npos) break;
      at = space + 1;
    }
  };
  auto flush = [&] {
    if (!digits.empty()) {
      // Longer runs are read out digit by digit, as a phone number is.
      if (digits.size() <= 12) split(numberWords(std::stoull(digits)));
      else
        for (char d : digits) out.push_back(numberWords(static_cast<unsigned long long>(d - '0')));
      digits.clear();
    }
    // An apostrophe at either end is a quotation mark.
    while (!current.empty() && current.back() == '\'') current.pop_back();
    std::size_t lead = 0;
    while (lead < current.size() && current[lead] == '\'') ++lead;
    if (lead < current.size()) out.push_back(current.substr(lead));
    current.clear();
  };
  for (std::size_t k = 0; k < word.size(); ++k) {
    const auto c = static_cast<unsigned char>(word[k]);
    if (std::isdigit(c)) {
      if (!current.empty()) flush();
      digits += static_cast<char>(c);
    } else if (c == ',' && !digits.empty() && k + 1 < word.size() && std::isdigit(static_cast<unsigned char>(word[k + 1]))) {
      continue;  // 10,000
    } else if (std::isalpha(c) || c >= 0x80 || (c == '\'' && !current.empty())) {
      if (!digits.empty()) flush();
      current += static_cast<char>(std::tolower(c));
    } else {
      flush();
      if (c == '%') out.push_back("percent");
      else if (c == '&') out.push_back("and");
    }
  }
  flush();
  return out;
}

namespace {

// The currency a written amount starts with, by its sign, in the singular and the plural.
struct Currency {
  std::string_view sign, one, many;
};
constexpr Currency kCurrencies[] = {
    {"$", "dollar", "dollars"}, {"\u00a3", "pound", "pounds"}, {"\u20ac", "euro", "euros"}};

bool isScale(const std::vector<std::string>& forms) {
  return forms.size() == 1 && (forms[0] == "thousand" || forms[0] == "million" || forms[0] == "billion" ||
                               forms[0] == "trillion");
}

}  // namespace

std::vector<std::vector<std::string>> spokenForms(const std::vector<std::string>& words) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& word : words) out.push_back(spokenForms(std::string_view(word)));
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Opening quotes or brackets may stand before the sign.
    std::string_view w = words[k];
    while (!w.empty() && (w.front() == '"' || w.front() == '(' || w.front() == '\'')) w.remove_prefix(1);
    for (const Currency& c : kCurrencies) {
      if (!w.starts_with(c.sign) || w.size() == c.sign.size() ||
          !std::isdigit(static_cast<unsigned char>(w[c.sign.size()])))
        continue;
      // A sign outside ASCII would read as a letter.
      out[k] = spokenForms(w.substr(c.sign.size()));
      const bool single = out[k] == std::vector<std::string>{"one"};
      const std::size_t into = k + 1 < words.size() && isScale(out[k + 1]) ? k + 1 : k;
      out[into].emplace_back(single && into == k ? c.one : c.many);
      break;
    }
  }
  return out;
}

}  // namespace rastik
