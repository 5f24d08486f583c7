// Handing a message to the user's own mail client, which the user finishes and sends. On this
// system the desktop's `xdg-email` opens the composer; tests register a recording fake.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct ComposeRequest {
  std::string subject;
  std::string html;       // the note as the front end formatted it
  std::string body_text;  // the same as plain text, for clients that take text only
  std::vector<std::string> attachments;
};

class MailComposer {
 public:
  virtual ~MailComposer() = default;
  // Opens a new message in the mail client; the texts below when there is none.
  virtual std::expected<void, std::string> compose(const ComposeRequest& request) = 0;
};

inline constexpr std::string_view kComposerUnavailable =
    "macOS Mail sharing service is unavailable (no default mail client configured?)";
inline constexpr std::string_view kComposerRefused =
    "macOS Mail sharing service reports it cannot compose with this content (no default mail client configured?)";

// `xdg-email` (QUORVANE_XDG_EMAIL overrides the program): missing program -> kComposerUnavailable;
// an exit saying no mail client could be started -> kComposerRefused.
std::shared_ptr<MailComposer> xdg_email_composer();

}  // namespace platform
