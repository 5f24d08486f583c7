// The on-device language model's file: published as a manifest plus parts, each with its own
// SHA-256. Parts are fetched with resume into a staging folder beside the model, checked, joined
// into a temporary file whose whole digest is checked, and only then renamed over the model, so
// the previous model keeps serving until the new one is complete. The manifest is not signed:
// its digests come from the same host as the parts and guard against damaged transfers, not
// against that host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/models/model_manifest.h"
#include "json/record.h"
#include "shell/app.h"

namespace commands::tvrn4b_provision {

struct Tvrn4bProgress {
  std::string phase;  // verifying, downloading, assembling, done
  std::uint64_t part = 0, parts_total = 0, bytes_done = 0, bytes_total = 0;
  std::uint32_t pct = 0;
  std::string component_id = "tvrn4b";
  std::string tier = "required";
};

struct ProvisionDownloadStatus {
  std::uint64_t bytes_remaining = 0, bytes_total = 0;
  bool already_installed = false;
};

struct ManifestFetch {
  Manifest manifest;
  std::vector<std::string> bases;  // in the order tried
};

// The object storage's base for this model ("<store>/models/tvrn4b/v2").
std::vector<std::string> model_bases();
std::expected<ManifestFetch, std::string> fetch_manifest();
// The whole download; events only when `app` is given.
std::expected<void, std::string> provision_model(const shell::AppHandle* app);
std::expected<std::string, std::string> sha256_file(const std::filesystem::path& path);
void emit_progress(const shell::AppHandle* app, const Tvrn4bProgress& progress);

// Set while the model is downloaded by the command or the launch thread.
bool download_in_progress();

// Front-end commands; errors are the sanitised class codes.
std::expected<void, std::string> provision_tvrn4b_model(const shell::AppHandle& app);
ProvisionDownloadStatus tvrn4b_provision_estimate();
// The launch thread's upgrade of a present but outdated model: no events; refused while a download runs.
std::expected<void, std::string> background_upgrade();

// What runs after an install (default: restart the engine on a thread of its own). Tests.
void set_engine_restart(std::function<void()> restart);

}  // namespace commands::tvrn4b_provision

template <>
struct json::Record<commands::tvrn4b_provision::Tvrn4bProgress> {
  using T = commands::tvrn4b_provision::Tvrn4bProgress;
  static constexpr std::string_view name = "Tvrn4bProgress";
  static constexpr auto fields = std::tuple{
      required("phase", &T::phase),       required("part", &T::part),
      required("parts_total", &T::parts_total), required("bytes_done", &T::bytes_done),
      required("bytes_total", &T::bytes_total), required("pct", &T::pct),
      required("component_id", &T::component_id), required("tier", &T::tier)};
};
template <>
struct json::Record<commands::tvrn4b_provision::ProvisionDownloadStatus> {
  using T = commands::tvrn4b_provision::ProvisionDownloadStatus;
  static constexpr std::string_view name = "ProvisionDownloadStatus";
  static constexpr auto fields = std::tuple{required("bytes_remaining", &T::bytes_remaining),
                                            required("bytes_total", &T::bytes_total),
                                            required("already_installed", &T::already_installed)};
};
