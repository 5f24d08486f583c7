/*
 * Reads and writes HTTP/1.x messages as plain bytes, without touching a socket. On the request
 * side, a scanner finds where the head ends under size limits, the parser splits it into fields,
 * the framing step decides how the body is delimited, and a decoder unpacks chunked bodies. The
 * reply side keeps its own buffer and moves from head to body as bytes are fed. Requests are held
 * to strict CRLF and grammar, while replies are read leniently. The scanner, the chunk decoder and
 * the reply reader keep state between calls, so input may arrive in pieces of any size.
 */
#include "net/http1.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "text/ascii.h"
#include "text/hex.h"

namespace net::http1 {

namespace {

// Built at compile time, so testing a character is one lookup. Each lower-case letter sets its
// upper-case twin in the same step.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = t[static_cast<std::size_t>(c - 'a' + 'A')] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

using util::hex_digit;

// What the client side trims: blanks, tabs and the carriage return of a line.
std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The end of the head at the start of `raw` (the blank line, CRLF or bare LF), or npos.
std::size_t head_end(const std::string& raw, std::size_t& sep) {
  const auto crlf = raw.find("\r\n\r\n");
  const auto lf = raw.find("\n\n");
  if (crlf == std::string::npos && lf == std::string::npos) return std::string::npos;
  // The earlier of the two separators wins, so a "\n\n" inside the body cannot hide a CRLF blank
  // line before it. `sep` is written only when an end is found.
  if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) {
    sep = 4;
    return crlf;
  }
  sep = 2;
  return lf;
}

}  // namespace

bool is_tchar(unsigned char c) { return kTokenChars[c]; }

// Bytes from 0x80 up are accepted. Control characters other than tab are not, which also keeps a
// stray carriage return out of a value.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Unlike trim_line this leaves a carriage return in place, since on the request side line ends are
// checked exactly.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- requests ----

void HeadScanner::reset() {
  scanned_ = 0;
  head_size_ = 0;
  line_length_ = 0;
  line_has_text_ = false;
  first_line_ = true;
}

// Takes the whole buffer from its start on each call and resumes at `scanned_`, so bytes already
// seen must stay in place until reset. Returns the head's size including its blank line. nullopt
// means either a refusal or, with `refused` untouched, that more bytes are needed.
std::optional<std::size_t> HeadScanner::scan(std::string_view buffer, std::optional<Refusal>& refused) {
  // A line at a time: the bytes up to its line feed count towards the line and the head.
  const char* p = buffer.data();
  const std::size_t size = buffer.size();
  while (scanned_ < size) {
    const void* found = std::memchr(p + scanned_, '\n', size - scanned_);
    const std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : size;
    const std::size_t n = end - scanned_;
    // Line feeds are added to the head's size after the check, so it can stand one past the limit.
    // The test keeps the unsigned subtraction from wrapping.
    const std::size_t head_room = head_size_ >= head_limit_ ? 0 : head_limit_ - head_size_;
    const std::size_t line_room = line_limit_ - line_length_;
    if (n > head_room || n > line_room) {
      // Whichever limit has less room left names the refusal, and a tie goes to the head as a
      // whole.
      if (head_room <= line_room) refused = Refusal{431, "headers too large"};
      else refused = first_line_ ? Refusal{414, "request line too long"} : Refusal{431, "header line too long"};
      return std::nullopt;
    }
    // A line of nothing but carriage returns counts as blank. The loop stops at the first other
    // byte.
    for (std::size_t i = scanned_; i < end && !line_has_text_; ++i) line_has_text_ = p[i] != '\r';
    head_size_ += n;
    line_length_ += n;
    scanned_ = end;
    // The partial line is already counted, and the next call goes on from here without reading it
    // again.
    if (!found) break;
    ++head_size_;
    ++scanned_;
    // A blank line ends the head only after a line with text. Blank lines before the request line
    // are passed over but still use up the head's limit.
    if (!line_has_text_ && !first_line_) return scanned_;
    if (line_has_text_) first_line_ = false;
    line_length_ = 0;
    line_has_text_ = false;
  }
  return std::nullopt;
}

