// The audit log: "logs/audit.log" under the data root, one JSON entry per non-blank line, added
// by a process outside the app. The app only keeps it with the user's data and checks a restored
// copy line by line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/record.h"

namespace storage::audit {

struct AuditEntry {
  std::string ts;
  std::string request_id;
  std::string session_pubkey_fingerprint;
  std::uint64_t input_chars = 0;
  std::uint64_t output_chars = 0;
  std::string model;
  std::uint64_t wall_ms = 0;
  std::uint64_t gpu_ms = 0;
  bool wipe_confirmed = false;
  std::uint32_t disk_writes = 0;
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// The data root: QUORVANE_DATA_ROOT when set and valid UTF-8 (taken literally, even empty), else
// the user data folder. Backups, safety copies, archives and the audit log live under it.
std::filesystem::path data_root();

// data_root()/logs/audit.log.
std::filesystem::path audit_log_path();

// What a backup covers, in this order: the meeting root, the audit log, user.json.
struct BackupSources {
  std::filesystem::path meeting_root;
  std::filesystem::path audit_log;
  std::filesystem::path user_json;
};
BackupSources backup_manifest();

// Reads one line's text as an entry; only white space may follow it.
std::expected<AuditEntry, json::Error> read_entry(std::string_view line);

// Checks every non-blank line of a log's text. Lines are numbered from 1, blank ones included;
// "\r\n" ends a line like "\n". The first failing line gives
// "restored audit log line <n> is corrupt: <error> — raw: <line as a quoted literal>".
std::expected<void, std::string> verify_text(std::string_view text);

// Reads the file as UTF-8 (a failure gives the read error) and checks it as above.
std::expected<void, std::string> verify_file(const std::filesystem::path& path);

// The trimmed line written as a quoted literal: backslash escapes for quote, backslash, tab, CR,
// LF and NUL, "\u{hex}" for other control characters.
std::string quoted_literal(std::string_view line);

}  // namespace storage::audit

template <>
struct json::Record<storage::audit::AuditEntry> {
  using T = storage::audit::AuditEntry;
  static constexpr std::string_view name = "AuditEntry";
  static constexpr auto fields = std::tuple{
      json::required("ts", &T::ts),
      json::required("request_id", &T::request_id),
      json::required("session_pubkey_fingerprint", &T::session_pubkey_fingerprint),
      json::required("input_chars", &T::input_chars),
      json::required("output_chars", &T::output_chars),
      json::required("model", &T::model),
      json::required("wall_ms", &T::wall_ms),
      json::required("gpu_ms", &T::gpu_ms),
      json::required("wipe_confirmed", &T::wipe_confirmed),
      json::required("disk_writes", &T::disk_writes),
  };
};
