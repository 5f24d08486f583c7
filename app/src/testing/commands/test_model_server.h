// Test support: a loopback HTTP server that serves model files made at test time, honouring Range
// (206, and 416 past the end) and HEAD, with the faults a model download must survive.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace commands::testing {

inline std::string pattern_bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31 + i / 977) % 251);
  return s;
}

struct Fault {
  int status = 0;               // answer with this status and no body
  bool ignore_range = false;    // a 200 with the whole body whatever the Range
  std::size_t cut_after = 0;    // send this many bytes of each answer, then drop the connection
  std::string extra;            // bytes sent after the file
  std::string replace;          // sent instead of the file
  std::chrono::milliseconds delay{0};  // before answering
  std::size_t stall_after = 0;  // send this many bytes, then nothing until the server stops (5 s at most)

  static Fault answer(int status) { Fault f; f.status = status; return f; }
  static Fault whole_body() { Fault f; f.ignore_range = true; return f; }
  static Fault cut(std::size_t after) { Fault f; f.cut_after = after; return f; }
  static Fault trailing(std::string bytes) { Fault f; f.extra = std::move(bytes); return f; }
  static Fault instead(std::string bytes) { Fault f; f.replace = std::move(bytes); return f; }
  static Fault slow(std::chrono::milliseconds d) { Fault f; f.delay = d; return f; }
  static Fault stall(std::size_t after) { Fault f; f.stall_after = after; return f; }
};

class ModelServer {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key files.
  explicit ModelServer(const std::string& cert = {}, const std::string& key = {}) {
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
      scheme_ = "https";
    }
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_->Get(R"(/.*)", handler);  // HEAD is answered by the same handler
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ModelServer() {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }
  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  void fault(const std::string& path, Fault f) {
    std::lock_guard lock(mu_);
    faults_[path] = std::move(f);
  }
  void clear_fault(const std::string& path) {
    std::lock_guard lock(mu_);
    faults_.erase(path);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  // Requests of every path.
  int requests() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [path, count] : hits_) n += count;
    return n;
  }
  // The Range headers the path was asked with ("" for none), in order.
  std::vector<std::string> ranges(const std::string& path) {
    std::lock_guard lock(mu_);
    return ranges_[path];
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    std::string body;
    Fault f;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      ranges_[req.path].push_back(req.get_header_value("Range"));
      if (auto it = faults_.find(req.path); it != faults_.end()) f = it->second;
      if (auto it = files_.find(req.path); it != files_.end()) {
        body = it->second;
        found = true;
      }
    }
    if (f.delay.count()) std::this_thread::sleep_for(f.delay);
    if (f.status) {
      res.status = f.status;
      return;
    }
    if (!found) {
      res.status = 404;
      return;
    }
    if (!f.replace.empty()) body = f.replace;
    body += f.extra;
    if (f.ignore_range) {
      // Chunked, so the server library cannot cut the answer to the asked range.
      auto data = std::make_shared<std::string>(std::move(body));
      res.status = 200;
      res.set_chunked_content_provider("application/octet-stream", [data](std::size_t off, httplib::DataSink& sink) {
        if (off >= data->size()) {
          sink.done();
          return true;
        }
        sink.write(data->data() + off, std::min<std::size_t>(65536, data->size() - off));
        return true;
      });
      return;
    }
    if (f.stall_after) {
      auto data = std::make_shared<std::string>(std::move(body));
      const std::size_t stall = f.stall_after;
      res.set_content_provider(data->size(), "application/octet-stream",
                               [this, data, stall](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                 if (off < stall) {
                                   sink.write(data->data() + off, std::min({len, stall - off, std::size_t(65536)}));
                                   return true;
                                 }
                                 for (int i = 0; i < 500 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return false;
                               });
      return;
    }
    if (f.cut_after) {
      auto data = std::make_shared<std::string>(std::move(body));
      auto sent = std::make_shared<std::size_t>(0);
      const std::size_t cut = f.cut_after;
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data, sent, cut](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                 if (*sent >= cut) return false;  // the connection drops
                                 const std::size_t n = std::min({len, cut - *sent, std::size_t(65536)});
                                 sink.write(data->data() + off, n);
                                 *sent += n;
                                 return true;
                               });
      return;
    }
    res.set_content(std::move(body), "application/octet-stream");
  }

  std::atomic<bool> stopping_{false};
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::vector<std::string>> ranges_;
};

}  // namespace commands::testing
