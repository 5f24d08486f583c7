// The Q9's Wi-Fi endpoint on 127.0.0.1 for tests: GET /ping and PUT /put?id&name&size&sum, with
// the query checked against the body. Raw sockets, so it can also misbehave as a device might.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace q9lib::testing {

class WifiEndpoint {
 public:
  enum class Mode {
    Serve,    // answers as the device does
    Silent,   // reads the request, closes without a byte
    Reset,    // reads the request, resets the connection
    Stall,    // accepts and never reads or answers
    Custom,   // reads the request, answers `custom_reply` verbatim
  };
  struct Upload {
    std::string id, name;
    std::uint64_t size = 0;
    std::uint32_t sum = 0;
    std::string body;
  };

  WifiEndpoint();
  ~WifiEndpoint();
  WifiEndpoint(const WifiEndpoint&) = delete;
  WifiEndpoint& operator=(const WifiEndpoint&) = delete;

  std::uint16_t port() const { return port_; }
  void set_mode(Mode mode, std::string custom_reply = {});
  std::vector<Upload> uploads() const;
  // Forgets what was received (a benchmark's repetitions would otherwise pile up).
  void clear_uploads();
  std::size_t pings() const;
  // The raw request heads received, oldest first.
  std::vector<std::string> heads() const;

 private:
  void serve(std::stop_token stop);
  void handle(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  Mode mode_ = Mode::Serve;
  std::string custom_;
  std::vector<Upload> uploads_;
  std::vector<std::string> heads_;
  std::size_t pings_ = 0;
  std::vector<int> stalled_;
  std::jthread thread_;
};

}  // namespace q9lib::testing