std::string_view Head::get(std::string_view name) const {
  // The first field of that name wins. A missing field and an empty one both give an empty view,
  // and only count() tells them apart.
  for (const auto& [k, v] : fields)
    if (text::ascii_iequal(k, name)) return v;
  return {};
}

std::size_t Head::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& f : fields) n += text::ascii_iequal(f.first, name) ? 1 : 0;
  return n;
}

// Expects exactly one head, blank line included, as the scanner measures it. When it returns
// false, `out` may be partly filled and must not be used.
bool parse(std::string_view text, Head& out) {
  out.fields.clear();
  // Blank lines before the request line are skipped.
  while (text.starts_with("\r\n")) text.remove_prefix(2);
  // Takes one line off `text` and insists on CRLF, so a bare line feed fails the parse. The test
  // for position 0 guards the look at the byte before it.
  auto next_line = [&](std::string_view& line) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos || lf == 0 || text[lf - 1] != '\r') return false;
    line = text.substr(0, lf - 1);
    text.remove_prefix(lf + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(line)) return false;
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  out.method = line.substr(0, sp1);
  for (char c : out.method)
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  // Two spaces in a row would mean an empty target and are refused. A third space ends up in the
  // version text, which then matches neither version.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  const std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1")
    out.version = 11;
  else if (version == "HTTP/1.0")
    out.version = 10;
  else
    return false;
  for (;;) {
    if (!next_line(line)) return false;
    // The blank line has to be the last thing in `text`. Body bytes passed along with the head
    // make the parse fail.
    if (line.empty()) return text.empty();
    if (line.front() == ' ' || line.front() == '\t') return false;  // folded lines are refused
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    // A space is not a token character, so "Host : x" is refused rather than trimmed.
    for (char c : name)
      if (!is_tchar(static_cast<unsigned char>(c))) return false;
    const std::string_view value = line.substr(colon + 1);
    for (char c : value)
      if (!is_value_char(static_cast<unsigned char>(c))) return false;
    out.fields.emplace_back(name, trim_blanks(value));
  }
}

