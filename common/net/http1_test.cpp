/*
 * Feeds literal bytes to the HTTP/1.1 code and compares what comes out: refusal statuses, parsed
 * parts, decoded bodies, written text. Request heads go through refusal_of, which runs the
 * scanner, the parser and the framing check in that order, and chunked bodies go through decode,
 * which plays the part of a connection delivering pieces. The reply cases drive a ResponseReader
 * directly, in pieces of several sizes. Text split at different places must give the same result,
 * since the scanner, decoder and reader carry state from one call to the next.
 */
#include "net/http1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace http1 = net::http1;

// 8192 bytes for a line and 65536 for a head; the lengths built in the cases below are worked out
// from these two.
constexpr std::size_t kLine = 8 << 10, kHead = 64 << 10;

// A head scanned in one piece, then parsed and framed as the bridge does; 0 when it is accepted,
// else the status of its refusal.
int refusal_of(const std::string& bytes, http1::Head* out = nullptr, http1::Framing* framing = nullptr) {
  http1::HeadScanner scanner(kLine, kHead);
  std::optional<http1::Refusal> refused;
  const auto size = scanner.scan(bytes, refused);
  if (refused) return refused->status;
  // Neither 0 nor a status, so a case that expects 0, 400, 414 or 431 also fails when the scanner
  // is still waiting for bytes.
  if (!size) return -1;  // waits for more
  http1::Head head;
  http1::Framing f;
  // The parser gets exactly the bytes up to and with the blank line, and framing_of runs only on a
  // head that parsed. Both failures give 400, so the status does not tell which of the two
  // refused.
  if (!http1::parse(std::string_view(bytes).substr(0, *size), head) || !http1::framing_of(head, f)) return 400;
  // The copied head still holds views into `bytes`, so a caller that reads it afterwards must keep
  // that string alive.
  if (out) *out = head;
  if (framing) *framing = f;
  return 0;
}

