/*
 * Takes a k7audio URI apart into a serial, a file name and a size hint, or produces the 400 answer
 * that refuses it. parse_target cuts the URI with string views, decodes only the file name and
 * checks both names last, because callers build file paths from them. Nothing here keeps state
 * between calls.
 */
#include "k7audio/request.h"

#include <span>

#include <fmt/format.h>

#include "fs/fs.h"
#include "k7/contract.h"
#include "log/log.h"
#include "text/hex.h"

namespace k7audio {

namespace {

constexpr std::string_view kRequestTarget = "quorvane::k7audio";

std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  // One sign at most is dropped: "++4" then fails on the second "+", and "+" alone fails the empty
  // test.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // = 1844674407370955161 a next digit 5 still fits (UINT64_MAX), while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  const std::string bytes = util::percent_decode(text);
  // UTF-8 is repaired only after all escapes are bytes again, so a character spread over several
  // escapes, such as "%C3%A9", stays whole.
  return k7::contract::lossy_utf8(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string percent_encode_file_name(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Unsigned, so that the shift below gives an index from 0 to 15 even where char is signed:
    // 0xC3 becomes "%C3".
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
        b == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
    }
  }
  return out;
}

std::uint64_t size_hint(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // Returns even when the number is malformed, so a later "size=" is not consulted.
    if (part.starts_with("size=")) return unsigned_decimal(part.substr(5)).value_or(0);
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

k7::preview::Response err_response(int status, std::string_view message) {
  // Must come before the narrowing cast, which would turn 65736 into 200.
  if (status < 100 || status > 999) {
    k7::preview::Response r;
    r.status = 500;
    r.body = {'i', 'n', 't', 'e', 'r', 'n', 'a', 'l', ' ', 'e', 'r', 'r', 'o', 'r'};
    return r;
  }
  return k7::preview::err_response(static_cast<std::uint16_t>(status), message);
}

std::variant<Target, k7::preview::Response> parse_target(std::string_view uri) {
  // Scheme and host are the shell's business; the path starts at the first "/" after them.
  std::string_view rest = uri;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) rest.remove_prefix(sep + 3);
  std::string_view query;
  // The query goes first, so a "/" inside it cannot be taken for the start of the path.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (path.starts_with('/')) path.remove_prefix(1);

  // Splits the still encoded path: a "%2F" never separates serial from name.
  const auto split = path.find('/');
  const std::string_view serial = path.substr(0, split);
  if (serial.empty()) return err_response(400, "k7audio: missing serial in URL");
  const std::string_view raw_name = split == std::string_view::npos ? std::string_view() : path.substr(split + 1);
  if (raw_name.empty()) return err_response(400, "k7audio: missing fileName in URL");

  Target t;
  t.serial = std::string(serial);
  t.file_name = percent_decode(raw_name);
  t.size_hint = size_hint(query);
  // Both end up in file paths (the preview cache); refuse anything that could climb out.
  if (auto ok = fs::check_component(t.serial); !ok) {
    logging::warn(kRequestTarget, "k7audio: refused serial", {{"error", ok.error()}});
    return err_response(400, "k7audio: invalid serial in URL");
  }
  // Checks the decoded name, so "%2E%2E" is refused just like "..".
  if (auto ok = fs::check_relative_path(t.file_name); !ok) {
    logging::warn(kRequestTarget, "k7audio: refused fileName", {{"error", ok.error()}});
    return err_response(400, "k7audio: invalid fileName in URL");
  }
  return t;
}

std::optional<std::string> usable_range_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    // One byte outside the range drops the whole header, and the request is then served as if it
    // had sent none.
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace k7audio
