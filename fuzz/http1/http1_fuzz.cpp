// libFuzzer target for the HTTP/1.1 framing: nothing may crash, over-read or loop, and what is
// read in pieces reads as it does whole. The first byte chooses what the rest is: a request the
// bridge reads (head, then a chunked body), a reply the loopback client reads, or the parts of a
// request the client writes, which the bridge's parser must read back as written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http1.h"

namespace {

namespace http1 = net::http1;

constexpr std::size_t kLine = 8 << 10, kHead = 64 << 10;
constexpr std::uint64_t kBodyLimit = 1 << 16;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Scanned {
  std::optional<std::size_t> size;
  std::optional<http1::Refusal> refused;
};

// The head scanned as the bytes come, `step` at a time, up to its end or refusal.
Scanned scan(std::string_view in, std::size_t step) {
  http1::HeadScanner scanner(kLine, kHead);
  Scanned s;
  for (std::size_t have = std::min(step, in.size());; have = std::min(have + step, in.size())) {
    s.size = scanner.scan(in.substr(0, have), s.refused);
    if (s.size || s.refused || have == in.size()) return s;
  }
}

struct Body {
  bool ok = false;
  int status = 0;
  bool done = false;
  std::string body;
};

Body chunks(std::string_view in, std::size_t step) {
  http1::ChunkDecoder d({kBodyLimit, kLine, kHead});
  Body b;
  std::string pending;
  http1::Refusal refused;
  for (std::size_t at = 0; at < in.size() && !d.done(); at += step) {
    pending.append(in.substr(at, step));
    std::size_t used = 0;
    if (!d.decode(pending, used, b.body, [](std::uint64_t total) { return total <= kBodyLimit / 2; }, refused)) {
      b.status = refused.busy ? 503 : refused.status;
      return b;
    }
    check(used <= pending.size());
    pending.erase(0, used);
  }
  b.ok = true;
  b.done = d.done();
  check(b.body.size() <= kBodyLimit / 2);
  return b;
}

void request(std::string_view in, std::size_t step) {
  const Scanned whole = scan(in, in.size() + 1), split = scan(in, step);
  check(whole.size == split.size && whole.refused.has_value() == split.refused.has_value());
  if (whole.refused) check(whole.refused->status == split.refused->status);
  if (!whole.size) return;
  check(*whole.size <= in.size());
  http1::Head head;
  http1::Framing framing;
  if (!http1::parse(in.substr(0, *whole.size), head) || !http1::framing_of(head, framing)) return;
  check(!head.method.empty() && !head.target.empty());
  for (char c : head.method) check(http1::is_tchar(static_cast<unsigned char>(c)));
  for (const auto& [name, value] : head.fields) {
    check(!name.empty());
    for (char c : name) check(http1::is_tchar(static_cast<unsigned char>(c)));
    check(http1::trim_blanks(value) == value);
  }
  if (framing.chunked) check(!framing.length && head.version == 11);
  if (!framing.chunked) return;
  const std::string_view rest = in.substr(*whole.size);
  const Body a = chunks(rest, rest.size() + 1), b = chunks(rest, step);
  check(a.ok == b.ok && a.status == b.status && a.done == b.done && a.body == b.body);
}

void reply(std::string_view in, std::size_t step, std::uint64_t max_bytes) {
  http1::ResponseReader whole(max_bytes), split(max_bytes);
  whole.feed(in);
  for (std::size_t at = 0; at < in.size() && !split.done() && split.failure() == http1::ResponseReader::Failure::None;
       at += step)
    split.feed(in.substr(at, step));
  if (max_bytes) check(whole.body().size() <= max_bytes);
  // Fed whole, the reader may read past the end of the reply that split stopped at: the two agree
  // where split ended, and on the failure when split met one.
  check(whole.failure() == split.failure() || split.done());
  if (whole.failure() != http1::ResponseReader::Failure::None) return;
  check(whole.status() == split.status() && whole.have_head() == split.have_head());
  if (split.done()) check(whole.done() && whole.body() == split.body());
}

// A request as the client writes it reads back, through the server's parser, as it was written.
void round_trip(std::string_view in) {
  const std::size_t cut = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % (in.size() + 1);
  std::string path = "/";
  for (char c : in.substr(0, cut))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '_' || c == '~' || c == '-') path += c;
  const std::string_view body = in.substr(cut);
  const bool get = !body.empty() && body[0] == 'G';
  const std::string text =
      http1::client_request(get ? "GET" : "POST", path, "127.0.0.1:8080", {{"Content-Type", "application/json"}}, body);
  http1::HeadScanner scanner(kLine, kHead);
  std::optional<http1::Refusal> refused;
  const auto size = scanner.scan(text, refused);
  if (path.size() > kLine - 32) return;  // a line past the limit is refused, as it should be
  check(size.has_value() && !refused);
  http1::Head head;
  http1::Framing framing;
  check(http1::parse(std::string_view(text).substr(0, *size), head) && http1::framing_of(head, framing));
  check(head.method == (get ? "GET" : "POST") && head.target == path && head.get("Host") == "127.0.0.1:8080");
  check(!framing.keep_alive && !framing.chunked);
  check(get ? !framing.length : framing.length == body.size());
  check(std::string_view(text).substr(*size) == (get ? std::string_view() : body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t step = 1 + data[1] % 17;
  switch (data[0] % 3) {
    case 0: request(in, step); break;
    case 1: reply(in, step, data[0] & 0x80 ? 0 : 1 + data[1] * 64u); break;
    case 2: round_trip(in); break;
  }
  return 0;
}
