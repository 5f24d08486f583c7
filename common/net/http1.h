// HTTP/1.1 framing, both ways: the heads and bodies of requests the app's bridge serves (read
// strictly: whatever does not follow the grammar is refused, never guessed at) and the replies a
// program on this machine gets from a local engine (read as curl reads them). Nothing here does
// I/O; the callers hand in the bytes they have read and write the bytes made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::http1 {

// ---- the grammar's pieces ----

bool is_tchar(unsigned char c);
// A header value's bytes: visible characters, blanks, tabs and bytes past ASCII.
bool is_value_char(unsigned char c);
std::string_view trim_blanks(std::string_view s);

// ---- requests, as the server reads them ----

// A request the server answers with a refusal and no more: its status and its words.
struct Refusal {
  int status = 0;
  std::string_view why;
  bool busy = false;  // 503: the room for bodies is taken now; the client may try again soon
};

// Watches a head arrive, a line at a time, without waiting for its end: a line longer than
// `line_limit` (414 for the request line, 431 for a header line) or a head longer than
// `head_limit` (431) is refused as soon as its bytes show it. Blank lines before the request line
// count towards the head but end nothing.
class HeadScanner {
 public:
  HeadScanner(std::size_t line_limit, std::size_t head_limit) : line_limit_(line_limit), head_limit_(head_limit) {}
  void reset();
  // Looks at the bytes of `buffer` (which starts where the head starts, and holds what earlier
  // calls looked at unchanged) not yet looked at: the head's length once its blank line is in,
  // none while more is needed or when `refused` was set.
  std::optional<std::size_t> scan(std::string_view buffer, std::optional<Refusal>& refused);

 private:
  std::size_t line_limit_, head_limit_;
  std::size_t scanned_ = 0;
  std::size_t head_size_ = 0;
  std::size_t line_length_ = 0;
  bool line_has_text_ = false;
  bool first_line_ = true;
};

// One request's head: views into the text it was parsed from.
struct Head {
  std::string_view method;
  std::string_view target;
  int version = 11;
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // names as sent, values trimmed

  // The first value of a field (any case of its name); empty when there is none.
  std::string_view get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// Parses a whole head (up to and with its blank line); false when it breaks the grammar: a bare
// line feed, a space before a colon, a folded header line, a version other than 1.0 and 1.1.
bool parse(std::string_view text, Head& out);

// How a request's body is framed and whether its connection stays open after it.
struct Framing {
  bool keep_alive = true;
  bool chunked = false;
  std::optional<std::uint64_t> length;
};

// False when the framing is ambiguous or unknown: a length given twice or beside chunked, a
// transfer coding other than chunked, chunked in HTTP/1.0.
bool framing_of(const Head& h, Framing& out);

// A chunked request body, decoded as its bytes come. Chunk extensions are ignored and trailer
// lines read past; a malformed size line or chunk end is 400, a body past `body_limit` 413, a
// trailer line past `line_limit` or a trailer past `head_limit` 431.
class ChunkDecoder {
 public:
  struct Limits {
    std::uint64_t body_limit = 0;
    std::size_t line_limit = 0;
    std::size_t head_limit = 0;
  };
  explicit ChunkDecoder(Limits limits) : limits_(limits) {}
  void reset();
  bool done() const { return state_ == State::Done; }
  // Takes what `in` holds into `body` and says in `used` how many of its bytes it took. Before a
  // chunk's bytes are taken, `room(total)` is asked to make room for a body of `total` bytes;
  // false there is a busy refusal. False when the body was refused (`refused` says why).
  bool decode(std::string_view in, std::size_t& used, std::string& body, const std::function<bool(std::uint64_t)>& room,
              Refusal& refused);

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  Limits limits_;
  State state_ = State::Size;
  std::uint64_t chunk_left_ = 0;
  std::size_t trailer_size_ = 0;
};

// A chunk-size line (size and extensions) is never longer.
inline constexpr std::size_t kChunkLineLimit = 4096;

// ---- responses, as the server writes them ----

std::string_view reason(int status);
void append_header(std::string& out, std::string_view name, std::string_view value);
// "HTTP/1.1 <status> <reason>\r\n".
void append_status_line(std::string& out, int status);
// One chunk of a chunked body, and the chunk that ends it.
std::string chunk(std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// ---- the client's side: one request to a program on this machine, and its reply ----

// The request as the client sends it: the request line, Host (`authority`, with its port), the
// client's own lines, `headers`, the body's length and the body (not for GET), and the end of the
// connection asked for, so the reply ends with it.
std::string client_request(std::string_view method, std::string_view path, std::string_view authority,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);

// The most a reply's head may hold, as curl allows.
inline constexpr std::size_t kMaxReplyHead = 100 * 1024;

// A reply, read as its bytes come: interim replies ("100 Continue") skipped, the body by its
// length, chunked, or to the end of the connection.
class ResponseReader {
 public:
  enum class Failure {
    None,
    HeadTooLarge,  // the head passed kMaxReplyHead
    NotHttp,       // the status line is not one
    BadChunk,      // a chunk's size or end is malformed
    OverCap,       // the body passed max_bytes
  };
  explicit ResponseReader(std::uint64_t max_bytes = 0) : max_bytes_(max_bytes) {}
  void feed(std::string_view bytes);

  bool have_head() const { return have_head_; }
  long status() const { return status_; }
  bool chunked() const { return chunked_; }
  const std::optional<std::uint64_t>& length() const { return length_; }
  bool done() const { return done_; }
  Failure failure() const { return failure_; }
  std::string& body() { return body_; }

 private:
  void advance();
  void advance_chunks();
  bool add(std::string_view bytes);
  std::uint64_t max_bytes_;
  std::string raw_;  // bytes not yet taken into the head or the body
  bool have_head_ = false;
  long status_ = 0;
  bool chunked_ = false;
  std::optional<std::uint64_t> length_;
  std::string body_;
  bool done_ = false;
  Failure failure_ = Failure::None;
};

}  // namespace net::http1
