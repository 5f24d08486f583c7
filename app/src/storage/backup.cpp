#include "storage/backup.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "storage/meetings.h"

namespace storage::backup {

std::expected<BackupManifest, json::Error> read_manifest(std::string_view bytes) {
  return json::from_text<BackupManifest>(bytes);
}

std::string write_manifest(const BackupManifest& manifest) { return json::to_pretty(manifest); }

std::string checksum_sha256(std::vector<Entry> entries) {
  std::erase_if(entries, [](const Entry& e) { return e.first == MANIFEST_ENTRY; });
  // std::string compares bytes as unsigned char, and a prefix sorts first.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  for (const auto& [path, content] : entries)
    if (EVP_DigestUpdate(ctx.get(), content.data(), content.size()) != 1) return {};
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

bool checksum_matches(const BackupManifest& manifest, std::string_view computed) {
  return !computed.empty() && manifest.checksum_sha256 == computed;
}

std::uint64_t count_audit_log_lines(std::string_view audit_log) {
  return static_cast<std::uint64_t>(std::count(audit_log.begin(), audit_log.end(), '\n'));
}

bool is_audio_file(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  return stem == "audio";
}

std::string created_at_from_unix(std::int64_t seconds) { return meetings::iso8601_from_unix(seconds); }

BackupManifest make_manifest(std::string created_at, std::vector<ManifestMeeting> meetings,
                             const std::vector<Entry>& entries, std::uint64_t audit_log_lines,
                             bool user_json_present, std::uint64_t audio_bytes) {
  BackupManifest m;
  m.format_version = FORMAT_VERSION;
  m.created_at = std::move(created_at);
  m.source_app_version = SOURCE_APP_VERSION;
  m.platform = PLATFORM;
  m.meeting_count = static_cast<std::uint32_t>(meetings.size());
  m.meetings = std::move(meetings);
  for (const auto& [path, content] : entries)
    if (path != MANIFEST_ENTRY) m.total_bytes += content.size();
  m.audit_log_lines = audit_log_lines;
  m.user_json_present = user_json_present;
  m.checksum_sha256 = checksum_sha256(entries);
  m.audio_bytes = audio_bytes;
  m.audio_files_included = audio_bytes != 0;
  return m;
}

}  // namespace storage::backup
