#include "tool.h"

#include <optional>

#include "json/record.h"
#include "vcard.h"

namespace peoplix {
namespace {

struct AddResult {
  std::string mac_id;
};
struct ErrorResponse {
  std::string error;
};

}  // namespace
}  // namespace peoplix

template <>
struct json::Record<peoplix::ContactRecord> {
  static constexpr std::string_view name = "ContactRecord";
  static constexpr auto fields = std::tuple{
      json::required("mac_id", &peoplix::ContactRecord::mac_id),
      json::required("full_name", &peoplix::ContactRecord::full_name),
      json::required("emails", &peoplix::ContactRecord::emails),
      json::required("phones", &peoplix::ContactRecord::phones),
  };
};
template <>
struct json::Record<peoplix::AddResult> {
  static constexpr std::string_view name = "AddResult";
  static constexpr auto fields = std::tuple{json::required("mac_id", &peoplix::AddResult::mac_id)};
};
template <>
struct json::Record<peoplix::ErrorResponse> {
  static constexpr std::string_view name = "ErrorResponse";
  static constexpr auto fields = std::tuple{json::required("error", &peoplix::ErrorResponse::error)};
};

namespace peoplix {
namespace {

constexpr const char* kEncodingFailed = R"({"error":"JSON encoding failed"})";

// The house style of these documents: a blank on both sides of the colon, and the forward slash
// escaped. Applied token-wise to the pretty text, so string contents other than '/' are untouched.
std::string document_style(const std::string& pretty) {
  std::string out;
  out.reserve(pretty.size() + pretty.size() / 16);
  bool in_string = false;
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (in_string) {
      if (c == '\\') {
        out.push_back(c);
        out.push_back(pretty[++i]);
        continue;
      }
      if (c == '"') in_string = false;
      if (c == '/') {
        out.append("\\/");
        continue;
      }
      out.push_back(c);
      continue;
    }
    if (c == '"') in_string = true;
    if (c == ':') {
      out.append(" :");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

bool strings_valid(const ContactRecord& r) {
  auto ok = [](const std::string& s) { return vcard::valid_utf8(s); };
  if (!ok(r.mac_id) || !ok(r.full_name)) return false;
  for (const auto& e : r.emails)
    if (!ok(e)) return false;
  for (const auto& p : r.phones)
    if (!ok(p)) return false;
  return true;
}

// A document for a stream, or the fixed failure text when it cannot be written as JSON (JSON
// text must be UTF-8).
template <class T>
std::optional<std::string> encode(const T& value, bool valid) {
  if (!valid) return std::nullopt;
  return document_style(json::to_pretty(value)) + "\n";
}

Outcome encoding_failure(std::string earlier_err = "") { return Outcome{"", earlier_err + kEncodingFailed, 1}; }

// The caller of peoplix reads "denied" anywhere in its standard error as a refusal of access, so
// every other message (which may quote a path or a system text) is kept free of that word.
std::string without_denied(std::string text) {
  for (std::size_t at; (at = text.find("denied")) != std::string::npos;) text.replace(at, 6, "refused");
  return text;
}

Outcome refusal(const std::string& reason) {
  ErrorResponse e{reason == "denied" ? reason : without_denied(reason)};
  auto doc = encode(e, vcard::valid_utf8(reason));
  if (!doc) return encoding_failure();
  return Outcome{"", *doc, 1};
}

// Either mode asks this before it touches the address book.
bool access_granted(AddressBook& book) {
  int status = book.authorization_status();
  if (status == kAuthorized) return true;
  if (status == kNotDetermined) return book.request_access();
  return false;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string trim_blanks(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

Outcome list(AddressBook& book) {
  if (!access_granted(book)) return refusal("denied");
  std::vector<ContactRecord> records;
  auto listed = book.enumerate([&](const Entry& e) {
    std::string name = full_name(e.given_name, e.family_name);
    if (name.empty()) return;  // an entry without a person's name, such as a company
    records.push_back({e.identifier, std::move(name), e.emails, e.phones});
  });
  Outcome o;
  if (!listed) o.err = without_denied("peoplix enumerate error: " + listed.error()) + "\n";
  bool valid = true;
  for (const auto& r : records) valid = valid && strings_valid(r);
  auto doc = encode(records, valid);
  if (!doc) return encoding_failure(o.err);
  o.out = *doc;
  o.status = 0;
  return o;
}

Outcome add(std::span<const std::string> rest, AddressBook& book) {
  std::optional<std::string> name;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--name" && i + 1 < rest.size()) {
      name = rest[i + 1];
      ++i;
    }
  }
  if (!name) return refusal("add requires --name <name>");
  if (!access_granted(book)) return refusal("denied");
  if (name->empty()) return refusal("name must be non-empty");
  // Arguments are taken as UTF-8; bytes that are not become U+FFFD, so the saved card is text.
  auto [given, family] = split_name(vcard::repair_utf8(*name));
  auto saved = book.save_person(given, family);
  if (!saved) return refusal("CNContactStore save failed: " + saved.error());
  AddResult r{*saved};
  auto doc = encode(r, vcard::valid_utf8(r.mac_id));
  if (!doc) return encoding_failure();
  return Outcome{*doc, "", 0};
}

}  // namespace

std::pair<std::string, std::string> split_name(const std::string& name) {
  auto space = name.rfind(' ');
  if (space == std::string::npos) return {name, ""};
  return {name.substr(0, space), name.substr(space + 1)};
}

std::string full_name(const std::string& given, const std::string& family) {
  std::string g = trim_blanks(given), f = trim_blanks(family);
  if (g.empty()) return f;
  if (f.empty()) return g;
  return g + " " + f;
}

constexpr std::string_view kUsage =
    "usage: peoplix                     every person of the address book, as a JSON array\n"
    "       peoplix add --name <name>   saves a new person and prints its identifier\n"
    "Either asks for access to the address book first; refusals are JSON on standard error (status 1).\n";

Outcome run(std::span<const std::string> args, AddressBook& book) {
  // Usage asks for nothing and records nothing: no access is requested for it.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return Outcome{std::string(kUsage), "", 0};
  if (args.size() >= 1 && args[0] == "add") return add(args.subspan(1), book);
  return list(book);
}

}  // namespace peoplix
