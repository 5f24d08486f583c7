// The one layer over libcurl for every transfer that leaves the process (mail submission here;
// downloads and probes build on the same handles). Results carry curl's own code and the
// server's last reply code, so callers classify failures without parsing texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace net {

// What one transfer ended with.
struct Outcome {
  int curl_code = 0;       // CURLcode; 0 is success
  long reply_code = 0;     // the last SMTP/HTTP reply code the server sent, 0 when none
  std::string message;     // curl's own description (never holds a password)
  bool ok() const { return curl_code == 0; }
};

// The trust store: QUORVANE_CA_FILE (a PEM bundle) when set, else the system's. Certificates and
// host names are always verified.

enum class SmtpSecurity { ImplicitTls, RequireStartTls };

struct SmtpRequest {
  std::string host;
  std::uint16_t port = 587;
  SmtpSecurity security = SmtpSecurity::RequireStartTls;
  std::string username;
  std::string password;
  // Envelope and message; with no recipients the session only logs in and sends NOOP.
  std::string mail_from;
  std::vector<std::string> recipients;
  std::string message;  // the whole RFC 5322 message, CRLF line ends
  // Bounds connecting and the whole exchange, so a send never outlives its caller's wait.
  std::chrono::milliseconds timeout{20000};
};

Outcome smtp(const SmtpRequest& request);

// curl's code numbers that callers tell apart.
bool is_tls_failure(int curl_code);
bool is_timeout(int curl_code);

}  // namespace net
