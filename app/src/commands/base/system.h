// Links, quitting, restarting and where the app is installed.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/record.h"
#include "types/enums.h"

namespace commands::system {

using BundleInstallState = types::BundleInstallState;

struct BundleInstallInfo {
  BundleInstallState state = BundleInstallState::ok;
  std::string bundle_path;
};

// Opens an http(s) link in the user's browser; any other scheme is refused before anything runs.
std::expected<void, std::string> open_external_url(std::string_view url);
// Opens a mailto: link in the user's mail app; any other scheme is refused before anything runs.
std::expected<void, std::string> open_mailto(std::string_view url);

// Where the running executable's bundle lies.
BundleInstallInfo bundle_install_state();
BundleInstallInfo bundle_install_state_of(const std::filesystem::path& executable);

// The program that hands links to the desktop: QUORVANE_OPENER when set, else xdg-open.
std::string opener_program();
// How long the opener may take before it is killed and the link counts as not opened.
inline constexpr std::chrono::seconds kOpenerLimit{3};

}  // namespace commands::system


template <>
struct json::Record<commands::system::BundleInstallInfo> {
  using T = commands::system::BundleInstallInfo;
  static constexpr std::string_view name = "BundleInstallInfo";
  static constexpr auto fields = std::tuple{required("state", &T::state), required("bundlePath", &T::bundle_path)};
};
