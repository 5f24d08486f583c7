/*
 * Runs mail submissions and HTTP(S) transfers on libcurl easy handles and reports each end as an
 * Outcome. smtp() makes one exchange; http() vets the URL with refuse_url(), then repeats
 * attempt() until it succeeds or a retry is ruled out. attempt() builds a fresh handle and a Sink
 * on its stack; libcurl passes that Sink to on_body, on_header and on_progress, which share its
 * counts, and on_body and on_progress can end the transfer by their return value. perform()
 * chooses how the handle is driven. Both entry points run global_init() before they create a
 * handle.
 */
#include "net/net.h"
#include "proc/proc.h"
#include "text/ascii.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace net {

namespace {

// libcurl's global setup must come before the first handle and is not thread-safe in every build,
// so call_once makes concurrent first callers wait for a single run.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Ties the handle to a scope, so the early returns in smtp() and attempt() free it too.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Read position in a message borrowed from the request; the string must stay unchanged until the
// transfer ends.
struct Upload {
  const std::string* data;
  std::size_t offset = 0;
};

// libcurl calls this repeatedly for the next piece. A 10000-byte message read through a 4096-byte
// buffer goes out as 4096, 4096 and 1808 bytes; a further call returns 0, which means the end.
// offset never passes the size, so the subtraction for `left` cannot wrap.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t want = size * n;
  const std::size_t left = u->data->size() - u->offset;
  const std::size_t take = want < left ? want : left;
  std::memcpy(buffer, u->data->data() + u->offset, take);
  u->offset += take;
  return take;
}

// Claims the whole chunk as handled, since a smaller count would fail the transfer. Without a
// write function libcurl would print the data to stdout.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Options belong to a handle, so this has to run for each new one. An empty QUORVANE_CA_FILE
// counts as unset and leaves libcurl's default trust store in place.
void apply_trust(CURL* c) {
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("QUORVANE_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
}

}  // namespace

