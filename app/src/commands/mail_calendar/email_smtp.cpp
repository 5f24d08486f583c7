/*
 * Builds and sends HTML mail over SMTP, and manages the account password in the keychain. A send
 * loads the saved settings, fetches the password, builds the whole message text and only then
 * submits a job to the blocking pool, so bad input is refused before the network is touched. The
 * job turns settings into a transport request, runs the exchange and reduces a failure to a short
 * code. The connection test takes the same path without a message. Settings are read afresh for
 * each command, and the username in them is the keychain account, so storing and fetching must use
 * the same spelling.
 */
#include "commands/mail_calendar/email_smtp.h"

#include <ctime>
#include <future>
#include <random>

#include <fmt/format.h>
#include <re2/re2.h>

#include "commands/library/text_patterns.h"

#include "platform/keychain.h"
#include "runtime/pool.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace commands::email_smtp {

namespace {

constexpr std::string_view kNotConfigured = "SMTP is not configured — add your mail server in Settings first";
constexpr std::string_view kNoPassword = "no SMTP password saved in Keychain for this account — save one in Settings first";
constexpr std::size_t kMaxAddress = 254;  // the longest address a mail path can carry

// ---- addresses ----

bool bad_address_char(unsigned char c) {
  // The parameter is unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they would
  // be below 0x21 and be refused. The first test covers the space as well as the controls.
  return c < 0x21 || c == 0x7f || c == '<' || c == '>' || c == '(' || c == ')' || c == ',' || c == ';' || c == ':' ||
         c == '"' || c == '[' || c == ']' || c == '\\';
}

// A bare address local@domain: one '@', both sides non-empty, no white space, controls or
// characters that would change the meaning of a header or an SMTP command.
std::optional<std::string> parse_address(std::string_view s) {
  if (s.empty() || s.size() > kMaxAddress || !text::valid_utf8(s)) return std::nullopt;
  // The last '@' is taken as the separator and the loop below refuses an earlier one: in "a@b@c"
  // at is 3, and the '@' at index 1 fails.
  const auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (bad_address_char(c) || (c == '@' && i != at)) return std::nullopt;
  }
  const std::string_view domain = s.substr(at + 1);
  // Empty labels are refused, but a dot is not required, so "bob@localhost" passes. front() and
  // back() are valid because the domain was found non-empty above.
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(s);
}

struct Mailbox {
  std::optional<std::string> name;
  std::string address;
};

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A bare address, or a display name (quoted or not) followed by the address in angle brackets.
std::optional<Mailbox> parse_mailbox(std::string_view s) {
  if (has_line_break(s)) return std::nullopt;
  if (s.empty() || s.back() != '>') {
    auto a = parse_address(s);
    if (!a) return std::nullopt;
    return Mailbox{std::nullopt, *a};
  }
  const auto open = s.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  auto a = parse_address(s.substr(open + 1, s.size() - open - 2));
  if (!a) return std::nullopt;
  std::string name = text::trim(s.substr(0, open));
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string unq;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
      // A backslash yields the character after it, so "a\"b" in quotes becomes a"b. The bound
      // keeps a backslash that stands right before the closing quote as a literal one, so the
      // quote is not pulled into the name.
      if (name[i] == '\\' && i + 2 < name.size()) ++i;
      unq += name[i];
    }
    name = unq;
  }
  if (name.find('<') != std::string::npos || name.find('>') != std::string::npos) return std::nullopt;
  return Mailbox{name.empty() ? std::nullopt : std::optional(name), *a};
}

// ---- MIME ----

std::string base64(std::string_view in, std::size_t line = 0) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 4 / 3 + 8 + (line ? in.size() / line * 2 : 0));
  std::size_t col = 0;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const unsigned b0 = static_cast<unsigned char>(in[i]);
    const unsigned b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
    const unsigned b2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
    // Three bytes form 24 bits, read out as four 6-bit indexes. Missing bytes count as 0 and their
    // places become '=': "Ma" gives "TWE=".
    const unsigned v = b0 << 16 | b1 << 8 | b2;
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < in.size() ? t[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? t[v & 63] : '=';
    // The break falls between groups of four and not after the last one. With 76 a line holds 19
    // groups, or 57 input bytes, so a 57-byte body gets no break; text_part adds the final CRLF.
    if (line && (col += 4) >= line && i + 3 < in.size()) {
      out += "\r\n";
      col = 0;
    }
  }
  return out;
}

