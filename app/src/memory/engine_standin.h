// Test and benchmark support: the language-model engine stand-in (`lumaris`) on a loopback port of
// its own, started and loaded before anyone asks it, and the user's configuration pointed at it.
// Free of the test framework, so benchmarks use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "proc/proc.h"
#include "storage/user_config.h"
#include "types/user_config.h"

namespace memory::testing {

// A free loopback TCP port (the kernel's pick, released again).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct StartedEngine {
  proc::Child child;
  int port = 0;
};

// `lumaris` over `model` (a file that must exist) on a free port, once it has said that it listens
// and that its model is loaded, so that no first request is answered "Loading model" however
// slowly a loaded machine runs it. Five tries, for a port taken by another process meanwhile.
inline std::optional<StartedEngine> start_engine_standin(const std::string& lumaris, const std::filesystem::path& model) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = free_port();
    auto c = proc::Child::spawn(lumaris, {"-m", model.string(), "-c", "4096", "-ngl", "0", "--port", std::to_string(port),
                                          "--host", "127.0.0.1", "--alias", "standin"});
    if (!c) continue;
    auto listening = c->read_line(std::chrono::seconds(30));
    if (!listening || listening->find("listening") == std::string::npos) continue;
    auto loaded = c->read_line(std::chrono::seconds(30));
    if (!loaded || loaded->find("model loaded") == std::string::npos) continue;
    return StartedEngine{std::move(*c), port};
  }
  return std::nullopt;
}

// Saves the user's configuration with the engine on `port` as the self-hosted endpoint, so every
// `mordane engrams` task reaches it. Call with the configuration folder's environment set.
inline bool configure_engine(int port) {
  ::types::UserConfig config;
  config.burstcell_backend = ::types::BurstcellBackend::self_hosted;
  config.self_hosted_url = "http://127.0.0.1:" + std::to_string(port);
  return ::storage::user_config::save(config).has_value();
}

}  // namespace memory::testing
