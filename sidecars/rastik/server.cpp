/*
 * Loads the speech models once, then turns request lines from standard input into transcripts, one
 * at a time. Each raw line passes through LineReader, decodeUtf8Lossy, trimBlanks and parseRequest
 * before handle transcribes the audio, writes the result file and answers. The warmup and the
 * requests share one Recognizer and run strictly one after another, so answers keep the order of
 * the requests. Protocol lines go through answer, log lines through diagnostic.
 */
#include "server.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <utf8proc.h>

#include "json/record.h"
#include "output.h"
#include "recognizer.h"
#include "transcribe.h"

namespace rastik {
namespace {

// Lines the server writes, their keys in sorted order.
struct StatusLine {
  std::string status;
};
// Filled by position, as FatalLine{error, "error"}. Both members are strings, so swapping them
// here would still compile and would swap the values sent.
struct FatalLine {
  std::string error;
  std::string status;
};
struct SuccessLine {
  double asr_s = 0;
  std::string id;
  bool ok = true;
  std::string output_json;
  double rtfx = 0;
};
struct FailureLine {
  std::string error;
  std::string id;
  bool ok = false;
};

}  // namespace
}  // namespace rastik

// The three required keys must hold strings: an id of 7 makes the whole request unusable. The
// language is kept as a raw JSON value so that a wrong type there does not reject the request;
// handle sorts it out later.
template <>
struct json::Record<rastik::ServerRequest> {
  using R = rastik::ServerRequest;
  static constexpr std::string_view name = "ServerRequest";
  static constexpr auto fields = std::tuple{
      json::required("id", &R::id),
      json::required("audio_path", &R::audio_path),
      json::required("output_json", &R::output_json),
      json::optional("language", &R::language),
  };
};
template <>
struct json::Record<rastik::StatusLine> {
  static constexpr std::string_view name = "StatusLine";
  static constexpr auto fields = std::tuple{json::required("status", &rastik::StatusLine::status)};
};
template <>
struct json::Record<rastik::FatalLine> {
  static constexpr std::string_view name = "FatalLine";
  static constexpr auto fields =
      std::tuple{json::required("error", &rastik::FatalLine::error), json::required("status", &rastik::FatalLine::status)};
};
template <>
struct json::Record<rastik::SuccessLine> {
  using S = rastik::SuccessLine;
  static constexpr std::string_view name = "SuccessLine";
  // The server test matches the answer text with its keys in exactly this order.
  static constexpr auto fields = std::tuple{
      json::required("asr_s", &S::asr_s),   json::required("id", &S::id),     json::required("ok", &S::ok),
      json::required("output_json", &S::output_json), json::required("rtfx", &S::rtfx),
  };
};
template <>
struct json::Record<rastik::FailureLine> {
  using F = rastik::FailureLine;
  static constexpr std::string_view name = "FailureLine";
  static constexpr auto fields =
      std::tuple{json::required("error", &F::error), json::required("id", &F::id), json::required("ok", &F::ok)};
};

