// The token file a running bridge leaves for its clients, the proof a client asks of it, and
// the token itself.
#include "shell/bridge.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"
#include "text/hex.h"

namespace shell::bridge {

namespace {

// The JSON shape of the file, kept apart from Endpoint. A file without a pid reads as pid 0, while
// a missing port or token fails the read.
struct TokenFile {
  std::uint16_t port = 0;
  std::string token;
  std::int64_t pid = 0;
};

}  // namespace
}  // namespace shell::bridge

// A specialization has to stand in a namespace that encloses json::Record, so shell::bridge is
// closed around it. It must come before the to_text and from_text calls that use it.
template <>
struct json::Record<shell::bridge::TokenFile> {
  using T = shell::bridge::TokenFile;
  static constexpr std::string_view name = "TokenFile";
  static constexpr auto fields = std::tuple{
      required("port", &T::port),
      required("token", &T::token),
      defaulted("pid", &T::pid),
  };
};

namespace shell::bridge {

namespace {

using util::hex_digit;

}  // namespace

// Returns 32 random bytes as 64 lowercase hex digits. That length also fits what proof_of accepts,
// so the client uses this for its challenge too.
std::expected<std::string, std::string> make_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may give fewer bytes than asked, so each turn asks for the rest: after 20 bytes,
    // the next call wants 12 at offset 20.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("getrandom: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// read_endpoint refuses a mode other than 0600, so the file mode chosen here and that check have
// to change together.
std::expected<void, std::string> write_token_file(const std::filesystem::path& path, const Endpoint& endpoint) {
  return fs::atomic_write(path, json::to_text(TokenFile{endpoint.port, endpoint.token, endpoint.pid}), fs::FileMode::private_file);
}

std::expected<Endpoint, std::string> read_token_file(const std::filesystem::path& config_dir) {
  return read_endpoint(config_dir / kTokenFileName);
}

// HMAC-SHA256 over the message, keyed with the token's text as it stands, not with the bytes its
// hex digits spell. Both ends must pass the same listener text and pid, or the 64 hex digits
// differ. A malformed challenge gives none.
std::optional<std::string> proof_of(std::string_view token, std::string_view challenge, std::string_view listener,
                                    std::int64_t pid) {
  // Between 16 and 64 whole bytes in hex: 64 digits pass, 30 are too short, and 33 are odd.
  if (challenge.size() < 32 || challenge.size() > 128 || challenge.size() % 2 != 0) return std::nullopt;
  for (char c : challenge)
    if (hex_digit(c) < 0) return std::nullopt;
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return std::nullopt;
  // Its own words before the challenge, so the proof is good for nothing but this exchange; the
  // listener it was asked on and the process that answers after it, so a proof relayed from
  // another port or process proves nothing there.
  const std::string message = fmt::format("quorvane bridge proof\n{}\n{}\n{}", challenge, listener, pid);
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&st, mac);
  std::string hex;
  for (unsigned char b : mac) hex += fmt::format("{:02x}", b);
  return hex;
}

std::expected<Endpoint, std::string> read_endpoint(const std::filesystem::path& path) {
  // Opened without following a link and without waiting on a FIFO; judged on what was opened.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0) {
    // O_NOFOLLOW concerns the last part of the path alone; links in the directories above it are
    // still followed.
    if (errno == ELOOP) return std::unexpected(fmt::format("{} is a symbolic link", path.string()));
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  }
  // Closes the descriptor on every return below. The error texts are built before it runs, so
  // close cannot change the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{raw};
  struct stat st {};
  if (::fstat(raw, &st) != 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
  if (st.st_uid != ::geteuid()) return std::unexpected(fmt::format("{} belongs to another user", path.string()));
  // The mask takes in the setuid, setgid and sticky bits, so 04600 is refused just as 0640 is.
  if ((st.st_mode & 07777) != 0600)
    return std::unexpected(fmt::format("{} has mode {:04o}, not 0600", path.string(), st.st_mode & 07777));
  if (st.st_size > static_cast<off_t>(kTokenFileLimit))
    return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kTokenFileLimit));
  std::string text;
  char buf[kTokenFileLimit + 1];
  for (;;) {
    const ssize_t n = ::read(raw, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after fstat gave its size.
    if (text.size() > kTokenFileLimit)
      return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kTokenFileLimit));
  }
  auto rec = json::from_text<TokenFile>(text);
  if (!rec) return std::unexpected(fmt::format("{}: {}", path.string(), rec.error().text()));
  return Endpoint{rec->port, rec->token, rec->pid};
}

}  // namespace shell::bridge
