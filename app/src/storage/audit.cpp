/*
 * Locates the audit log and checks that a restored copy can still be read. verify_file loads the
 * text and hands it to verify_text, which parses it line by line through read_entry and stops at
 * the first bad entry. The error carries that line through quoted_literal, so invisible characters
 * show up in the message.
 */
#include "storage/audit.h"

#include <cstdlib>

#include <fmt/format.h>

#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace storage::audit {
namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. For C3 A9 that is 2, and (0x03 << 6) | 0x29 gives 0xE9.
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// Characters that a quoted literal spells out: controls and the invisible format characters.
bool unprintable(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::filesystem::path data_root() {
  // An override that is unset or not valid UTF-8 falls back to the user's data root.
  const char* root = std::getenv("QUORVANE_DATA_ROOT");
  if (root != nullptr && text::valid_utf8(root)) return std::filesystem::path(root);
  return meetings::user_data_root();
}

std::filesystem::path audit_log_path() { return data_root() / "logs" / "audit.log"; }

BackupSources backup_manifest() {
  return {meetings::meeting_root(), audit_log_path(), user_config::config_path()};
}

std::expected<AuditEntry, json::Error> read_entry(std::string_view line) { return json::from_text<AuditEntry>(line); }

std::string quoted_literal(std::string_view line) {
  std::string out = "\"";
  for (std::size_t i = 0; i < line.size();) {
    // next_code_point moves i, so the start is kept to copy the character's original bytes.
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(line, i);
    if (text::append_named_escape(out, cp)) continue;
    if (unprintable(cp))
      out += fmt::format("\\u{{{:x}}}", cp);
    else
      out.append(line.substr(start, i - start));
  }
  out += '"';
  return out;
}

// Blank lines are skipped but still counted, so the reported number fits the file as an editor
// shows it. Empty text is valid.
std::expected<void, std::string> verify_text(std::string_view text) {
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // After a final newline pos equals the size, so no extra empty line is counted.
    pos = last ? text.size() : end + 1;
    ++number;
    const std::string trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    if (auto entry = read_entry(trimmed); !entry)
      return std::unexpected(fmt::format("restored audit log line {} is corrupt: {} — raw: {}", number,
                                         entry.error().text(), quoted_literal(trimmed)));
  }
  return {};
}

std::expected<void, std::string> verify_file(const std::filesystem::path& path) {
  auto text = meetings::read_text_file(path);
  // A read failure is passed on unchanged, without a line number.
  if (!text) return std::unexpected(text.error());
  return verify_text(*text);
}

}  // namespace storage::audit
