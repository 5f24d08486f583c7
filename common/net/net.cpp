#include "net/net.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace net {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t want = size * n;
  const std::size_t left = u->data->size() - u->offset;
  const std::size_t take = want < left ? want : left;
  std::memcpy(buffer, u->data->data() + u->offset, take);
  u->offset += take;
  return take;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void apply_trust(CURL* c) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("QUORVANE_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
}

}  // namespace

bool is_tls_failure(int code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return true;
    default:
      return false;
  }
}

bool is_timeout(int code) { return code == CURLE_OPERATION_TIMEDOUT; }

Outcome smtp(const SmtpRequest& r) {
  global_init();
  Outcome out;
  Easy easy(curl_easy_init());
  if (!easy) return {CURLE_FAILED_INIT, 0, "curl_easy_init failed"};
  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {0};
  const bool tls_first = r.security == SmtpSecurity::ImplicitTls;
  const std::string url = fmt::format("{}://{}:{}", tls_first ? "smtps" : "smtp", r.host, r.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  if (!tls_first) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  apply_trust(c);
  const long ms = static_cast<long>(r.timeout.count());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  if (!r.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, r.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, r.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);

  Slist rcpts;
  Upload upload{&r.message};
  const std::string from = "<" + r.mail_from + ">";
  if (r.recipients.empty()) {
    // Greeting, TLS and login happen before the command; NOOP probes the logged-in session.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_slist* list = nullptr;
    for (const auto& rcpt : r.recipients) list = curl_slist_append(list, ("<" + rcpt + ">").c_str());
    rcpts.reset(list);
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.message.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  out.curl_code = rc;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.reply_code);
  out.message = error[0] ? error : curl_easy_strerror(rc);
  return out;
}

}  // namespace net
