/*
 * Turns a note's HTML into a PDF by running an outside renderer and judging what it leaves behind.
 * The output path is checked first; then a mock setting in the environment may answer in the
 * renderer's place. Otherwise the HTML goes into a fresh folder owned by a local object, the tool
 * gets the input and output paths, and its exit and the PDF's size decide the result. Failures
 * come back as text, and the folder is removed on each way out.
 */
#include "commands/library/export.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "commands/base/file_scope.h"
#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "text/text.h"

namespace commands::export_ {

namespace {

constexpr std::string_view kExportTarget = "quorvane::export";

std::filesystem::path temp_root() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

// A fresh folder only we can enter: plenmark's page may read beside its input, so the input
// lives alone, and the folder goes with the call.
class PrivateDir {
 public:
  // mkdtemp replaces the X's in templ in place, so the string holds the real folder name
  // afterwards; the folder is created with mode 0700.
  static std::expected<PrivateDir, std::string> create() {
    std::string templ = (temp_root() / "quorvane-pdf-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return PrivateDir(templ);
  }
  // The source's path is emptied so that its destructor removes nothing; otherwise returning the
  // object through std::expected could delete the folder still in use.
  PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateDir(const PrivateDir&) = delete;
  ~PrivateDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a folder that
    // can't be removed is left without a report.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

std::expected<void, std::string> mock_export(const std::string& value, const std::string& out_path) {
  int code = 0;
  const char* first = value.data();
  const char* last = value.data() + value.size();
  // std::from_chars takes a minus sign but no plus, so "+3" is read from the 3, while a lone "+"
  // leaves nothing and counts as empty.
  if (first != last && *first == '+') ++first;  // an optional sign, as integers are written
  auto [ptr, ec] = std::from_chars(first, last, code);
  if (value.empty() || ec != std::errc() || ptr != last || first == last) {
    // Emptiness is tested first because from_chars reports an empty range as an invalid argument,
    // which would read as a bad digit.
    const char* why = value.empty() || first == last ? "cannot parse integer from empty string"
                      : ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                              : "invalid digit found in string";
    return std::unexpected(fmt::format("QUORVANE_PLENMARK_MOCK_EXIT is not an integer: {}", why));
  }
  if (code != 0) return std::unexpected(fmt::format("mock exit code {}", code));
  if (auto w = fs::atomic_write(out_path, "%PDF-mock"); !w) return std::unexpected("mock write failed: " + w.error());
  return {};
}

}  // namespace

std::string plenmark_path() {
  if (auto p = proc::find_program("plenmark", "QUORVANE_PLENMARK_CLI")) return p->string();
  return "/usr/local/bin/plenmark";
}

std::expected<void, std::string> export_note_pdf(const std::string& html, const std::string& out_path) {
  if (auto in = file_scope::check(out_path); !in) return std::unexpected(in.error());
  // A variable set to an empty string still selects the mock and fails there as not an integer.
  if (const char* mock = std::getenv("QUORVANE_PLENMARK_MOCK_EXIT")) return mock_export(mock, out_path);

  auto dir = PrivateDir::create();
  if (!dir) return std::unexpected("failed to create temp HTML file: " + dir.error());
  const std::filesystem::path tmp_html = dir->path() / "note.html";
  if (auto w = fs::atomic_write(tmp_html, html); !w) return std::unexpected("failed to write HTML to temp file: " + w.error());

  const std::string bin = plenmark_path();
  logging::info(kExportTarget, "invoking plenmark sidecar", {{"bin", bin}, {"tmp_html", tmp_html.string()}, {"out_pdf", out_path}});
  auto run = proc::run(bin, {tmp_html.string(), out_path}, proc::Options{.timeout = kPlenmarkLimit, .ends_with_call = true});
  if (!run) return std::unexpected(fmt::format("plenmark sidecar spawn failed (binary: {}): {}", bin, run.error().reason));
  std::string err = text::trim(text::lossy_utf8(run->err));
  const std::string exit_field = run->signal != 0 ? "none" : std::to_string(run->exit_code);
  logging::info(kExportTarget, "plenmark sidecar returned", {{"exit", exit_field}, {"stderr", err}});
  if (!run->ok()) {
    // The tool's own stderr wins; the 120 s message only fills in when a timed-out run said
    // nothing.
    if (run->timed_out && err.empty()) err = fmt::format("killed after {} s without finishing", kPlenmarkLimit.count());
    if (err.empty()) err = "plenmark sidecar error (no message)";
    return std::unexpected(fmt::format("PDF export failed (exit {}): {}", run->signal != 0 ? -1 : run->exit_code, err));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(out_path, ec);
  if (ec) return std::unexpected(fmt::format("PDF was not created at {}: {}", out_path, ec.message()));
  if (size == 0) return std::unexpected(fmt::format("PDF file at {} is empty", out_path));
  return {};
}

}  // namespace commands::export_