// Decides how the body is delimited and whether the connection stays open. It returns false when
// the fields leave the body's end in doubt, because a wrong guess would make body bytes read as
// the next request.
bool framing_of(const Head& h, Framing& out) {
  out = Framing{};
  bool close = false, keep = false;
  bool seen_length = false, seen_coding = false;
  for (const auto& [name, value] : h.fields) {
    if (text::ascii_iequal(name, "Content-Length")) {
      // A second Content-Length is refused even when it repeats the same value.
      if (seen_length || value.empty()) return false;
      // A length past what 64 bits hold reads as the largest one: more than any limit, so the
      // reader refuses it as too large rather than as malformed.
      constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test runs before the multiplication, so nothing wraps. 18446744073709551615 still
        // reads exactly, one more saturates, and further digits keep it there.
        n = n > (kMost - digit) / 10 ? kMost : n * 10 + digit;
      }
      seen_length = true;
      out.length = n;
    } else if (text::ascii_iequal(name, "Transfer-Encoding")) {
      // Only the single word is accepted: "gzip, chunked" is refused.
      if (seen_coding || !text::ascii_iequal(value, "chunked")) return false;
      seen_coding = true;
      out.chunked = true;
    } else if (text::ascii_iequal(name, "Connection")) {
      // Connection may occur several times and list several options, so the flags add up over all
      // of them.
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view token = trim_blanks(rest.substr(0, comma));
        if (text::ascii_iequal(token, "close")) close = true;
        if (text::ascii_iequal(token, "keep-alive")) keep = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  if (out.chunked && (out.length || h.version == 10)) return false;
  // HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless asked to keep alive.
  // "close" wins when both are given.
  out.keep_alive = h.version == 11 ? !close : (keep && !close);
  return true;
}

void ChunkDecoder::reset() {
  state_ = State::Size;
  chunk_left_ = 0;
  trailer_size_ = 0;
}

// Appends decoded data to `body` and sets `used` to the bytes consumed. The caller must pass the
// rest again with new bytes behind it, since an incomplete line is left unconsumed. True means no
// error, which covers both waiting for more and being done.
bool ChunkDecoder::decode(std::string_view in, std::size_t& used, std::string& body,
                          const std::function<bool(std::uint64_t)>& room, Refusal& refused) {
  std::size_t at = 0;
  auto refuse = [&](Refusal r) {
    used = at;
    refused = r;
    return false;
  };
  const Refusal bad{400, "bad request"};
  for (;;) {
    const char* p = in.data() + at;
    const std::size_t size = in.size() - at;
    switch (state_) {
      case State::Size: {
        const std::string_view have(p, std::min(size, kChunkLineLimit + 2));
        const std::size_t lf = have.find('\n');
        if (lf == std::string_view::npos) {
          if (size > kChunkLineLimit) return refuse(bad);
          used = at;
          return true;
        }
        if (lf == 0 || have[lf - 1] != '\r') return refuse(bad);
        std::string_view line = have.substr(0, lf - 1);
        line = line.substr(0, line.find(';'));  // extensions are ignored
        line = trim_blanks(line);
        // Fifteen hex digits stay below 2^60, so neither the value nor its sum with the body's
        // size can overflow 64 bits.
        if (line.empty() || line.size() > 15) return refuse(bad);
        std::uint64_t n = 0;
        for (char c : line) {
          const int d = hex_digit(c);
          if (d < 0) return refuse(bad);
          n = n * 16 + static_cast<std::uint64_t>(d);
        }
        at += lf + 1;
        if (n == 0) {
          state_ = State::Trailer;
          break;
        }
        const std::uint64_t total = body.size() + n;
        // Checked on the announced size, before any of the chunk's data is taken. A body of
        // exactly the limit passes, and `room` is asked about the whole body so far, not just this
        // chunk.
        if (total > limits_.body_limit) return refuse({413, "request body too large"});
        if (!room(total)) return refuse({503, {}, true});
        chunk_left_ = n;
        state_ = State::Data;
        break;
      }
      case State::Data: {
        if (size == 0) {
          used = at;
          return true;
        }
        // The minimum is taken in 64 bits and is at most `size`, so narrowing it loses nothing.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, size));
        body.append(p, take);
        at += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) state_ = State::DataEnd;
        break;
      }
      case State::DataEnd:
        // A lone carriage return stays unconsumed and comes back with the next call.
        if (size < 2) {
          used = at;
          return true;
        }
        if (p[0] != '\r' || p[1] != '\n') return refuse(bad);
        at += 2;
        state_ = State::Size;
        break;
      case State::Trailer: {
        // Trailer lines are read past and ignored, up to the blank line.
        const std::string_view have(p, std::min(size, limits_.line_limit + 2));
        const std::size_t lf = have.find('\n');
        if (lf == std::string_view::npos) {
          if (size > limits_.line_limit) return refuse({431, "header line too long"});
          used = at;
          return true;
        }
        if (lf == 0 || have[lf - 1] != '\r') return refuse(bad);
        // The total is a member, so trailer lines spread over several calls still count against
        // one limit.
        trailer_size_ += lf + 1;
        if (trailer_size_ > limits_.head_limit) return refuse({431, "headers too large"});
        at += lf + 1;
        // A line feed at index 1 after the checked carriage return is the blank line that ends the
        // message.
        if (lf == 1) state_ = State::Done;
        break;
      }
      case State::Done:
        // Bytes after the message are left unconsumed, so they can be read as the next request.
        used = at;
        return true;
    }
  }
}

