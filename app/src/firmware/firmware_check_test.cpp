// The firmware index, verified images from the cache, the resources or a download (a loopback
// HTTP server with Range), and the firmware check and refused update commands through the
// dispatcher against a simulated recorder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <tuple>

#include "firmware/firmware.h"
#include "firmware/firmware_check.h"
#include "testing/k7/daemon_test_rig.h"

namespace {

using k7::contract::K7DeviceState;
namespace fsys = std::filesystem;

std::string image_bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 13) % 97);
  return s;
}

// Serves /firmware/<name>: whole images with Range, one that breaks off half-way on its first
// fetch, and counts every request.
class FirmwareServer {
 public:
  std::map<std::string, std::string> images;
  std::atomic<int> requests{0};
  std::atomic<int> ranged{0};
  std::set<std::string> break_first;

  FirmwareServer() {
    server_.Get(R"(/firmware/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      if (req.has_header("Range")) ++ranged;
      const std::string name = req.matches[1];
      auto it = images.find(name);
      if (it == images.end()) {
        res.status = 404;
        return;
      }
      if (break_first.erase(name)) {
        const std::string body = it->second;
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                   if (off >= body.size() / 2) return false;  // the link drops
                                   sink.write(body.data() + off, body.size() / 2 - off);
                                   return true;
                                 });
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FirmwareServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/firmware"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Firmware : public k7rig::DaemonRig {
 protected:
  void SetUp() override {
    DaemonRig::SetUp();
    resources = home / "Resources";
    fsys::create_directories(resources / "firmware");
    settings = std::make_shared<firmware::Settings>(firmware::Settings{resources, std::nullopt, server.base()});
    handle().manage(settings);
  }
  fsys::path cache() const { return home / "Library/Application Support/Quorvane/firmware"; }
  void write(const fsys::path& p, const std::string& bytes) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string entry(const std::string& code, const std::string& version, const std::string& bin, const std::string& bytes,
                           std::string sha = {}) {
    if (sha.empty()) sha = firmware::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return fmt::format(R"("{}":{{"codename":"{}","version":"{}","ota_bin":"{}","size":{},"sha256":"{}"}})", code, code,
                       version, bin, bytes.size(), sha);
  }
  void index(const std::string& models) { write(resources / "firmware/index.json", R"({"models":{)" + models + "}}"); }
  std::expected<std::vector<std::uint8_t>, std::string> load(const std::string& bin, const std::string& bytes,
                                                             std::string sha = {}) {
    if (sha.empty()) sha = firmware::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return firmware::load_image_at(handle(), bin, bytes.size(), sha);
  }
  static std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
  std::string answer(const shell::Reply& r) { return r.ok ? r.json : "ERR " + json::parse(r.json)->as_string(); }

  FirmwareServer server;
  fsys::path resources;
  std::shared_ptr<firmware::Settings> settings;
};

TEST_F(Firmware, IndexReading) {
  EXPECT_EQ(firmware::is_newer("1.10.0", "1.9.9"), true);
  EXPECT_EQ(firmware::is_newer("1.2", "1.2.0"), false);
  EXPECT_EQ(firmware::is_newer("2", "1.99.99"), true);
  EXPECT_EQ(firmware::is_newer("v3.0.0", "0.0.1"), false);  // a part that is no number reads 0
  EXPECT_EQ(firmware::is_newer("1.2.3.9", "1.2.3"), false);

  fsys::remove(resources / "firmware/index.json");
  EXPECT_EQ(firmware::load_index(handle()).error(), "firmware index.json not found in bundle resources");
  EXPECT_FALSE(firmware::firmware_root(handle()));

  index(entry("K7", "1.2.0", "k7.bin", "abc") + "," + entry("R5", "2.0.0", "r5.bin", "xyz"));
  auto idx = firmware::load_index(handle());
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(idx->schema, 0u);
  EXPECT_EQ(idx->models.at("K7").min_ota_fw, "");
  EXPECT_TRUE(idx->models.at("K7").versions.empty());
  EXPECT_TRUE(firmware::bundled_for_model(*idx, k7::device::TovrinModel::K7));
  EXPECT_FALSE(firmware::bundled_for_model(*idx, k7::device::TovrinModel::K7Mini));
  EXPECT_EQ(firmware::bundled_for_model(*idx, k7::device::TovrinModel::R5)->ota_bin, "r5.bin");

  for (const char* bad : {R"({"models":{"K7":{"codename":"K7","version":"1","ota_bin":"a","size":1,"sha256":"x",)"
                          R"("versions":[{"version":"1","ota_bin":"a","size":1}]}}})",
                          R"({"models":)", R"({"models":{"K7":{"codename":"K7","version":"1","ota_bin":"a","size":-1,"sha256":"x"}}})"}) {
    SCOPED_TRACE(bad);
    write(resources / "firmware/index.json", bad);
    auto r = firmware::load_index(handle());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("parse firmware index.json: ")) << r.error();
  }
}

