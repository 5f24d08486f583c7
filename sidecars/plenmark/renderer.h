// The off-screen web view that loads the input page, measures it and writes the paginated PDF.
//
// Everything runs on the GLib main loop of the process; every way out ends the process through
// `finish`, so the loop never returns.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "input_folder.h"
#include "layout.h"

namespace plenmark {

struct RenderJob {
  std::filesystem::path inputPath;   // as given
  std::filesystem::path outputPath;  // absolute: the output argument against the working folder
  mode_t umask = 022;                // for the permissions of the written PDF
};

// Writes `message` and a line feed to standard error in one write and ends the process.
[[noreturn]] void finish(int status, std::string_view message = {});

class Renderer {
 public:
  explicit Renderer(RenderJob job);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Creates the web view and starts loading the input page.
  void start();

  // Ends the process like `finish`, stopping the web content process first.
  [[noreturn]] void end(int status, std::string_view message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plenmark
