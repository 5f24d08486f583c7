/*
 * Turns an asset URI into a local path, resolves it, asks the caller's predicate whether it may be
 * served, and answers with the file's bytes or a plain-text error. The checks run in a fixed
 * order: method, path text, scope, file kind, range, then the read. Nothing is shared between
 * requests except the predicate, which the registered handler copies into a spawned task for each
 * one.
 */
#include "lib/asset_scheme.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "fs/fs.h"
#include "k7/preview.h"
#include "k7audio/request.h"
#include "log/log.h"

namespace lib::asset_scheme {

namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kAssetTarget = "quorvane::lib::asset_scheme";

shell::SchemeResponse text_answer(int status, std::string message) {
  return shell::SchemeResponse{status, {{"Content-Type", "text/plain"}}, std::move(message)};
}

// The returned view points at string literals, so it outlives the path. An unlisted or absent
// extension falls through to the generic binary type.
std::string_view content_type(const fsys::path& path) {
  std::string ext = path.extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".md", "text/markdown; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},           {".jsonl", "application/x-ndjson"},
      {".html", "text/html; charset=utf-8"},   {".rttm", "text/plain; charset=utf-8"},
      {".pdf", "application/pdf"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".svg", "image/svg+xml"},
      {".webp", "image/webp"},                 {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},                  {".m4a", "audio/mp4"},
      {".ogg", "audio/ogg"},                   {".opus", "audio/ogg"},
      {".flac", "audio/flac"},                 {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},             {".webm", "video/webm"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

// The absolute path a URI names: after "asset://", an optional "localhost" host, then the path,
// percent-encoded as a whole ("%2Fhome%2F…") or component by component ("/home/…").
std::optional<std::string> requested_path(std::string_view uri) {
  constexpr std::string_view scheme = "asset://";
  if (!uri.starts_with(scheme)) return std::nullopt;
  uri.remove_prefix(scheme.size());
  // Cut before decoding, so an encoded "%3F" stays part of the file name:
  // "localhost/a%3Fb.wav?x=1" ends as "/a?b.wav".
  if (const auto cut = uri.find_first_of("?#"); cut != std::string_view::npos) uri = uri.substr(0, cut);
  // Only the host goes; the slash after it stays as the root of the path.
  if (uri.starts_with("localhost/")) uri.remove_prefix(std::string_view("localhost").size());
  std::string path = k7audio::percent_decode(uri);
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

}  // namespace

shell::SchemeResponse serve(const shell::SchemeRequest& request, const Allowed& allowed) {
  if (request.method != "GET" && request.method != "HEAD") return text_answer(405, "asset: only GET and HEAD");
  const auto text = requested_path(request.uri);
  if (!text || !fs::check_path_text(*text)) return text_answer(400, "asset: no file path in the request");
  // Judged on the path the system would open: links resolved, "." and ".." gone.
  std::error_code ec;
  // The weak form accepts a path whose tail does not exist, so a missing file inside the scope
  // reaches the 404 below.
  const fsys::path real = fsys::weakly_canonical(fsys::path(*text), ec);
  // A path that cannot be resolved is refused without asking the predicate.
  if (ec || !allowed(real)) {
    logging::warn(kAssetTarget, "asset: refused a path outside the asset scope", {{"path", *text}});
    return text_answer(403, "asset: path not allowed");
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return text_answer(404, "asset: no such file");
  const auto total = static_cast<std::uint64_t>(st.st_size);

  const auto range_header = k7audio::usable_range_header(request.header("Range"));
  const auto range = k7::preview::parse_range(range_header, total);
  // Both ends are inclusive; the zero case keeps the unsigned subtraction from wrapping.
  std::uint64_t start = 0, end = total == 0 ? 0 : total - 1;
  if (range) {
    if (range->first >= total) {
      auto r = text_answer(416, "asset: range not satisfiable");
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
      return r;
    }
    start = range->first;
    // With 1000 bytes, a range of 900 to 5000 becomes 900 to 999.
    end = std::min(range->second, total - 1);
  }
  shell::SchemeResponse r;
  r.headers = {{"Content-Type", std::string(content_type(real))}, {"Accept-Ranges", "bytes"}};
  // An empty file has no last byte to name, so it skips the read and the range arithmetic.
  if (total == 0) return r;
  auto bytes = k7::preview::read_range_from_cache(real.string(), start, end);
  if (!bytes) return text_answer(500, fmt::format("asset: {}", bytes.error()));
  if (bytes->empty()) return text_answer(416, "asset: range not satisfiable");  // the file shrank meanwhile
  r.body.assign(bytes->begin(), bytes->end());
  // Counted from the bytes actually read, which may stop short of end; the empty check above keeps
  // this from wrapping.
  const std::uint64_t last = start + bytes->size() - 1;
  // A short read makes the answer partial even when no range was asked: 4194304 bytes of a
  // 10485760-byte file give "bytes 0-4194303/10485760".
  if (range || r.body.size() < total) {
    r.status = 206;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, last, total));
  }
  return r;
}

bool register_scheme(const shell::AppHandle& app, Allowed allowed) {
  return app.register_uri_scheme(std::string(shell::kAssetScheme), [allowed = std::move(allowed)](const shell::AppHandle& app, shell::SchemeRequest request,
                                                                          shell::SchemeResponder responder) {
    // File work off the shell's own thread; the responder answers 500 should the task never run.
    auto box = std::make_shared<shell::SchemeResponder>(std::move(responder));
    app.spawn([allowed, request = std::move(request), box] { box->respond(serve(request, allowed)); });
  });
}

}  // namespace lib::asset_scheme