// ---- responses ----

std::string_view reason(int status) {
  // The results are string literals, so the returned view stays valid for the whole run.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // A status a scheme's handler chose that has no name: the words the bridge has always sent
    // for it, which its front ends have seen.
    default: return "<unknown-status>";
  }
}

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void append_status_line(std::string& out, int status) {
  // Sixteen bytes hold any int, sign included, so the result of to_chars needs no check.
  char digits[16];
  const auto r = std::to_chars(digits, digits + sizeof digits, status);
  out += "HTTP/1.1 ";
  out.append(digits, r.ptr);
  out += ' ';
  out += reason(status);
  out += "\r\n";
}

// The size is in hex: 26 bytes of data give "1a". Empty data gives "0\r\n\r\n", which is the end
// of a chunked body, so an empty piece must not be sent in mid-stream.
std::string chunk(std::string_view data) {
  char size[24];
  const auto r = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string out(size, r.ptr);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// ---- the client's side ----

std::string client_request(std::string_view method, std::string_view path, std::string_view authority,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string out;
  out += method;
  out += ' ';
  out += path;
  out += " HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\nUser-Agent: quorvane\r\nAccept: */*\r\n";
  for (const auto& [name, value] : headers) append_header(out, name, value);
  // Any method but GET states a length, even 0 for an empty body. For GET the `body` argument is
  // ignored.
  const bool with_body = method != "GET";
  if (with_body) append_header(out, "Content-Length", std::to_string(body.size()));
  out += "Connection: close\r\n\r\n";
  if (with_body) out += body;
  return out;
}

void ResponseReader::feed(std::string_view bytes) {
  raw_.append(bytes);
  advance();
}

bool ResponseReader::add(std::string_view bytes) {
  // A cap of 0 means no limit. A piece that would go over is refused whole, so the body keeps only
  // what fitted before.
  if (max_bytes_ && body_.size() + bytes.size() > max_bytes_) {
    failure_ = Failure::OverCap;
    return false;
  }
  body_.append(bytes);
  return true;
}

namespace {

// How a reply's body is framed, by the fields of its head.
struct ReplyFraming {
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

// Goes through the lines after the status line. If Content-Length occurs more than once, the last
// one that can be read counts, and a number too large for 64 bits is treated as absent.
ReplyFraming reply_framing(std::string_view rest) {
  ReplyFraming f;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim_line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = text::ascii_lower(trim_line(line.substr(0, colon)));
    const std::string_view value = trim_line(line.substr(colon + 1));
    if (name == "transfer-encoding" && text::ascii_lower(value).find("chunked") != std::string::npos) f.chunked = true;
    if (name == "content-length") {
      std::uint64_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) f.length = n;
    }
  }
  return f;
}

}  // namespace

