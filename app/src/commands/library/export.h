// Exporting a note as PDF: the front end hands over the note's finished HTML and the PDF's path;
// `plenmark` renders it. (`export` is a keyword, hence the trailing underscore.)
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace commands::export_ {

// QUORVANE_PLENMARK_CLI, beside our executable, the build tree, else /usr/local/bin/plenmark.
std::string plenmark_path();

// Writes the HTML into a private temporary folder, runs `plenmark` on it and `out_path`, and
// succeeds only when a non-empty PDF is there afterwards. QUORVANE_PLENMARK_MOCK_EXIT replaces
// the tool by a fixed outcome. `out_path` must lie inside the app's folders.
std::expected<void, std::string> export_note_pdf(const std::string& html, const std::string& out_path);

// plenmark stops itself after 90 s of rendering; this is ours, for a tool that hangs anyway.
inline constexpr std::chrono::seconds kPlenmarkLimit{120};

}  // namespace commands::export_