namespace rastik {

namespace {


// One line of standard input without its line feed (and a carriage return before it); none at
// the end of the input. A read error counts as the end.
class LineReader {
 public:
  // The stream is borrowed: the reader frees its buffer but does not close the stream.
  explicit LineReader(std::FILE* in) : in_(in) {}
  ~LineReader() { std::free(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  std::optional<std::string> next() {
    // getline allocates the buffer on the first call and grows it when a longer line comes,
    // updating both members, so one buffer serves all lines and must be released with free.
    const ssize_t n = ::getline(&buffer_, &capacity_, in_);
    if (n < 0) return std::nullopt;
    std::string line(buffer_, static_cast<std::size_t>(n));
    // The line feed has to go first for the carriage return to be last: "x\r\n" becomes "x\r",
    // then "x". A last line without a line feed is still returned.
    if (line.ends_with('\n')) line.pop_back();
    if (line.ends_with('\r')) line.pop_back();
    return line;
  }

 private:
  std::FILE* in_;
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
};

void warmUp(const std::string& path, Recognizer& recognizer, double loadSeconds) {
  std::error_code ec;
  // With an error code this call does not throw; a path that cannot be examined yields false and
  // is reported as not found.
  if (!std::filesystem::exists(absolutePath(path), ec)) {
    diagnostic("[rastik] server: warmup audio not found: " + path + " \u2014 skipping");
    return;
  }
  diagnostic("[rastik] server: running warmup on " + lastPathComponent(path) + "...");
  const auto start = Clock::now();
  // The transcript is thrown away. A failure is only logged, and startup goes on to "ready".
  auto result = transcribeFile(path, recognizer, std::string("en"), start, loadSeconds);
  if (!result) {
    diagnostic("[rastik] server: warmup failed (non-fatal): " + result.error());
    return;
  }
  diagnostic(fmt::format("[rastik] server: warmup done in {:.2f}s", secondsSince(start)));
}

void answerFailure(const std::string& id, const std::string& error) {
  diagnostic("[rastik] server: ERROR id=" + id + " error=" + error);
  answer(json::to_text(FailureLine{error, id, false}));
}

void handle(const ServerRequest& request, Recognizer& recognizer) {
  std::optional<std::string> language;
  // A language such as 5 leaves this empty, the same as when the key is absent.
  if (request.language && request.language->is_string()) language = request.language->as_string();
  diagnostic("[rastik] server: processing id=" + request.id + " file=" + lastPathComponent(request.audio_path));
  const auto start = Clock::now();
  // The load time is passed as zero because the models were loaded before any request; it appears
  // as model_load_seconds in the result file.
  auto result = transcribeFile(request.audio_path, recognizer, language, start, 0.0);
  if (!result) {
    answerFailure(request.id, result.error());
    return;
  }
  // Logged before the result file is written, so a request whose write fails leaves both a "done"
  // and an "ERROR" line.
  diagnostic(fmt::format("[rastik] server: done id={} asr={:.3f}s rtfx={:.1f}", request.id, result->asrElapsed,
                         result->derivedRtfx));
  // The success answer must come after the write, so that a client can open the file as soon as it
  // reads the answer.
  if (auto written = writeResultFile(request.output_json, *result); !written) {
    answerFailure(request.id, written.error());
    return;
  }
  answer(json::to_text(SuccessLine{result->asrElapsed, request.id, true, request.output_json,
                                   static_cast<double>(result->derivedRtfx)}));
}

void reportLoadFailure(const std::string& error) {
  answer(json::to_text(FatalLine{error, "error"}));
  diagnostic("[rastik] FATAL: model load failed: " + error);
}

void reportRequestFatal(const std::string& error) { diagnostic("[rastik] FATAL: " + error); }

}  // namespace

std::optional<ServerRequest> parseRequest(std::string_view line) {
  auto value = json::parse(line);
  // The array form a record reader would also take is no request.
  if (!value || !value->is_object()) return std::nullopt;
  auto request = json::from_value<ServerRequest>(*value);
  if (!request) return std::nullopt;
  return std::move(*request);
}

// Stopping at one character keeps a path made of slashes from becoming empty: "///" shrinks to
// "/", which is returned as it is.
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string decodeUtf8Lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  const auto size = static_cast<utf8proc_ssize_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t n = utf8proc_iterate(p + pos, size - pos, &cp);
    if (n > 0 && cp >= 0) {
      out.append(bytes.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n)));
      pos += n;
    } else {
      // Only one byte is stepped over for each mark, so a valid character right after a bad byte
      // is still decoded.
      out.append("\uFFFD");
      pos += 1;
    }
  }
  return out;
}

int serve(const CliArgs& args) {
  answer(json::to_text(StatusLine{"loading"}));
  diagnostic("[rastik] server mode: loading models (v3, int8)...");
  const auto loadStart = Clock::now();
  // Set before loading, so that a fatal error raised inside the recognizer while it loads reaches
  // the client as a status line. Once the models are up, the handler is replaced by one that only
  // logs.
  onRecognizerFatal(&reportLoadFailure);
  auto recognizer = loadModels();
  if (!recognizer) {
    reportLoadFailure(recognizer.error());
    return 1;
  }
  onRecognizerFatal(&reportRequestFatal);
  const double loadSeconds = secondsSince(loadStart);
  diagnostic(fmt::format("[rastik] server: models loaded in {:.2f}s", loadSeconds));

  if (args.warmupAudioPath) warmUp(*args.warmupAudioPath, **recognizer, loadSeconds);

  // Sent after the warmup, so a client that waits for it does not have its first request queued
  // behind the warmup.
  answer(json::to_text(StatusLine{"ready"}));
  diagnostic("[rastik] server mode: ready, entering request loop");

  LineReader lines(stdin);
  while (auto raw = lines.next()) {
    const std::string line = trimBlanks(decodeUtf8Lossy(*raw));
    if (line.empty()) continue;
    auto request = parseRequest(line);
    if (!request) {
      // Without a usable id there is no one to answer.
      diagnostic("[rastik] server: malformed request: " + line);
      continue;
    }
    handle(*request, **recognizer);
  }
  diagnostic("[rastik] server mode: stdin closed, exiting");
  return 0;
}

void runServer(const CliArgs& args) { std::exit(serve(args)); }

}  // namespace rastik
