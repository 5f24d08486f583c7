// The record of the speech daemons this app started, kept so that a later launch can stop the
// ones a previous run left behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json/record.h"

namespace daemon_supervisor {

struct DaemonPids {
  std::uint32_t rastik_pid = 0;
  std::uint32_t benquil_pid = 0;
  std::uint32_t whisper_pid = 0;
  std::string rastik_path;
  std::string benquil_path;
  std::string whisper_path;

  friend bool operator==(const DaemonPids&, const DaemonPids&) = default;
};

// <home>/Library/Caches/quorvane/daemon-pids.json; home is QUORVANE_USER_HOME, else HOME, else a
// private per-user folder (never a shared world-writable one).
std::filesystem::path pid_file_path();

// The record in the file, or none when the file is missing, unreadable or not a valid record.
std::optional<DaemonPids> read_pid_file(const std::filesystem::path& path);
// Writes the compact record, creating the folder; failures are ignored by the supervisor, so
// this only reports whether it worked.
bool write_pid_file(const std::filesystem::path& path, const DaemonPids& pids);

// A path as text, with invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace daemon_supervisor

template <>
struct json::Record<daemon_supervisor::DaemonPids> {
  using T = daemon_supervisor::DaemonPids;
  static constexpr std::string_view name = "DaemonPids";
  static constexpr auto fields = std::tuple{
      required("rastik_pid", &T::rastik_pid),     required("benquil_pid", &T::benquil_pid),
      defaulted("whisper_pid", &T::whisper_pid),  defaulted("rastik_path", &T::rastik_path),
      defaulted("benquil_path", &T::benquil_path), defaulted("whisper_path", &T::whisper_path),
  };
};
