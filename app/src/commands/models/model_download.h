// What the model downloads share: where the files come from (settings with the published values as
// defaults), the resumable transfer into a ".part" file with the speed floor and retries every
// model download uses, hashing, and making a finished partial file durable before its rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace commands::model_download {

struct WeightFile {
  std::string path;  // relative to the model folder
  std::uint64_t size = 0;
};

// Every address, account, size and digest the downloads use. The defaults are the published
// values; each address and account can be replaced by a QUORVANE_* variable (read like a child's
// environment, so a value set at start-up applies too). Sizes and digests are fixed with the app.
struct Settings {
  std::string store_base;       // QUORVANE_MODEL_STORE_URL: the maker's object storage
  std::string hub_base;         // QUORVANE_MODEL_HUB_URL: the public model hub
  std::string mirror_base;      // QUORVANE_MODEL_MIRROR_URL: the hub's public mirror
  std::string modelscope_base;  // QUORVANE_MODELSCOPE_ENDPOINT
  std::string whisper_hub_account;         // QUORVANE_WHISPER_HUB_ACCOUNT (…/whisper.cpp on the hub)
  std::string whisper_modelscope_account;  // QUORVANE_WHISPER_MODELSCOPE_ACCOUNT
  std::string lid_sha256;     // lower-case hex, as the model hub publishes it
  std::string ja_asr_sha256;
  std::uint64_t lid_bytes = 147'951'465;
  std::uint64_t ja_asr_bytes = 574'041'195;
  std::string coreml_hub_repo;         // QUORVANE_COREML_HUB_REPO: owner/name
  std::string coreml_modelscope_repo;  // QUORVANE_COREML_MODELSCOPE_REPO
  std::string punct_repo;              // QUORVANE_PUNCT_MODEL_REPO
  std::vector<WeightFile> known_weights;  // the turbo model's four weight files
  std::uint64_t punct_bytes = 294'372'519;
  std::string tvrn4b_path = "/models/tvrn4b/v2";  // under the object storage
  // A transfer slower than this many bytes per second for speed_time is given up.
  long speed_floor = 102'400;  // QUORVANE_MODEL_SPEED_FLOOR
  std::chrono::seconds speed_time{30};
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds retry_delay{1'000};
  std::chrono::milliseconds poll_interval{250};  // progress events of the speech models
  std::chrono::milliseconds listing_pause{500};  // between two listing attempts of one source
};

Settings defaults();
// The settings in force: the test override when one is set, else defaults() with the variables.
Settings settings();
// Tests point the downloads at loopback servers and small files; nullptr-like reset with {}.
void set_settings_for_testing(std::optional<Settings> s);

// A resumable download of `url` into `part` with the transfer options every model file uses:
// --fail, -L, two retries one retry_delay apart, the connect time-out, the speed floor, the proxy
// arguments given, and -C - (continue from the partial file's length). At most `max_bytes` of the
// file are accepted (0: no cap).
net::HttpRequest resumable(const std::string& url, const std::filesystem::path& part,
                           const std::vector<std::string>& proxy_args, std::uint64_t max_bytes);

// Runs one transfer. Tests may watch the requests that run (and nothing else changes).
net::HttpResponse run(const net::HttpRequest& request);
void set_request_observer(std::function<void(const net::HttpRequest&)> observer);

// True when the transfer ended because the server sent more than `max_bytes`: those bytes are no
// file of the expected size, so the partial file is dropped.
bool overran(const net::HttpResponse& r);

// Flushes the file's data to disk, so a crash after the rename never leaves a short model.
std::expected<void, std::string> sync_file(const std::filesystem::path& path);

// Length of a file, 0 when missing or unreadable.
std::uint64_t length_or_zero(const std::filesystem::path& path);
// A regular file (links followed) of exactly `size` bytes.
bool file_of_size(const std::filesystem::path& path, std::uint64_t size);
void remove_quietly(const std::filesystem::path& path);
bool is_hex_digest(std::string_view s);

}  // namespace commands::model_download
