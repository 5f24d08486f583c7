#include "commands/base/system.h"

#include <cstdlib>

#include <fmt/format.h>

#include "proc/proc.h"

namespace commands::system {
namespace {

// Runs the opener with the link as its one argument (no shell sees it) and waits for it. It hands
// the link over and returns at once; one that hangs is killed and reaped well before anyone (the
// commands waiting behind it, a shut-down) notices.
std::expected<void, std::string> hand_to_desktop(std::string_view url, std::string_view failure) {
  auto r = proc::run(opener_program(), {std::string(url)}, proc::Options{.timeout = kOpenerLimit});
  if (!r) return std::unexpected(fmt::format("failed to spawn `open`: {}", r.error().reason));
  if (!r->ok()) return std::unexpected(std::string(failure));
  return {};
}

bool under(const std::filesystem::path& p, const std::filesystem::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi)
    if (pi == p.end() || *pi != *ri) return false;
  return true;
}

}  // namespace

std::string opener_program() {
  if (const char* o = std::getenv("QUORVANE_OPENER"); o && *o) return o;
  return "xdg-open";
}

std::expected<void, std::string> open_external_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return std::unexpected(fmt::format("refusing to open non-http(s) URL: {}", url));
  return hand_to_desktop(url, "the default browser could not be opened");
}

std::expected<void, std::string> open_mailto(std::string_view url) {
  if (!url.starts_with("mailto:")) return std::unexpected(fmt::format("refusing to open non-mailto URL: {}", url));
  return hand_to_desktop(url, "the default email app could not be opened");
}

BundleInstallInfo bundle_install_state_of(const std::filesystem::path& executable) {
  if (executable.empty()) return {BundleInstallState::ok, ""};
  for (std::filesystem::path p = executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") {
      const std::string text = p.string();
      BundleInstallState s = BundleInstallState::elsewhere;
      if (text.find("/AppTranslocation/") != std::string::npos)
        s = BundleInstallState::translocated;
      else if (text.starts_with("/Volumes/"))
        s = BundleInstallState::dmg;
      else if (under(p, "/Applications"))
        s = BundleInstallState::ok;
      return {s, text};
    }
    if (p == p.parent_path()) break;
  }
  return {BundleInstallState::ok, executable.string()};
}

BundleInstallInfo bundle_install_state() { return bundle_install_state_of(proc::self_exe()); }

}  // namespace commands::system