// Read as curl reads a reply, since the engines on this machine are written for it: a head may
// end its lines with a bare line feed, a line without a colon is passed over, a length that is
// not a number is no length, and chunked wins over a length.
void ResponseReader::advance() {
  // A failure is final: later bytes are still stored but no longer read.
  if (failure_ != Failure::None) return;
  while (!have_head_) {
    std::size_t sep = 0;
    const auto end = head_end(raw_, sep);
    if (end == std::string::npos) {
      // Without this check a peer that never ends its head would make the buffer grow without
      // bound.
      if (raw_.size() > kMaxReplyHead) failure_ = Failure::HeadTooLarge;
      return;
    }
    if (end > kMaxReplyHead) {
      failure_ = Failure::HeadTooLarge;
      return;
    }
    std::string_view head(raw_.data(), end);
    const auto first_nl = head.find('\n');
    const std::string_view status_line = trim_line(head.substr(0, first_nl));
    long status = 0;
    // "HTTP/1.1 200" is the shortest line accepted, at 12 characters: the space stands at index 8
    // and the status at 9 to 11. The length test comes before the fixed indexes are read.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
        std::from_chars(status_line.data() + 9, status_line.data() + 12, status).ec != std::errc()) {
      failure_ = Failure::NotHttp;
      return;
    }
    const ReplyFraming framing =
        reply_framing(first_nl == std::string_view::npos ? std::string_view() : head.substr(first_nl + 1));
    // `head` and the status line are views into `raw_`, so everything needed from them has been
    // copied out before this erase.
    raw_.erase(0, end + sep);
    if (status >= 100 && status < 200) continue;  // "100 Continue" and the like: the reply follows
    have_head_ = true;
    status_ = status;
    chunked_ = framing.chunked;
    length_ = framing.chunked ? std::nullopt : framing.length;
    // These replies have no body, so they are complete at once instead of waiting for bytes that
    // will not come.
    if (status == 204 || status == 304 || (length_ && *length_ == 0)) done_ = true;
  }
  if (done_) return;
  if (!chunked_) {
    std::size_t take = raw_.size();
    // The body never grows past the stated length, so the subtraction cannot wrap. Without a
    // length all bytes are taken and `done_` stays false, because only the end of the connection
    // ends such a body.
    if (length_) take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *length_ - body_.size()));
    if (!add(std::string_view(raw_).substr(0, take))) return;
    raw_.erase(0, take);
    if (length_ && body_.size() == *length_) done_ = true;
    return;
  }
  advance_chunks();
}

// Chunks: "<hex size>[;ext]\r\n<data>\r\n", ended by size 0 and the trailer's blank line.
void ResponseReader::advance_chunks() {
  // A chunk is removed from `raw_` only when it is complete, so after a partial one the next feed
  // starts again at its size line.
  while (true) {
    const auto nl = raw_.find('\n');
    if (nl == std::string::npos) return;
    std::string_view size_line = trim_line(std::string_view(raw_).substr(0, nl));
    if (auto semi = size_line.find(';'); semi != std::string_view::npos) size_line = trim_line(size_line.substr(0, semi));
    std::uint64_t size = 0;
    auto [p, ec] = std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
    // The whole size text has to be hex, so "1g" fails. The bound of 2^40 keeps the sums below
    // from overflowing.
    if (ec != std::errc() || p != size_line.data() + size_line.size() || size_line.empty() || size > (1ull << 40)) {
      failure_ = Failure::BadChunk;
      return;
    }
    // A chunk that cannot fit is refused before its bytes are waited for.
    if (max_bytes_ && body_.size() + size > max_bytes_) {
      failure_ = Failure::OverCap;
      return;
    }
    if (size == 0) {
      // The trailer: header lines, then a blank line.
      std::size_t at = nl + 1;
      while (true) {
        const auto end = raw_.find('\n', at);
        // Nothing has been erased yet, so the last chunk and its trailer are read again from the
        // size line when more bytes arrive.
        if (end == std::string::npos) return;
        if (trim_line(std::string_view(raw_).substr(at, end - at)).empty()) {
          raw_.erase(0, end + 1);
          done_ = true;
          return;
        }
        at = end + 1;
      }
    }
    // Waits for the data and at least one byte of its line end. For "5\r\nhello\r\n", `nl` is 2
    // and the data ends at 3 + 5 = 8, where the carriage return moves `after` on to 9.
    if (raw_.size() < nl + 1 + size + 1) return;
    std::size_t after = nl + 1 + size;
    if (raw_[after] == '\r') {
      if (raw_.size() < after + 2) return;
      ++after;
    }
    if (raw_[after] != '\n') {
      failure_ = Failure::BadChunk;
      return;
    }
    if (!add(std::string_view(raw_).substr(nl + 1, size))) return;
    // Comes after add(), which was given a view into `raw_`. Removing the line feed too leaves the
    // next size line at the front.
    raw_.erase(0, after + 1);
  }
}

}  // namespace net::http1