TEST_F(Firmware, ImagesFromCacheResourcesAndDownloads) {
  index("");
  const std::string good = image_bytes(300000, 'a');
  // Shipped with the app: verified (digest in upper case matches).
  write(resources / "firmware/ship.bin", good);
  std::string upper = firmware::sha256_hex({reinterpret_cast<const std::uint8_t*>(good.data()), good.size()});
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto r = load("ship.bin", good, upper);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(str(*r), good);

  // A cached copy one byte short is logged, deleted and replaced from the resources.
  write(cache() / "ship.bin", good.substr(1));
  ASSERT_TRUE(load("ship.bin", good));
  EXPECT_TRUE(sink.contains("cached firmware image failed verification — refetching"));
  EXPECT_FALSE(fsys::exists(cache() / "ship.bin"));

  // A bad shipped image is final: no download is tried.
  server.images["badship.bin"] = good;
  write(resources / "firmware/badship.bin", good);
  auto bad = load("badship.bin", good, std::string(64, '0'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("firmware image sha256 mismatch for badship.bin: got ")) << bad.error();
  EXPECT_EQ(server.requests.load(), 0);

  // Downloaded into the cache and verified; a second load reads the cache.
  server.images["dl.bin"] = good;
  auto d = load("dl.bin", good);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(str(*d), good);
  EXPECT_TRUE(fsys::exists(cache() / "dl.bin"));
  EXPECT_FALSE(fsys::exists(cache() / "dl.part"));
  EXPECT_TRUE(sink.contains("firmware image fetched + verified"));
  ASSERT_TRUE(load("dl.bin", good));
  EXPECT_EQ(server.requests.load(), 1);

  // A download that breaks off leaves its partial file, and the next load resumes it.
  server.images["resume.img"] = good;
  server.break_first.insert("resume.img");
  auto first = load("resume.img", good);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with("could not fetch firmware image resume.img: download " + server.base() +
                                        "/resume.img: curl exited "))
      << first.error();
  EXPECT_EQ(fsys::file_size(cache() / "resume.part"), good.size() / 2);
  auto second = load("resume.img", good);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(str(*second), good);
  EXPECT_EQ(server.ranged.load(), 1);

  // Served bytes with the wrong digest or length are dropped with their partial file.
  server.images["wrong.bin"] = image_bytes(1000, 'q');
  auto wrong = load("wrong.bin", image_bytes(1000, 'a'));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("could not fetch firmware image wrong.bin: firmware image sha256 mismatch for wrong.bin"))
      << wrong.error();
  EXPECT_FALSE(fsys::exists(cache() / "wrong.part"));
  server.images["short.bin"] = good.substr(0, 500);
  auto short_img = load("short.bin", good);
  ASSERT_FALSE(short_img);
  EXPECT_NE(short_img.error().find("firmware image size mismatch for short.bin: file is 500 bytes, manifest says 300000"),
            std::string::npos)
      << short_img.error();
  // Longer than the index says: cut off at the size, then refused.
  server.images["long.bin"] = good + "extra";
  EXPECT_FALSE(load("long.bin", good));
  EXPECT_FALSE(fsys::exists(cache() / "long.bin"));

  auto missing = load("missing.bin", good);
  EXPECT_EQ(missing.error(), "could not fetch firmware image missing.bin: download " + server.base() +
                                 "/missing.bin: curl exited 22 — The requested URL returned error: 404");
  // An image name that would leave the firmware folders is refused before any file is touched.
  EXPECT_TRUE(load("../../etc/passwd", good).error().starts_with("refusing firmware image name: "));

  // Without a download base URL there is no source.
  settings->base_url.reset();
  EXPECT_EQ(load("nowhere.bin", good).error(), "could not fetch firmware image nowhere.bin: no firmware source configured");
}