// Takes the number from Outcome::curl_code. CURLE_USE_SSL_FAILED belongs here because smtp() gets
// it when a server does not offer the required STARTTLS. A handshake that runs out of time ends as
// CURLE_OPERATION_TIMEDOUT instead and is left to is_timeout().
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
  // libcurl writes its detailed text here, so the buffer must live through the transfer. The zero
  // first byte means "no text" and selects the curl_easy_strerror fallback below.
  char error[CURL_ERROR_SIZE] = {0};
  const bool tls_first = r.security == SmtpSecurity::ImplicitTls;
  const std::string url = fmt::format("{}://{}:{}", tls_first ? "smtps" : "smtp", r.host, r.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL makes the upgrade mandatory: if STARTTLS fails, the session ends before login
  // instead of going on in plain text. smtps needs no upgrade, as it starts encrypted.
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
  // libcurl keeps only pointers to the recipient list and to this Upload, so both are declared at
  // function level, outside the branch that fills them, to outlive curl_easy_perform.
  Upload upload{&r.message};
  // An empty mail_from yields "<>", SMTP's null sender.
  const std::string from = "<" + r.mail_from + ">";
  if (r.recipients.empty()) {
    // Greeting, TLS and login happen before the command; NOOP probes the logged-in session.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
    // NOOP brings back no data, so libcurl is told not to expect a transfer after the command.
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

// ---- HTTP(S) transfers ----------------------------------------------------------------------

namespace net {

namespace {

bool numeric_loopback(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// State of a single attempt, made anew for each retry so that received, over_cap and head_seen
// start clean. Its pointers are borrowed from attempt() and its caller.
struct Sink {
  const HttpRequest* request = nullptr;
  std::string* body = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::uint64_t prefix = 0;  // bytes already in a resumed file
  bool over_cap = false;
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  CURL* easy = nullptr;
  bool head_seen = false;
  // The call the transfer is made for, whose caller may go away meanwhile (proc::CallScope).
  const proc::Call* call = nullptr;
};

// Returning anything but len makes libcurl stop with CURLE_WRITE_ERROR. A chunk goes to exactly
// one place: on_data if set, else the file, else the body string. received grows only once the
// chunk was accepted.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  // Checked before the chunk is stored, and a resumed prefix counts. With max_bytes 100, prefix 40
  // and received 50, a chunk of 10 passes and one of 11 is refused whole.
  if (s->request->max_bytes && s->prefix + s->received + len > s->request->max_bytes) {
    s->over_cap = true;
    return 0;
  }
  // Runs from the first body chunk, when the reply's headers are complete; a reply without a body
  // therefore never reaches on_head. libcurl reports an unknown length as -1, which becomes
  // nullopt.
  if (!s->head_seen) {
    s->head_seen = true;
    if (s->request->on_head) {
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      curl_off_t length = -1;
      curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      const auto declared = length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
      if (!s->request->on_head(status, declared)) return 0;
    }
  }
  if (s->request->on_data) {
    if (!s->request->on_data(std::string_view(data, len))) return 0;
  } else if (s->file) {
    if (std::fwrite(data, 1, len, s->file) != len) return 0;
  } else {
    s->body->append(data, len);
  }
  s->received += len;
  return len;
}

// Gets one header line per call, not NUL-terminated. "Content-Type: text/html" is stored as
// "content-type" and "text/html"; repeated headers stay separate entries in arrival order. The
// blank line that ends the headers has no colon and is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    s->headers->clear();  // a new reply (after a redirect or a 100): only the last one counts
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = text::ascii_lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    s->headers->emplace_back(std::move(name), std::string(value));
  }
  return len;
}

// A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. libcurl counts only this
// transfer's bytes, so the prefix is added to both figures: prefix 1000, dlnow 200 and dltotal 500
// are reported as 1200 of 1500. An unknown total stays 0 rather than showing the prefix alone.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  if (s->request->cancel && s->request->cancel->load()) return 1;
  if (s->call && s->call->cancelled()) return 1;
  if (s->request->stop && s->request->stop()) return 1;
  if (s->request->progress) {
    const std::uint64_t total = dltotal > 0 ? s->prefix + static_cast<std::uint64_t>(dltotal) : 0;
    if (!s->request->progress(s->prefix + static_cast<std::uint64_t>(dlnow), total)) return 1;
  }
  return 0;
}

// The curl tool's --retry rule: time-outs and the HTTP replies that say "try again later".
bool transient(const Outcome& o) {
  if (o.curl_code == CURLE_OPERATION_TIMEDOUT) return true;
  if (o.curl_code == CURLE_HTTP_RETURNED_ERROR || o.curl_code == CURLE_OK) {
    switch (o.reply_code) {
      case 408: case 429: case 500: case 502: case 503: case 504: return true;
      default: return false;
    }
  }
  return false;
}

// curl_easy_perform, or with a stop question or a call whose caller may leave a multi loop that
// wakes at least every 100 ms to ask (libcurl's progress callback may go a whole second without a
// call while no byte comes).
CURLcode perform(CURL* c, const HttpRequest& r, const proc::Call* call) {
  // `cancel` alone does not select the multi loop; it is then noticed only when libcurl calls
  // on_progress.
  if (!r.stop && !call) return curl_easy_perform(c);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // Stands if the transfer stopped without leaving a completion message. The result is copied
      // out in the loop because the message does not survive removing the handle.
      result = CURLE_RECV_ERROR;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
        if (m->msg == CURLMSG_DONE) result = m->data.result;
      break;
    }
    if ((r.stop && r.stop()) || (call && call->cancelled())) {
      // The same code that on_progress causes, so callers see one kind of abort whichever check
      // notices first.
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // The easy handle belongs to attempt(), which still queries it, so it is detached before the
  // multi handle is destroyed.
  curl_multi_remove_handle(multi.get(), c);
  return result;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Makes one transfer from scratch. Everything libcurl only points to (error buffer, sink, header
// list, request body) lives here or in the caller's request until perform() returns. Closing the
// file on return also lets a following resumed attempt measure its true size.
HttpResponse attempt(const HttpRequest& r, const proc::Call* call) {
  HttpResponse resp;
  Easy easy(curl_easy_init());
  if (!easy) {
    resp.outcome = {CURLE_FAILED_INIT, 0, "curl_easy_init failed"};
    return resp;
  }
  CURL* c = easy.get();
  char error[CURL_ERROR_SIZE] = {0};
  Sink sink;
  sink.request = &r;
  sink.body = &resp.body;
  sink.headers = &resp.headers;
  sink.easy = easy.get();
  sink.call = call;
  std::unique_ptr<std::FILE, FileCloser> file;
  if (r.output && !r.on_data) {
    std::error_code ec;
    if (r.resume) {
      const auto size = std::filesystem::file_size(*r.output, ec);
      // With no file yet, file_size fails and the prefix is 0, which makes a plain download. Each
      // retry measures again: if the first try left 300 bytes, the next asks from byte 300.
      // Without resume, O_TRUNC starts each try over.
      sink.prefix = ec ? 0 : size;
    }
    // What is downloaded (models, firmware, packs) is the app's own: private from the first byte.
    const int fd = ::open(r.output->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (r.resume ? O_APPEND : O_TRUNC), 0600);
    // The mode given to open() applies only when the file is created; fchmod also narrows one that
    // already existed. After fdopen succeeds the FILE owns the descriptor, so it is closed by hand
    // only when that failed.
    if (fd >= 0 && ::fchmod(fd, 0600) == 0) file.reset(::fdopen(fd, r.resume ? "ab" : "wb"));
    if (!file && fd >= 0) {
      // close() may overwrite errno, which the message below still needs.
      const int err = errno;
      ::close(fd);
      errno = err;
    }
    if (!file) {
      resp.outcome = {CURLE_WRITE_ERROR, 0, fmt::format("cannot open {}: {}", r.output->string(), std::strerror(errno))};
      return resp;
    }
    sink.file = file.get();
    if (sink.prefix) curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(sink.prefix));
  }
  // An https start is held to https redirects, so a server cannot move such a transfer down to
  // plain http.
  const bool plain_ok = !refuse_url(r.url).has_value() && r.url.starts_with("http:");
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, plain_ok ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, r.fail ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, r.proxy.c_str());  // "" also turns the environment's proxy off
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane");
  apply_trust(c);
  if (r.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.max_time.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.max_time.count()));
  if (r.speed_limit > 0) {
    // Falling below the limit for speed_time ends as CURLE_OPERATION_TIMEDOUT, so transient()
    // treats a stall like any other time-out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, r.speed_limit);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.speed_time.count()));
  }
  if (!r.range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, r.range.c_str());
  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // POSTFIELDS is not copied, so r.body must outlive the transfer; the explicit size lets it
    // hold NUL bytes. It also makes the request a POST, which is why PUT and PATCH then replace
    // just the verb.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  if (!r.bearer.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + r.bearer).c_str());
  Slist headers(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  // libcurl leaves the progress callback uncalled by default; without this line cancel and
  // progress would have no effect.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = perform(c, r, call);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t speed = 0;
  curl_easy_getinfo(c, CURLINFO_SPEED_DOWNLOAD_T, &speed);
  resp.speed_download = static_cast<double>(speed);
  resp.bytes = sink.received;
  // fwrite only fills a buffer, so a full disk may show up first here. An otherwise successful
  // transfer then becomes a write error, while an earlier curl error is kept.
  if (file && std::fflush(file.get()) != 0 && rc == CURLE_OK) {
    resp.outcome = {CURLE_WRITE_ERROR, status, fmt::format("cannot write {}", r.output->string())};
    return resp;
  }
  std::string message;
  if (rc != CURLE_OK) {
    message = sink.over_cap ? fmt::format("reply larger than {} bytes", r.max_bytes)
                            : std::string(error[0] ? error : curl_easy_strerror(rc));
  }
  resp.outcome = {static_cast<int>(rc), status, std::move(message)};
  return resp;
}

}  // namespace

