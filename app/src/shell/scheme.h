// Custom URI schemes ("k7audio"): the app registers an asynchronous handler per scheme; the shell
// hands it each request with a responder that the handler (or a task it starts) answers once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // "<scheme>://<host>/<path>?<query>"
  Headers headers;
  std::string body;

  // The first header of this name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;
  explicit SchemeResponder(Sink sink) : sink_(std::move(sink)) {}
  SchemeResponder(SchemeResponder&& o) noexcept : sink_(std::move(o.sink_)) { o.sink_ = nullptr; }
  SchemeResponder& operator=(SchemeResponder&&) = delete;
  SchemeResponder(const SchemeResponder&) = delete;
  // A responder dropped unanswered answers 500 "internal error", so no request hangs.
  ~SchemeResponder();
  void respond(SchemeResponse response);

 private:
  Sink sink_;
};

// The shell's asset protocol: local files the front end loads by their path. The configuration
// sets no content security policy, so none is added to what it serves.
inline constexpr std::string_view kAssetScheme = "asset";

class AppHandle;
using SchemeHandler = std::function<void(const AppHandle&, SchemeRequest, SchemeResponder)>;

class SchemeRegistry {
 public:
  // False when the scheme already has a handler (the first one stays).
  bool add(std::string scheme, SchemeHandler handler);
  std::shared_ptr<const SchemeHandler> find(std::string_view scheme) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const SchemeHandler>, std::less<>> handlers_;
};

}  // namespace shell
