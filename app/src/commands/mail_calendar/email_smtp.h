// Sending a note as HTML e-mail through the user's own SMTP account. The settings live in
// user.json (`email_smtp`), the password only in the keychain. The network exchange runs on the
// blocking pool; its outcome reaches the front end as one short code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"
#include "types/user_config.h"

namespace commands::email_smtp {

// QUORVANE_SMTP_TEST_SERVICE when set (even empty), else "quorvane-smtp"; read on every access.
std::string keychain_service();
std::expected<std::string, std::string> keychain_get_password(std::string_view username);

// A built message: its envelope and its RFC 5322 text (CRLF line ends).
struct Message {
  std::string from;                 // envelope sender
  std::vector<std::string> recipients;  // every To, then every Cc
  std::string text;
};

std::expected<Message, std::string> build_message(const types::EmailSmtpConfig& settings,
                                                  const std::vector<std::string>& to, const std::vector<std::string>& cc,
                                                  const std::string& subject, const std::string& html,
                                                  const std::optional<std::string>& note_html);
std::string html_to_text(std::string_view html);

// A configured transport: the request the send and test jobs hand to the network layer.
std::expected<net::SmtpRequest, std::string> build_transport(const types::EmailSmtpConfig& settings,
                                                             const std::string& password);
// The one outcome code of a failed exchange.
std::string classify(const net::Outcome& outcome);

// The blocking jobs: nothing on success, else "SMTP host is empty", "smtp_tls" or an outcome code.
std::expected<void, std::string> smtp_send_job(const types::EmailSmtpConfig& settings, const std::string& password,
                                               const Message& message);
std::expected<void, std::string> smtp_test_job(const types::EmailSmtpConfig& settings, const std::string& password);

// The front-end commands.
std::expected<void, std::string> send_email_html(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                                                 const std::string& subject, const std::string& html,
                                                 const std::optional<std::string>& note_html);
std::expected<void, std::string> email_smtp_test();
std::expected<void, std::string> email_smtp_set_password(const std::string& password);
bool email_smtp_password_exists();

// The command's own wait for a job; each network operation of the job is bounded by kJobTimeout,
// and the whole exchange too, so a job always ends before the command stops waiting.
inline constexpr std::chrono::seconds kCommandLimit{21};
inline constexpr std::chrono::seconds kJobTimeout{20};

}  // namespace commands::email_smtp
