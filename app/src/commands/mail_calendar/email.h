// Handing a note to the user's mail client with its attachments, and the size of a file the
// front end offers as an attachment.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail_composer.h"
#include "shell/app.h"

namespace commands::email {

// Writes `note_html` as note.html in a new private folder (0700, "quorvane-email-<ms>-…") inside
// `temp_root`; the folder outlives the call so the mail client can still read the file.
std::expected<std::string, std::string> write_note_html_attachment(const std::filesystem::path& temp_root,
                                                                   unsigned __int128 ms, const std::string& note_html);
// Where note folders go: $XDG_RUNTIME_DIR, else the app's cache folder.
std::filesystem::path note_folder_root();
// Removes note folders of earlier composes older than a day.
void remove_old_note_folders(const std::filesystem::path& root);

// Runs on the main thread: hands the message to `composer`.
std::expected<void, std::string> perform_compose_on_main_thread(platform::MailComposer& composer, const std::string& subject,
                                                                const std::string& html,
                                                                const std::vector<std::string>& attachments);

// The command. The composer is the app's registered platform::MailComposer, else xdg-email.
std::expected<void, std::string> compose_email(const shell::AppHandle& app, const std::string& subject, const std::string& html,
                                               const std::vector<std::string>& attachment_paths,
                                               const std::optional<std::string>& note_html);

std::expected<std::uint64_t, std::string> email_file_size(const std::string& path);

}  // namespace commands::email