// Every request whose grammar or framing could be read two ways is refused, never guessed at.
TEST(Http1Request, MalformedHeadsAreRefused) {
  const std::string host = "Host: 127.0.0.1:1\r\n";
  struct Case {
    const char* what;
    std::string head;
  };
  // Every head here ends with its blank line, so the scanner finds an end and the 400 has to come
  // from the parser or the framing check. A missing Host is not among the faults: heads without
  // one are accepted further down.
  const std::vector<Case> cases = {
      {"no request line", "GARBAGE\r\n\r\n"},
      {"a method alone", "GET\r\n\r\n"},
      {"an unknown version", "GET / HTTP/9.9\r\n" + host + "\r\n"},
      {"a control byte in the method", "G\x01T / HTTP/1.1\r\n" + host + "\r\n"},
      {"a header without a colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n"},
      {"a length that is not a number", "POST / HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n"},
      {"a length beside chunked", "POST / HTTP/1.1\r\n" + host + "Content-Length: 11\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 11\r\nContent-Length: 2\r\n\r\n"},
      {"a coding before chunked", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n"},
      {"chunked twice", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n"},
      {"a space before the colon", "POST / HTTP/1.1\r\n" + host + "Content-Length : 2\r\n\r\n"},
      {"a bare line feed", "POST / HTTP/1.1\n" + host + "Content-Length: 2\r\n\r\n"},
      {"a folded line", "POST / HTTP/1.1\r\n" + host + "X-Folded: a\r\n b\r\nContent-Length: 2\r\n\r\n"},
      {"a negative length", "POST / HTTP/1.1\r\n" + host + "Content-Length: -2\r\n\r\n"},
      {"two spaces before the version", "GET /events  HTTP/1.1\r\n" + host + "\r\n"},
      {"a blank in the target", "GET /a b HTTP/1.1\r\n" + host + "\r\n"},
      {"a control byte in a value", "GET / HTTP/1.1\r\nX-A: a\x7f\r\n\r\n"},
      {"an empty header name", "GET / HTTP/1.1\r\n: v\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.head), 400) << c.what;
}

TEST(Http1Request, WellFormedHeadsGiveTheirPartsAndFraming) {
  http1::Head head;
  http1::Framing f;
  // The two blank lines in front are part of the slice handed to the parser, so it has to skip
  // them just as the scanner does. The blanks around the host's value must be gone from what get
  // returns.
  const std::string text = "\r\n\r\nPOST /invoke/x?a=1 HTTP/1.1\r\nhost:  127.0.0.1:5 \r\nCONTENT-LENGTH: 12\r\n"
                           "Connection: x, Close\r\nX-Raw: caf\xc3\xa9\r\n\r\n";  // the head's views point into it
  ASSERT_EQ(refusal_of(text, &head, &f), 0);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/invoke/x?a=1");
  EXPECT_EQ(head.version, 11);
  EXPECT_EQ(head.get("Host"), "127.0.0.1:5");
  EXPECT_EQ(head.count("content-length"), 1u);
  EXPECT_EQ(head.get("X-Raw"), "caf\xc3\xa9");
  // The length is an optional, and an empty one never equals a number, so this also checks that a
  // length was found.
  EXPECT_EQ(f.length, 12u);
  EXPECT_FALSE(f.chunked);
  // Connection is a list of options in any case: "Close" counts though it comes second, after an
  // unknown "x".
  EXPECT_FALSE(f.keep_alive);

  struct Keep {
    const char* head;
    bool keep;
  };
  // The version sets the default, open for 1.1 and closed for 1.0. A keep-alive option turns 1.0
  // around, and close wins when both are named.
  for (const Keep& k : {Keep{"GET / HTTP/1.1\r\n\r\n", true}, Keep{"GET / HTTP/1.0\r\n\r\n", false},
                        Keep{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
                        Keep{"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false}}) {
    // The string made from k.head is gone after this statement and the views in `head` with it;
    // `f` holds plain values and may still be read.
    ASSERT_EQ(refusal_of(k.head, &head, &f), 0) << k.head;
    EXPECT_EQ(f.keep_alive, k.keep) << k.head;
  }
  // However long, a length of digits is a length: past 64 bits it reads as the largest one, which
  // the reader's body limit refuses as too large.
  for (const auto& [length, value] : {std::pair<std::string, std::uint64_t>{"4611686018427387904", 1ull << 62},
                                      {"000000000000000000000000012", 12},
                                      {"18446744073709551615", ~0ull},
                                      {"18446744073709551616", ~0ull},
                                      {std::string(40, '9'), ~0ull}}) {
    // 18446744073709551615 is the largest 64-bit value; one more must stay at that value, where
    // plain arithmetic would wrap to 0. Leading zeros do not count as overflow, so the long run of
    // them before 12 still gives 12.
    ASSERT_EQ(refusal_of("POST / HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n", &head, &f), 0) << length;
    EXPECT_EQ(f.length, value) << length;
  }
  ASSERT_EQ(refusal_of("POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n", &head, &f), 0);
  EXPECT_TRUE(f.chunked);
  EXPECT_FALSE(f.length);
}

// Lines and heads too long are refused as their bytes show it, before their end has come, and a
// head split anywhere is scanned as in one piece.
TEST(Http1Request, TheScannerRefusesLongLinesAndHeadsEarlyAndReadsAnySplit) {
  struct Case {
    const char* what;
    std::string start;
    int status;
  };
  // Each added line is 107 bytes, far below the line limit, and no blank line follows, so only the
  // head's total size can cause the refusal.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() < kHead + 4096) many += "X-H: " + std::string(100, 'c') + "\r\n";
  const std::vector<Case> cases = {
      {"request line", "GET /" + std::string(20000, 'a'), 414},
      {"header line", "GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'b'), 431},
      {"many short headers", many, 431},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.start), c.status) << c.what;
  // A line's bytes up to its line feed, the carriage return among them, count towards the limit.
  EXPECT_EQ(refusal_of("GET / HTTP/1.1\r\nX: " + std::string(kLine - 4, 'v') + "\r\n\r\n"), 0) << "a line of the limit";
  // In the line above, "X: ", 8188 bytes and the carriage return make 8192, the limit itself; here
  // 8189 bytes make 8193.
  EXPECT_EQ(refusal_of("GET / HTTP/1.1\r\nX: " + std::string(kLine - 3, 'v') + "\r\n\r\n"), 431) << "one byte more";

  // The first head is 25 bytes long, and the start of a second request follows it, which must not
  // be counted in.
  const std::string whole = "GET /a HTTP/1.1\r\nA: 1\r\n\r\nGET /b";
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    http1::HeadScanner scanner(kLine, kHead);
    std::optional<http1::Refusal> refused;
    auto first = scanner.scan(std::string_view(whole).substr(0, cut), refused);
    // The second call gets the text from its start again, not just the rest, because the scanner
    // remembers how far it has looked. A cut at 24, for example, falls between the last carriage
    // return and its line feed.
    auto size = first ? first : scanner.scan(whole, refused);
    ASSERT_FALSE(refused) << cut;
    ASSERT_TRUE(size) << cut;
    EXPECT_EQ(*size, whole.find("GET /b")) << cut;
  }
}

// `ok` means that nothing was refused, not that the body is complete: a body cut short gives ok
// true and done false.
struct Decoded {
  bool ok = false;
  std::string body;
  int status = 0;
  bool done = false;
};

// Decodes `bytes` fed in pieces of `step` bytes, as they would arrive.
Decoded decode(const std::string& bytes, std::size_t step = 1 << 20, std::uint64_t limit = 1 << 20,
               std::uint64_t room_for = UINT64_MAX) {
  http1::ChunkDecoder d({limit, kLine, kHead});
  Decoded out;
  // Holds bytes the decoder has not taken yet, such as half a size line, which it does not store
  // itself.
  std::string pending;
  http1::Refusal refused;
  for (std::size_t at = 0; at < bytes.size() && !d.done(); at += step) {
    pending += bytes.substr(at, step);
    std::size_t used = 0;
    if (!d.decode(pending, used, out.body, [&](std::uint64_t total) { return total <= room_for; }, refused)) {
      // A busy refusal is reported as 503 whatever status it carries. With room for 8 bytes, a
      // chunk of size "10", which is 16 in hex, ends here.
      out.status = refused.busy ? 503 : refused.status;
      return out;
    }
    // Exactly the bytes taken are dropped: dropping more would lose a partial line, and keeping
    // more would decode the same bytes twice.
    pending.erase(0, used);
  }
  out.ok = true;
  out.done = d.done();
  return out;
}

TEST(Http1Request, ChunkedBodiesDecodeInAnyPiecesAndBadOnesAreRefused) {
  // Sizes are hex and may have blanks around them. E is 14: " in" is 3 bytes, the two line ends 4
  // and "chunks." 7, so the line ends inside the data must not be taken for framing.
  const std::string good = "4;ext=1\r\nWiki\r\n 5 \r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Trailer: t\r\n\r\n";
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
    const Decoded d = decode(good, step);
    EXPECT_TRUE(d.ok && d.done) << step;
    EXPECT_EQ(d.body, "Wikipedia in\r\n\r\nchunks.") << step;
  }
  struct Bad {
    const char* what;
    std::string body;
    int status;
  };
  // The 16-digit size has the value 1, so it is refused for its digits, not its amount. 100001 in
  // hex is 1048577, one more than decode's default limit, and is refused from the size line before
  // any data. The overlong lines have no end, so they must be refused while still incomplete.
  const std::vector<Bad> bad = {
      {"a size that is not hex", "zz\r\n", 400},
      {"an empty size", "\r\n", 400},
      {"a size of 16 digits", "0000000000000001\r\nx\r\n0\r\n\r\n", 400},
      {"a bare line feed after the size", "1\nx\r\n0\r\n\r\n", 400},
      {"data that runs past its size", "1\r\nxy\r\n0\r\n\r\n", 400},
      {"a size line that never ends", std::string(http1::kChunkLineLimit + 1, '1'), 400},
      {"a body past the limit", "100001\r\n", 413},
      {"a trailer line past the limit", "0\r\nX: " + std::string(kLine + 10, 't'), 431},
      {"a bare line feed in the trailer", "0\r\nX: t\n\r\n", 400},
  };
  for (const Bad& b : bad) {
    const Decoded d = decode(b.body);
    EXPECT_FALSE(d.ok) << b.what;
    EXPECT_EQ(d.status, b.status) << b.what;
  }
  std::string trailers = "0\r\n";
  while (trailers.size() < kHead + 100) trailers += "X-T: " + std::string(100, 't') + "\r\n";
  EXPECT_EQ(decode(trailers).status, 431) << "a trailer past the head's limit";
  // No room for the body now: a busy refusal, before the chunk's bytes are read.
  EXPECT_EQ(decode("10\r\n", 1 << 20, 1 << 20, 8).status, 503);
}

TEST(Http1Response, HeadsAndChunksAreWrittenAsTheBridgeAlwaysHas) {
  std::string out;
  http1::append_status_line(out, 200);
  http1::append_status_line(out, 431);
  // A status without known words still gives a whole status line, with a placeholder for the
  // reason.
  http1::append_status_line(out, 299);
  http1::append_header(out, "Content-Length", "0");
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nHTTP/1.1 431 Request Header Fields Too Large\r\nHTTP/1.1 299 <unknown-status>\r\n"
                 "Content-Length: 0\r\n");
  EXPECT_EQ(http1::chunk(std::string(26, 'z')), "1a\r\n" + std::string(26, 'z') + "\r\n");
  // An empty chunk has the same bytes as kLastChunk, so a caller that writes an empty piece in
  // mid-body ends the body.
  EXPECT_EQ(http1::chunk(""), "0\r\n\r\n");
}

TEST(Http1Client, RequestsAreWrittenWithTheirLengthAndTheConnectionsEnd) {
  // The caller's headers stand between the client's own lines and the length, which is counted
  // from the body: 2 for "{}".
  EXPECT_EQ(http1::client_request("POST", "/v1/chat", "127.0.0.1:8080", {{"Content-Type", "application/json"}}, "{}"),
            "POST /v1/chat HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: quorvane\r\nAccept: */*\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(http1::client_request("GET", "/", "[::1]:9", {}, "ignored"),
            "GET / HTTP/1.1\r\nHost: [::1]:9\r\nUser-Agent: quorvane\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

// Replies are read as curl reads them, in whatever pieces they come.
TEST(Http1Client, RepliesAreReadByLengthChunkedOrToTheEnd) {
  using Failure = http1::ResponseReader::Failure;
  struct Case {
    const char* what;
    std::string reply;
    // 0 means no cap, as the cases with a body and a 0 here show.
    std::uint64_t max_bytes;
    Failure failure;
    bool done;
    long status;
    std::string body;
  };
  // Chunked wins over the length of 99, and a bare line feed may end a chunk here, which the
  // request decoder refuses. A reply without a length or chunks stays not done, since feed has no
  // way to say that the connection ended. A cap of 4 refuses the chunk of size 10, 16 in hex,
  // before its data comes.
  const std::vector<Case> cases = {
      {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", 0, Failure::None, true, 200, "hello"},
      {"bare line feeds", "HTTP/1.1 201 Created\nContent-Length: 2\n\nok", 0, Failure::None, true, 201, "ok"},
      {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 0, Failure::None,
       true, 200, "x"},
      {"chunked, over a length", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n3;x\r\nabc\n1\r\nd\r\n0\r\nT: 1\r\n\r\n",
       0, Failure::None, true, 200, "abcd"},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", 0, Failure::None, false, 200, "all of it"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 0, Failure::None, true, 204, ""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, Failure::NotHttp, false, 0, ""},
      {"a bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, Failure::BadChunk, false, 200, ""},
      {"a chunk without its end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy", 0, Failure::BadChunk, false, 200, ""},
      {"a body past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 4, Failure::OverCap, false, 200, ""},
      {"a chunk past the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n", 4, Failure::OverCap, false, 200, ""},
      {"a head past its limit", "HTTP/1.1 200 OK\r\nX: " + std::string(http1::kMaxReplyHead + 1, 'h'), 0, Failure::HeadTooLarge,
       false, 0, ""},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, c.reply.size()}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
      http1::ResponseReader r(c.max_bytes);
      // Feeding stops once the reply is done or has failed, so nothing here shows what a later
      // feed would do.
      for (std::size_t at = 0; at < c.reply.size() && !r.done() && r.failure() == Failure::None; at += step)
        r.feed(std::string_view(c.reply).substr(at, step));
      EXPECT_EQ(r.failure(), c.failure);
      // A failure in the body keeps the status already read, 200, while one in the head leaves it
      // 0.
      EXPECT_EQ(r.status(), c.status);
      // The done and body values in the failing cases are never compared.
      if (c.failure != Failure::None) continue;
      EXPECT_EQ(r.done(), c.done);
      EXPECT_EQ(r.body(), c.body);
    }
  }
}

}  // namespace