// Controls, tab and line breaks included, count as not plain, and the empty string as plain.
bool is_plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Header text: ASCII as it is, anything else as RFC 2047 encoded words of whole characters.
std::string header_text(std::string_view s) {
  if (is_plain_ascii(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // 45 bytes become 60 base64 characters, and the 12 of the wrapper make 72, within the 75 that
    // RFC 2047 allows for a word. The next line steps back off continuation bytes so that no
    // character is split: 23 two-byte characters (46 bytes) give a word of 22 and a word of 1. The
    // input has to be valid UTF-8, where the step is at most three bytes and the loop therefore
    // advances.
    std::size_t end = std::min(s.size(), i + 45);
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // Words are separated by a folded line. Decoders drop white space between neighbouring encoded
    // words, so the text joins up again.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64(s.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string display_name(std::string_view name) {
  // Encoded words are not recognised inside quotes, so a non-ASCII name goes out unquoted; an
  // ASCII name is quoted, which keeps a comma in it from splitting the address list.
  if (!is_plain_ascii(name)) return header_text(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string mailbox_text(const Mailbox& m) {
  if (!m.name) return m.address;
  return display_name(*m.name) + " <" + m.address + ">";
}

// Gives two digits per byte, so 12 bytes make 24 characters.
std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

std::string rfc5322_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// Base64 keeps lines short and the transfer free of 8-bit bytes whatever the body holds. Its
// alphabet has no '-' either, so body text cannot be mistaken for a boundary line. extra_headers
// must bring its own CRLF at the end of each header.
std::string text_part(std::string_view type, std::string_view body, std::string_view extra_headers = {}) {
  return fmt::format("Content-Type: {}\r\n{}Content-Transfer-Encoding: base64\r\n\r\n{}\r\n", type, extra_headers,
                     base64(body, 76));
}

// Each part starts with its own headers and must end in CRLF, because the next delimiter has to
// begin a line. The result has that same shape, so one multipart can be nested as a part of
// another.
std::string multipart(std::string_view subtype, const std::string& boundary, const std::vector<std::string>& parts) {
  std::string out = fmt::format("Content-Type: multipart/{}; boundary=\"{}\"\r\n\r\n", subtype, boundary);
  for (const auto& p : parts) out += "--" + boundary + "\r\n" + p;
  out += "--" + boundary + "--\r\n";
  return out;
}

std::string address_list(std::string_view header, const std::vector<Mailbox>& boxes) {
  std::string out = std::string(header) + ": ";
  // Every mailbox after the first goes on a folded line of its own, which keeps a long recipient
  // list from becoming one very long header line.
  for (std::size_t i = 0; i < boxes.size(); ++i) out += (i ? ",\r\n " : "") + mailbox_text(boxes[i]);
  return out + "\r\n";
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is not scanned again:
  // "&amp;amp;" becomes "&amp;". An empty `from` would match at every position and the loop would
  // not end.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

template <class F>
std::expected<void, std::string> wait_for_job(F job) {
  // The job must own its data, since on a timeout this function returns while the job may still be
  // running. The wait starts at submission, so time spent queued in the pool counts too.
  auto future = runtime::blocking_pool().submit(std::move(job));
  if (future.wait_for(kCommandLimit) != std::future_status::ready) return std::unexpected(std::string("smtp_timeout"));
  try {
    return future.get();
  } catch (...) {
    return std::unexpected(std::string("smtp_connect"));  // the job ended without a result
  }
}

}  // namespace


std::string keychain_service() {
  // A value that is not valid UTF-8 is treated as unset.
  if (const char* s = std::getenv("QUORVANE_SMTP_TEST_SERVICE"); s && text::valid_utf8(s)) return s;
  return "quorvane-smtp";
}

std::expected<std::string, std::string> keychain_get_password(std::string_view username) {
  // The outer result tells whether the keychain could be read, the inner one whether it has an
  // entry; the two get different messages.
  auto r = platform::keychain::get(keychain_service(), username);
  if (!r) return std::unexpected("could not invoke `security`: " + r.error());
  if (!*r) return std::unexpected(std::string(kNoPassword));
  std::string pw = text::lossy_utf8(**r);
  while (!pw.empty() && pw.back() == '\n') pw.pop_back();
  return pw;
}

std::string html_to_text(std::string_view html) {
  std::string s(html);
  // Block ends must become line breaks before the tags are stripped, or "<p>one</p><p>two</p>"
  // would run together as "onetwo". Entities are decoded after the stripping, so "&lt;b&gt;"
  // survives as the text "<b>".
  RE2::GlobalReplace(&s, block_end_re(), "\n");
  RE2::GlobalReplace(&s, tag_re(), "");
  // "&amp;" is decoded after "&nbsp;" and before "&lt;", so "&amp;lt;" ends as "<" while
  // "&amp;nbsp;" stays "&nbsp;".
  replace_all(s, "&nbsp;", " ");
  replace_all(s, "&amp;", "&");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#39;", "'");
  std::string joined;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line(s.data() + pos, (nl == std::string::npos ? s.size() : nl) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    joined += text::trim(line);
    if (nl == std::string::npos) break;
    joined += '\n';
    pos = nl + 1;
  }
  // Runs of blank lines are collapsed only after the lines were trimmed, because a line of spaces
  // alone is not yet empty before that.
  RE2::GlobalReplace(&joined, blank_lines_re(), "\n\n");
  return text::trim(joined);
}

std::expected<Message, std::string> build_message(const types::EmailSmtpConfig& settings,
                                                  const std::vector<std::string>& to, const std::vector<std::string>& cc,
                                                  const std::string& subject, const std::string& html,
                                                  const std::optional<std::string>& note_html) {
  if (to.empty()) return std::unexpected(std::string("send_email_html requires at least one recipient in `to`"));
  auto from_addr = parse_address(text::trim(settings.from_email));
  if (!from_addr) return std::unexpected("invalid from_email in SMTP config: " + text::quote_debug(settings.from_email));
  Mailbox from{settings.from_name, *from_addr};
  // The name comes straight from the settings and does not pass through parse_mailbox, so it needs
  // its own check before it goes into the From header.
  if (from.name && has_line_break(*from.name))
    return std::unexpected(std::string("failed to build email message: the sender's name holds a line break"));

  Message m;
  m.from = from.address;
  std::vector<Mailbox> to_boxes, cc_boxes;
  // Both lists go through the same loop, To first, which gives the envelope its order. A repeated
  // address is kept, and the first bad entry ends the build.
  for (auto [list, boxes] : {std::pair{&to, &to_boxes}, std::pair{&cc, &cc_boxes}}) {
    for (const auto& entry : *list) {
      auto box = parse_mailbox(text::trim(entry));
      if (!box) return std::unexpected("invalid email address: " + text::quote_debug(entry));
      m.recipients.push_back(box->address);
      boxes->push_back(std::move(*box));
    }
  }
  if (has_line_break(subject)) return std::unexpected(std::string("failed to build email message: the subject holds a line break"));

  const std::string plain = html_to_text(html);
  // The plain text comes first because readers of multipart/alternative prefer the last form they
  // can show.
  const std::string alternative = multipart("alternative", "=_alt_" + random_hex(12),
                                            {text_part("text/plain; charset=utf-8", plain), text_part("text/html; charset=utf-8", html)});
  std::string body = alternative;
  // An empty note still counts as a note and is attached as an empty file; only an absent one
  // leaves the message as the alternative alone.
  if (note_html)
    body = multipart("mixed", "=_mix_" + random_hex(12),
                     {alternative, text_part("text/html; charset=utf-8", *note_html,
                                             "Content-Disposition: attachment; filename=\"note.html\"\r\n")});

  const std::string domain = from.address.substr(from.address.rfind('@') + 1);
  m.text = "Date: " + rfc5322_date() + "\r\n";
  m.text += "Message-ID: <" + random_hex(16) + "@" + domain + ">\r\n";
  m.text += "MIME-Version: 1.0\r\n";
  m.text += "From: " + mailbox_text(from) + "\r\n";
  m.text += "Subject: " + header_text(subject) + "\r\n";
  m.text += address_list("To", to_boxes);
  if (!cc_boxes.empty()) m.text += address_list("Cc", cc_boxes);
  // The body opens with its Content-Type header and brings the blank line that ends the header
  // block, so it must be appended last.
  m.text += body;
  return m;
}

std::expected<net::SmtpRequest, std::string> build_transport(const types::EmailSmtpConfig& settings, const std::string& password) {
  net::SmtpRequest r;
  r.host = text::trim(settings.host);
  if (r.host.empty()) return std::unexpected(std::string("SMTP host is empty"));
  // A host that could smuggle text into the transfer address is not a host name.
  for (unsigned char c : r.host)
    if (c <= 0x20 || c == '/' || c == '@' || c == '?' || c == '#' || c == 0x7f) return std::unexpected(std::string("smtp_tls"));
  r.port = settings.port;
  // Port 465 speaks TLS from the first byte. On every other port, 25 included, the upgrade is
  // required, so there is no setting that asks for an unencrypted session.
  r.security = settings.port == 465 ? net::SmtpSecurity::ImplicitTls : net::SmtpSecurity::RequireStartTls;
  r.username = settings.username;
  r.password = password;
  r.timeout = kJobTimeout;
  return r;
}

// The order of the tests decides when several apply: a 4xx reply wins over a TLS error, and a TLS
// error over a 5xx reply. A reply of 354 is in neither range, so a stall after it is judged by the
// curl code and gives "smtp_timeout".
std::string classify(const net::Outcome& o) {
  if (o.reply_code >= 400 && o.reply_code < 500) return "smtp_unavailable";
  if (net::is_tls_failure(o.curl_code)) return "smtp_tls";
  if (o.reply_code >= 500 && o.reply_code < 600) return "smtp_rejected";
  if (net::is_timeout(o.curl_code)) return "smtp_timeout";
  return "smtp_connect";
}

std::expected<void, std::string> smtp_send_job(const types::EmailSmtpConfig& settings, const std::string& password,
                                               const Message& message) {
  auto r = build_transport(settings, password);
  if (!r) return std::unexpected(r.error());
  r->mail_from = message.from;
  r->recipients = message.recipients;
  r->message = message.text;
  auto outcome = net::smtp(*r);
  if (!outcome.ok()) return std::unexpected(classify(outcome));
  return {};
}

std::expected<void, std::string> smtp_test_job(const types::EmailSmtpConfig& settings, const std::string& password) {
  // Sender, recipients and message are left unset, which is what sets this exchange apart from a
  // send.
  auto r = build_transport(settings, password);
  if (!r) return std::unexpected(r.error());
  auto outcome = net::smtp(*r);
  // The NOOP's own answer does not matter: reaching it means connect, TLS and login worked.
  if (!outcome.ok() && !(outcome.reply_code >= 200 && outcome.reply_code < 600 && outcome.curl_code == 0))
    return std::unexpected(classify(outcome));
  return {};
}

std::expected<void, std::string> send_email_html(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                                                 const std::string& subject, const std::string& html,
                                                 const std::optional<std::string>& note_html) {
  const types::UserConfig config = storage::user_config::load();
  if (!config.email_smtp) return std::unexpected(std::string(kNotConfigured));
  // The password is looked up before the message is built, so a missing password is reported even
  // when the recipient list is empty too.
  auto password = keychain_get_password(config.email_smtp->username);
  if (!password) return std::unexpected(password.error());
  auto message = build_message(*config.email_smtp, to, cc, subject, html, note_html);
  if (!message) return std::unexpected(message.error());
  return wait_for_job([settings = *config.email_smtp, pw = std::move(*password), m = std::move(*message)] {
    return smtp_send_job(settings, pw, m);
  });
}

std::expected<void, std::string> email_smtp_test() {
  const types::UserConfig config = storage::user_config::load();
  if (!config.email_smtp) return std::unexpected(std::string(kNotConfigured));
  auto password = keychain_get_password(config.email_smtp->username);
  if (!password) return std::unexpected(password.error());
  return wait_for_job([settings = *config.email_smtp, pw = std::move(*password)] { return smtp_test_job(settings, pw); });
}

std::expected<void, std::string> email_smtp_set_password(const std::string& password) {
  const std::string pw = text::trim(password);
  if (pw.empty()) return std::unexpected(std::string("SMTP password cannot be empty"));
  const types::UserConfig config = storage::user_config::load();
  if (!config.email_smtp)
    return std::unexpected(std::string(
        "no SMTP config saved yet — set host/port/username/from address in Settings before saving a password"));
  // Trimming serves only the emptiness test. The entry is stored under the username exactly as
  // configured, because the lookups use it untrimmed.
  if (text::trim(config.email_smtp->username).empty()) return std::unexpected(std::string("SMTP config is missing a username"));
  if (auto w = platform::keychain::set(keychain_service(), config.email_smtp->username, pw); !w) {
    std::string why = w.error();
    // The keychain's error text could quote the password, so it is masked before the text goes
    // into the returned message. pw is non-empty here, as replace_all needs.
    replace_all(why, pw, "<redacted>");
    return std::unexpected("Keychain write failed (exit -1): " + text::trim(why));
  }
  return {};
}

bool email_smtp_password_exists() {
  const types::UserConfig config = storage::user_config::load();
  if (!config.email_smtp || text::trim(config.email_smtp->username).empty()) return false;
  auto r = platform::keychain::get(keychain_service(), config.email_smtp->username);
  // A keychain error also reads as false; the caller cannot tell it from a missing entry.
  return r && r->has_value();
}

}  // namespace commands::email_smtp
