// plenmark <input.html> <output.pdf>: renders one HTML file as a paginated A4 PDF.
//
// Exit status 0 with a non-empty PDF and nothing on either stream; 1 for a usage error; 2 for every
// other failure, with one line on standard error.
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "renderer.h"

namespace {

constexpr unsigned kTimeLimitS = 90;

// The render's time limit. QUORVANE_PLENMARK_TIME_LIMIT_S (whole seconds, 1 to 90) shortens it, so
// a test of a stalled page does not have to wait the full 90 s; anything else keeps the default.
unsigned time_limit_s() {
  const char* text = std::getenv("QUORVANE_PLENMARK_TIME_LIMIT_S");
  if (text == nullptr) return kTimeLimitS;
  unsigned value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end || value == 0 || value > kTimeLimitS) return kTimeLimitS;
  return value;
}

unsigned g_time_limit_s = kTimeLimitS;

gboolean on_time_limit(gpointer data) {
  static_cast<plenmark::Renderer*>(data)->end(
      2, fmt::format("plenmark: timed out after {} s waiting for WebKit render", g_time_limit_s));
}

gboolean on_start(gpointer data) {
  static_cast<plenmark::Renderer*>(data)->start();
  return G_SOURCE_REMOVE;
}

constexpr const char* kUsage = "Usage: plenmark <input.html> <output.pdf>";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> pdfArgs(argv, argv + argc);
  // Asked-for help is the answer, on stdout; a wrong argument count is a usage error on stderr.
  if (pdfArgs.size() == 2 && (pdfArgs[1] == "--help" || pdfArgs[1] == "-h")) {
    std::fputs(kUsage, stdout);
    std::fputs("\n\nRenders one HTML file as a paginated A4 PDF. Exit status 0 with the PDF written and nothing\n"
               "on either stream; 1 for a usage error; 2 for every other failure, with one line on stderr.\n",
               stdout);
    return std::fflush(stdout) == 0 ? 0 : 2;
  }
  if (pdfArgs.size() != 3) plenmark::finish(1, kUsage);
  const std::string& inputPath = pdfArgs[1];
  const std::string& outputPath = pdfArgs[2];

  // An existing folder passes; what loading it gives is the web view's answer.
  std::error_code ec;
  if (!std::filesystem::exists(inputPath, ec))
    plenmark::finish(2, fmt::format("plenmark: input file not found: {}", inputPath));

  std::filesystem::path outputAbsolute = std::filesystem::absolute(outputPath, ec);
  if (ec) outputAbsolute = outputPath;
  // A run killed while it wrote this PDF left its temporary file beside it; it goes now.
  fs::remove_stale_temp_files_of(outputAbsolute, fs::kStaleTempAge);

  // umask can only be read by setting it; do it before any thread exists.
  const mode_t mask = ::umask(022);
  ::umask(mask);

  // Capture at twice the page resolution, so the raster pages stay sharp when printed or zoomed.
  g_setenv("GDK_SCALE", "2", TRUE);
  // Nothing is shown to anyone, so the accessibility bridge (a D-Bus connection) is not needed.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  if (!gtk_init_check(nullptr, nullptr))
    plenmark::finish(2, "plenmark: cannot open a display for the web view (is DISPLAY set?)");

  plenmark::Renderer renderer(plenmark::RenderJob{inputPath, outputAbsolute, mask});
  g_time_limit_s = time_limit_s();
  g_timeout_add(g_time_limit_s * 1000, &on_time_limit, &renderer);
  g_idle_add(&on_start, &renderer);
  gtk_main();
  renderer.end(2, "plenmark: the event loop ended unexpectedly");
}
