// The updater stand-in's work: fetch the update manifest, decide whether it offers a newer
// version for this platform, and download an update only to keep it when its minisign signature
// was made by the app's own key.
//
// The manifest is JSON: {"version", "notes", "pub_date", "platforms": {"<os>-<arch>":
// {"signature", "url"}}}, where "signature" is the base64 of the artefact's minisign signature
// file. Manifest and artefact come over HTTPS, or plain HTTP to a loopback address; redirects
// stay on HTTPS.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace shell::updater {

struct Update {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the signature file; empty when the manifest has none
};

struct Downloaded {
  std::string version;
  std::filesystem::path path;  // the verified artefact
};

// This build's platform key ("linux-x86_64").
std::string platform_key();

// Compares two versions of the form MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] (a leading "v" is
// allowed): <0, 0 or >0 as `a` is older than, the same as or newer than `b`.
std::expected<int, std::string> compare_versions(std::string_view a, std::string_view b);

// Whether the updater may fetch `url`: HTTPS to any host, plain HTTP only to a loopback address.
std::expected<void, std::string> check_url(std::string_view url);

// The newer update the manifest offers for this platform; none when no endpoint answers, when
// the manifest has no entry for this platform or when its version is not newer. An error when a
// manifest was fetched but cannot be read, or its version is not a version.
std::expected<std::optional<Update>, std::string> check(const UpdaterOptions& options);

// Downloads `update`, verifies its signature with the embedded key and only then writes it,
// atomically, into the cache folder. Nothing is written when any step fails.
std::expected<Downloaded, std::string> download(const UpdaterOptions& options, const Update& update);

// The answer of install: this build cannot replace its own installed program.
std::string install_unsupported(const Downloaded& d);

}  // namespace shell::updater
