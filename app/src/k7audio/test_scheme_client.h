// Test support: a request for a k7audio URL through the loopback bridge with libcurl, as the web
// view makes it (the bridge's bearer token, an optional Range): status, headers and body.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "shell/bridge.h"
#include "text/ascii.h"

namespace k7audio::testing {

struct Http {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// `rest` follows "/scheme/k7audio/" exactly as given (no normalisation of "." or ".."); `post`
// sends a body, which the scheme must refuse.
inline Http scheme_request(const shell::bridge::Bridge& bridge, const std::string& rest,
                           std::optional<std::string> range = std::nullopt, bool post = false) {
  Http out;
  CURL* c = curl_easy_init();
  const std::string url = fmt::format("http://127.0.0.1:{}/scheme/k7audio/{}", bridge.port(), rest);
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + bridge.token()).c_str());
  if (range) headers = curl_slist_append(headers, ("Range: " + *range).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 90L);
  if (post) curl_easy_setopt(c, CURLOPT_POSTFIELDS, "ignored body");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
    std::string line(p, s * n);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = text::ascii_lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
    }
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  const CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return out;
}

}  // namespace k7audio::testing
