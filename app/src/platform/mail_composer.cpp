#include "platform/mail_composer.h"

#include <chrono>

#include "proc/proc.h"

namespace platform {

namespace {

class XdgEmail final : public MailComposer {
 public:
  std::expected<void, std::string> compose(const ComposeRequest& r) override {
    auto program = proc::find_program("xdg-email", "QUORVANE_XDG_EMAIL");
    if (!program) return std::unexpected(std::string(kComposerUnavailable));
    std::vector<std::string> args{"--utf8", "--subject", r.subject, "--body", r.body_text};
    for (const auto& a : r.attachments) {
      args.push_back("--attach");
      args.push_back(a);
    }
    // xdg-email hands the message over and returns; a client that hangs must not hold the main thread.
    auto run = proc::run(*program, args, proc::Options{.timeout = std::chrono::seconds(30)});
    if (!run) return std::unexpected(std::string(kComposerUnavailable));
    if (!run->ok()) return std::unexpected(std::string(kComposerRefused));
    return {};
  }
};

}  // namespace

std::shared_ptr<MailComposer> xdg_email_composer() { return std::make_shared<XdgEmail>(); }

}  // namespace platform
