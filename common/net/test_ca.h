// Test support: a throwaway certificate authority made with openssl at test time, and the server
// certificates it signs. Only a test that points QUORVANE_CA_FILE at `ca_file()` trusts it, so a
// server certificate of another authority (or one naming another host) shows that verification
// really happens. Needs common::proc and the openssl tool.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proc/proc.h"

namespace net::testing {

class TestCa {
 public:
  struct Cert {
    std::filesystem::path cert;  // PEM
    std::filesystem::path key;   // PEM, no passphrase
  };

  // A new authority in a folder of its own under the system's temporary folder.
  explicit TestCa(const std::string& name = "Quorvane Test CA") {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvane-ca-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "ca.key", "-out",
         "ca.pem", "-days", "2", "-subj", "/CN=" + name});
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // One authority per test process with a server certificate for localhost and 127.0.0.1.
  static const TestCa& shared() {
    static TestCa ca;
    return ca;
  }
  const Cert& loopback() const {
    if (loopback_.cert.empty()) loopback_ = issue("server", {"DNS:localhost", "IP:127.0.0.1"});
    return loopback_;
  }

  // A server certificate signed by this authority for the subject alternative names given in
  // openssl's form ("DNS:name", "IP:address").
  Cert issue(const std::string& stem, const std::vector<std::string>& names) const {
    std::string san = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) san += (i ? "," : "") + names[i];
    std::ofstream(dir_ / (stem + ".ext")) << san << "\n";
    const std::string cn = names.empty() ? stem : names.front().substr(names.front().find(':') + 1);
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", stem + ".key", "-out",
         stem + ".csr", "-subj", "/CN=" + cn});
    run({"x509", "-req", "-in", stem + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", stem + ".pem",
         "-days", "2", "-extfile", stem + ".ext"});
    return {dir_ / (stem + ".pem"), dir_ / (stem + ".key")};
  }

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_; }
  // Empty when every openssl step succeeded; else what the failing one said.
  const std::string& error() const { return error_; }

 private:
  void run(const std::vector<std::string>& args) const {
    auto r = proc::run("openssl", args, proc::Options{.cwd = dir_, .timeout = std::chrono::seconds(60)});
    if (!r) error_ += r.error().text + "\n";
    else if (!r->ok()) error_ += "openssl " + args.front() + ": " + r->err + "\n";
  }

  std::filesystem::path dir_;
  mutable Cert loopback_;
  mutable std::string error_;
};

}  // namespace net::testing