// Compares exactly, so the argument must be lower case as on_header stores names. The first of
// several equal names wins.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

// An empty result means allowed. libcurl's own parser splits the URL, so the host is judged by the
// rules the transfer will use. Text without a scheme, such as "example.com/a", fails to parse.
std::optional<std::string> refuse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fmt::format("`{}` is not a URL", url);
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? scheme : "", h = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return std::nullopt;
  if (s == "http" && numeric_loopback(h)) return std::nullopt;
  return fmt::format("refusing {}: only https (or http to this machine) is allowed", url);
}

// retries counts the tries after the first: 2 allows three attempts. A refused URL returns with
// attempts still 0. The reply returned is the last attempt's alone.
HttpResponse http(const HttpRequest& request) {
  global_init();
  if (auto refused = refuse_url(request.url)) {
    HttpResponse r;
    r.outcome = {CURLE_UNSUPPORTED_PROTOCOL, 0, *refused};
    return r;
  }
  // A transfer made for a call ends when its caller goes away, as the call's children do.
  const proc::Call* call = proc::CallScope::current();
  HttpResponse resp;
  for (int attempt_no = 0;; ++attempt_no) {
    resp = attempt(request, call);
    resp.attempts = attempt_no + 1;
    if (resp.outcome.ok()) break;
    if (attempt_no >= request.retries || !transient(resp.outcome)) break;
    // Asked before the pause, so an unwanted transfer does not sit out retry_delay first.
    if (request.cancel && request.cancel->load()) break;
    if (call && call->cancelled()) break;
    if (request.stop && request.stop()) break;
    std::this_thread::sleep_for(request.retry_delay);
  }
  return resp;
}

}  // namespace net
