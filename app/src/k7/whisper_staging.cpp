/*
 * Recognises whisper recordings by file name and gives each a folder, named by its id, under the
 * whisper root. The stub call creates that folder with an importing meta.md and then emits the
 * event; staging stores audio.mp3 there and writes meta.md again. Passing the stub's id to staging
 * makes both use the same folder, while without one staging derives an id from the current local
 * time. Failures return at once as error strings, and folders or files already written stay on
 * disk.
 */
#include "k7/whisper_staging.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "fs/fs.h"
#include "json/value.h"
#include "json/writer.h"
#include "k7/daemon_staging.h"
#include "log/log.h"
#include "media/opus.h"
#include "shell/app.h"
#include "storage/whispers.h"
#include "text/ascii.h"

namespace k7::whisper_staging {

namespace {

constexpr std::string_view kWhisperStagingTarget = "quorvane::k7::whisper_staging";

// Shared by the stub and by staging, so a staged whisper still reads as importing. The duration is
// 0 because neither caller measures the audio.
storage::whispers::WhisperMeta importing_whisper_meta(std::string_view id, const std::tm& local) {
  storage::whispers::WhisperMeta m;
  m.whisper_id = std::string(id);
  m.date = fmt::format("{:%Y-%m-%d}", local);
  m.start_time = fmt::format("{:%H:%M}", local);
  m.duration_seconds = 0;
  m.status = storage::whispers::WhisperStatus::importing;
  m.source = "tovrin_k7";
  return m;
}

}  // namespace

bool is_whisper_file(std::string_view file_name) {
  const auto stem = daemon::file_stem(file_name);
  if (!stem) return false;
  std::string_view rest = *stem;
  for (;;) {
    // For the last piece dash is npos, so substr takes all that remains. A stem "memo-Wip07" gives
    // "memo", then "Wip07", which matches; "swip" does not, as only the start of a piece counts.
    const auto dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    if (text::ascii_iequal(piece.substr(0, 3), "wip"))
      return true;
    if (dash == std::string_view::npos) return false;
    rest.remove_prefix(dash + 1);
  }
}

std::string whisper_id_for(std::string_view file_name, const std::tm& local) {
  const auto stem = daemon::file_stem(file_name);
  std::string slug = daemon::slug(stem ? *stem : std::string_view("whisper"));
  // Without this an empty slug would leave the id ending in a bare dash.
  if (slug.empty()) slug = "memo";
  return fmt::format("wsp-{:%Y%m%d-%H%M}-{}", local, slug);
}

std::expected<void, std::string> emit_whisper_importing_stub(std::string_view whisper_id, const std::tm& local,
                                                             const shell::AppHandle& app) {
  // The id becomes a folder name, so it is checked before anything is created or joined to the
  // root.
  if (auto ok = fs::check_component(whisper_id); !ok)
    return std::unexpected(fmt::format("create whisper dir {}: {}", whisper_id, ok.error()));
  const auto root = storage::whispers::whisper_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("create whispers root {}: {}", root.string(), ec.message()));
  const auto folder = root / std::string(whisper_id);
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("create whisper dir {}: {}", folder.string(), ec.message()));
  // Written before the event goes out, so a listener that looks for the whisper finds its meta.md;
  // a failed write emits nothing.
  if (auto w = storage::whispers::write_meta(folder, importing_whisper_meta(whisper_id, local)); !w)
    return std::unexpected("write stub meta.md: " + w.error());
  json::Value payload = json::Value::object();
  payload.set("whisper_id", std::string(whisper_id));
  app.emit_json("w://importing-started", json::write(payload));
  logging::info(kWhisperStagingTarget, "whisper: importing stub written, w://importing-started emitted",
                {{"whisper_id", whisper_id}});
  return {};
}

std::expected<std::string, std::string> stage_recorder_whisper(std::string_view file_name,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::optional<std::string> whisper_id) {
  const auto root = storage::whispers::whisper_root();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("create whispers root {}: {}", root.string(), ec.message()));
  // One reading of the clock serves both the derived id and meta.md. With an id passed in, meta.md
  // still gets this time, not the stub's.
  const std::tm now = daemon::local_time(std::chrono::system_clock::now());
  const std::string id = whisper_id ? *whisper_id : whisper_id_for(file_name, now);
  if (auto ok = fs::check_component(id); !ok) return std::unexpected(fmt::format("create dir {}: {}", id, ok.error()));
  const auto folder = root / id;
  // A folder the stub already made is no error here, so staging can reuse it.
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("create dir {}: {}", folder.string(), ec.message()));

  std::vector<std::uint8_t> converted;
  // A view of the bytes to store: the caller's own, or those in converted after a transcode. It is
  // repointed only once converted holds the result, and converted must live until the write is
  // done.
  std::span<const std::uint8_t> audio = bytes;
  // The size test guards the four reads, so empty or tiny input skips this branch. Input that is
  // neither Ogg nor raw Opus is stored unchanged, still as audio.mp3.
  if (bytes.size() > 3 && bytes[0] == 'O' && bytes[1] == 'g' && bytes[2] == 'g' && bytes[3] == 'S') {
    auto mp3 = ::media::opus::ogg_opus_to_mp3(bytes);
    if (!mp3) return std::unexpected("ogg decode failed: " + mp3.error());
    converted = std::move(*mp3);
    logging::info(kWhisperStagingTarget, "whisper: decoded Ogg-Opus → mp3",
                  {{"whisper_id", id}, {"ogg_bytes", bytes.size()}, {"mp3_bytes", converted.size()}});
    audio = converted;
  } else if (media::opus::is_raw_opu(file_name, bytes)) {
    auto mp3 = ::media::opus::opu_to_mp3(bytes);
    if (!mp3) return std::unexpected("opu decode failed: " + mp3.error());
    converted = std::move(*mp3);
    logging::info(kWhisperStagingTarget, "whisper: decoded raw-Opus .opu → mp3",
                  {{"whisper_id", id}, {"opu_bytes", bytes.size()}, {"mp3_bytes", converted.size()}});
    audio = converted;
  }
  // Audio goes before meta.md, so when this write fails the call leaves any existing meta.md as it
  // was.
  if (auto w = fs::atomic_write(folder / "audio.mp3",
                                std::string_view(reinterpret_cast<const char*>(audio.data()), audio.size()));
      !w)
    return std::unexpected("write audio: " + w.error());
  if (auto w = storage::whispers::write_meta(folder, importing_whisper_meta(id, now)); !w)
    return std::unexpected("write meta.md: " + w.error());
  logging::info(kWhisperStagingTarget, "whisper staged (post-pull)", {{"whisper_id", id}, {"bytes", bytes.size()}});
  return id;
}

}  // namespace k7::whisper_staging