TEST_F(Firmware, CheckAndRefusedUpdates) {
  auto rec = plug_usb("K7A");
  rec->set_firmware(1, 9, 9);
  const std::string img = image_bytes(20000, 'k');
  server.images["k7-1.10.0.bin"] = img;
  index(entry("K7", "1.10.0", "k7-1.10.0.bin", img));
  EXPECT_EQ(answer(invoke("firmware_check", R"({"serial":"K7A"})")),
            R"({"model":"K7","current_version":"1.9.9","bundled_version":"1.10.0","image_size":20000,)"
            R"("update_available":false,"available_versions":[],"newer_bundled_version":true,"ota_enabled":false})");
  EXPECT_EQ(server.requests.load(), 1);  // downloaded once into the cache

  // Same version, then an older image: not newer, but the image is loaded all the same, so a
  // damaged cached copy is logged, deleted and fetched again.
  for (auto [major, minor, patch, damaged] : {std::tuple{1, 10, 0, 140}, std::tuple{2, 0, 0, 5}}) {
    write(cache() / "k7-1.10.0.bin", img.substr(0, damaged));
    rec->set_firmware(major, minor, patch);
    const int before = server.requests.load();
    logging::CaptureSink sink;
    const std::string same = answer(invoke("firmware_check", R"({"serial":"K7A"})"));
    EXPECT_NE(same.find(R"("bundled_version":"1.10.0","image_size":20000)"), std::string::npos) << same;
    EXPECT_NE(same.find(R"("newer_bundled_version":false)"), std::string::npos) << same;
    EXPECT_TRUE(sink.contains("cached firmware image failed verification — refetching")) << damaged;
    EXPECT_EQ(server.requests.load(), before + 1);
    EXPECT_EQ(fsys::file_size(cache() / "k7-1.10.0.bin"), img.size());
  }

  // An image that fails verification: the entry's facts, not newer.
  fsys::remove(cache() / "k7-1.10.0.bin");
  rec->set_firmware(1, 0, 0);
  server.images["k7-1.10.0.bin"] = image_bytes(20000, 'z');
  const std::string unverified = answer(invoke("firmware_check", R"({"serial":"K7A"})"));
  EXPECT_NE(unverified.find(R"("bundled_version":"1.10.0","image_size":20000)"), std::string::npos) << unverified;
  EXPECT_NE(unverified.find(R"("newer_bundled_version":false)"), std::string::npos) << unverified;

  EXPECT_EQ(answer(invoke("firmware_check", R"({"serial":"NOPE"})")), "ERR not_connected");
  fsys::remove(resources / "firmware/index.json");
  EXPECT_EQ(answer(invoke("firmware_check", R"({"serial":"K7A"})")), "ERR firmware index.json not found in bundle resources");

  const std::string refused = "ERR device_ota_disabled: device OTA is temporarily disabled in this build (REQ-412)";
  const auto asked = rec->requests().size();
  EXPECT_EQ(answer(invoke("firmware_ota_probe", R"({"serial":"K7A"})")), refused);
  EXPECT_EQ(answer(invoke("firmware_ota_flash", R"({"serial":"K7A","confirm":true,"version":"1.10.0"})")), refused);
  EXPECT_EQ(answer(invoke("k7_enter_adfu", "{}")), refused);
  EXPECT_EQ(rec->requests().size(), asked);
  EXPECT_NE(answer(invoke("firmware_ota_flash", R"({"serial":"K7A"})")), refused);  // the dispatcher's argument error
}

TEST_F(Firmware, ModelsWithoutFirmware) {
  index(entry("K7", "9.0.0", "k7.bin", "abc"));
  // A K7 mini known from its last answer (offline: the cached copy is used).
  {
    std::lock_guard l(ctx->registry->mutex);
    auto e = k7::contract::DeviceEntry::make("MINI", "Tovrin K7 mini");
    e.state = K7DeviceState::offline;
    e.device_info = k7::contract::K7DeviceInfo{"1.0.0", "MINI", 50, 0, 1, 2, "Tovrin K7 mini", std::nullopt};
    ctx->registry->devices["MINI"] = e;
  }
  EXPECT_EQ(answer(invoke("firmware_check", R"({"serial":"MINI"})")),
            R"({"model":"","current_version":"1.0.0","bundled_version":null,"image_size":null,)"
            R"("update_available":false,"available_versions":[],"newer_bundled_version":false,"ota_enabled":false})");
  EXPECT_EQ(server.requests.load(), 0);
}

}  // namespace
