// End-to-end runs of the built plenmark on real files, under a private Xvfb display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/test_temp_files.h"
#include "proc/proc.h"
#include "proc/test_display.h"

namespace {
namespace fsys = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;  // exit status, or -1 when a signal or the time limit ended the child
  std::string out, err;
};

// Runs a program to its end with both streams captured; `env` entries replace or (with an
// empty optional) remove variables of our own environment.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
            const fsys::path& cwd, std::chrono::seconds limit = 200s) {
  proc::Options options;
  for (const auto& [k, v] : env) {
    if (v) options.env.emplace_back(k, *v);
    else options.unset_env.push_back(k);
  }
  options.cwd = cwd;
  options.timeout = limit;
  auto result = proc::run(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options);
  if (!result) {
    ADD_FAILURE() << result.error();
    return {};
  }
  Outcome o{result->exit_code, std::move(result->out), std::move(result->err)};
  if (result->timed_out || result->signal != 0) o.status = -1;
  return o;
}

using proc::testing::Display;

struct Image {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  struct Px {
    int r, g, b;
  };
  Px at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

std::string slurp(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class Colour { White, Red, Green, Blue, Other };

Colour classify(Image::Px p) {
  auto high = [](int v) { return v > 220; };
  auto low = [](int v) { return v < 40; };
  if (high(p.r) && high(p.g) && high(p.b)) return Colour::White;
  if (high(p.r) && low(p.g) && low(p.b)) return Colour::Red;
  if (low(p.r) && high(p.g) && low(p.b)) return Colour::Green;
  if (low(p.r) && low(p.g) && high(p.b)) return Colour::Blue;
  return Colour::Other;
}

const char* colour_name(Colour c) {
  switch (c) {
    case Colour::White: return "white";
    case Colour::Red: return "red";
    case Colour::Green: return "green";
    case Colour::Blue: return "blue";
    case Colour::Other: return "other";
  }
  return "?";
}

class PlenmarkRun : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fsys::temp_directory_path() / "plenmark-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fsys::canonical(tmpl);
    for (const char* sub : {"home", "cache", "config", "data", "runtime", "tmp"}) fsys::create_directories(dir_ / sub);
    fsys::permissions(dir_ / "runtime", fsys::perms::owner_all, fsys::perm_options::replace);
  }
  void TearDown() override {
    EXPECT_TRUE(fsys::is_empty(dir_ / "tmp")) << "the run left temporary files behind";
    fsys::remove_all(dir_);
  }

  // WebKit wants a writable home and cache, and must neither reach a desktop session bus nor
  // start one of its own. Leaks inside fontconfig and JavaScriptCore (library caches freed at
  // no point) are suppressed for the child; everything else still fails the run.
  std::map<std::string, std::optional<std::string>> env(bool withDisplay) const {
    std::map<std::string, std::optional<std::string>> e{
        {"HOME", (dir_ / "home").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"LSAN_OPTIONS", fmt::format("suppressions={}:print_suppressions=0", PLENMARK_LSAN_SUPPRESSIONS)},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"DISPLAY", std::nullopt},
    };
    if (withDisplay) e["DISPLAY"] = Display::get().name();
    return e;
  }

  Outcome plenmark(const std::vector<std::string>& args, bool withDisplay = true,
                   std::chrono::seconds limit = 200s,
                   const std::map<std::string, std::optional<std::string>>& extraEnv = {}) const {
    if (withDisplay && Display::get().name().empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return {};
    }
    std::vector<std::string> argv{PLENMARK_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto e = env(withDisplay);
    for (const auto& [k, v] : extraEnv) e[k] = v;
    return run(argv, e, dir_, limit);
  }

  fsys::path write(const fsys::path& rel, std::string_view text) const {
    const fsys::path p = dir_ / rel;
    fsys::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  int page_count(const fsys::path& pdf) const {
    Outcome info = run({"/usr/bin/pdfinfo", pdf.string()}, {}, dir_, 60s);
    auto at = info.out.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(info.out.substr(at + 6));
  }

  std::vector<std::string> page_sizes(const fsys::path& pdf, int pages) const {
    Outcome info = run({"/usr/bin/pdfinfo", "-f", "1", "-l", std::to_string(pages), pdf.string()}, {}, dir_, 60s);
    std::vector<std::string> sizes;
    std::istringstream lines(info.out);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("Page") && line.find("size:") != std::string::npos)
        sizes.push_back(line.substr(line.find("size:") + 5, line.find("pts") - line.find("size:") - 5));
    for (auto& s : sizes) s.erase(0, s.find_first_not_of(' ')), s.erase(s.find_last_not_of(' ') + 1);
    return sizes;
  }

  // Renders one page at 72 dpi, so one image pixel is one point.
  Image render(const fsys::path& pdf, int page) const {
    const fsys::path prefix = dir_ / fmt::format("page{}", page);
    Outcome r = run({"/usr/bin/pdftoppm", "-r", "72", "-f", std::to_string(page), "-l", std::to_string(page),
                     "-singlefile", pdf.string(), prefix.string()},
                    {}, dir_, 60s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string data = slurp(prefix.string() + ".ppm");
    Image img;
    std::istringstream head(data);
    std::string magic;
    int maxval = 0;
    head >> magic >> img.width >> img.height >> maxval;
    EXPECT_EQ(magic, "P6");
    const std::size_t start = static_cast<std::size_t>(head.tellg()) + 1;
    img.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start), data.end());
    EXPECT_EQ(img.rgb.size(), static_cast<std::size_t>(img.width) * img.height * 3);
    return img;
  }

  // Checks the colour down the middle of the page, band by band: {from, to, colour}, staying a
  // few points clear of each edge where anti-aliasing blends two colours.
  struct Band {
    int from, to;
    Colour colour;
  };
  static void expect_bands(const Image& img, const std::vector<Band>& bands, int page) {
    ASSERT_EQ(img.width, 595);
    ASSERT_EQ(img.height, 842);
    for (const Band& b : bands)
      for (int y = b.from + 3; y < b.to - 3; y += 2) {
        const Colour got = classify(img.at(297, y));
        if (got != b.colour) {
          ADD_FAILURE() << "page " << page << " row " << y << ": " << colour_name(got) << ", expected "
                        << colour_name(b.colour);
          return;
        }
      }
  }

  fsys::path dir_;
};

TEST_F(PlenmarkRun, WrongArgumentCountPrintsUsageAndNothingElse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"a.html"}, {"a.html", "b.pdf", "c"}}) {
    Outcome o = plenmark(args, /*withDisplay=*/false);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Usage: plenmark <input.html> <output.pdf>\n");
    EXPECT_EQ(o.out, "");
  }
  // Asked for, the usage is the answer: on stdout, status 0, no render.
  for (const char* flag : {"--help", "-h"}) {
    Outcome o = plenmark({flag}, /*withDisplay=*/false);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.out.starts_with("Usage: plenmark <input.html> <output.pdf>\n")) << o.out;
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(PlenmarkRun, MissingInputIsReportedAsTyped) {
  Outcome o = plenmark({"missing/../note.html", "out.pdf"}, /*withDisplay=*/false);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "plenmark: input file not found: missing/../note.html\n");
  EXPECT_EQ(o.out, "");
  EXPECT_FALSE(fsys::exists(dir_ / "out.pdf"));
}

// Content 2000 points tall with an unbreakable 200-point block at 700: the block moves whole to
// page 2, so the pages hold 700, 786 and 514 points, each 28 points below the top edge. The
// page's own script breaks the functions the probe uses, which must not matter.
TEST_F(PlenmarkRun, PagesFollowTheBreakRuleOnA4) {
  write("doc/note.html", R"(<!doctype html><html><head><style>
    html, body { margin: 0; padding: 0; }
    div { width: 595px; }
  </style></head><body>
  <div style="height: 700px; background: #0000ff"></div>
  <div style="height: 200px; background: #ff0000; break-inside: avoid"></div>
  <div style="height: 1100px; background: #00ff00"></div>
  <script>
    document.querySelectorAll = function () { throw new Error('no'); };
    window.getComputedStyle = null;
  </script>
  </body></html>)");
  Outcome o = plenmark({"doc/note.html", "out.pdf"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  const fsys::path pdf = dir_ / "out.pdf";
  ASSERT_EQ(page_count(pdf), 3);
  EXPECT_EQ(page_sizes(pdf, 3), (std::vector<std::string>(3, "595 x 842")));

  expect_bands(render(pdf, 1), {{0, 28, Colour::White}, {28, 728, Colour::Blue}, {728, 842, Colour::White}}, 1);
  expect_bands(render(pdf, 2),
               {{0, 28, Colour::White}, {28, 228, Colour::Red}, {228, 814, Colour::Green}, {814, 842, Colour::White}},
               2);
  expect_bands(render(pdf, 3), {{0, 28, Colour::White}, {28, 542, Colour::Green}, {542, 842, Colour::White}}, 3);
}

// break-inside: avoid-page is not the plain avoid value: the same block is cut at the slice
// height like any other, so page 1 ends with its first 86 points.
TEST_F(PlenmarkRun, AvoidPageBlockIsCutLikeAnyOther) {
  write("note.html", R"(<!doctype html><html><head><style>
    html, body { margin: 0; padding: 0; }
    div { width: 595px; }
  </style></head><body>
  <div style="height: 700px; background: #0000ff"></div>
  <div style="height: 200px; background: #ff0000; break-inside: avoid-page"></div>
  <div style="height: 1100px; background: #00ff00"></div>
  </body></html>)");
  Outcome o = plenmark({"note.html", "out.pdf"});
  ASSERT_EQ(o.status, 0) << o.err;
  const fsys::path pdf = dir_ / "out.pdf";
  ASSERT_EQ(page_count(pdf), 3);
  expect_bands(render(pdf, 1), {{0, 28, Colour::White}, {28, 728, Colour::Blue}, {728, 814, Colour::Red}, {814, 842, Colour::White}}, 1);
  expect_bands(render(pdf, 2), {{0, 28, Colour::White}, {28, 142, Colour::Red}, {142, 814, Colour::Green}, {814, 842, Colour::White}}, 2);
}

// With the default body margin and a heading whose margin collapses into it, the body begins
// some 20 points down; its last block must still be on the page in full.
TEST_F(PlenmarkRun, LastBlockSurvivesTheSpaceAboveTheBody) {
  write("note.html", R"(<!doctype html><html><body>
    <h1>Title</h1>
    <div style="height: 300px; background: #0000ff"></div>
    <div style="height: 40px; background: #ff0000"></div>
  </body></html>)");
  Outcome o = plenmark({"note.html", "out.pdf"});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(page_count(dir_ / "out.pdf"), 1);
  Image img = render(dir_ / "out.pdf", 1);
  int red = 0;
  for (int y = 0; y < img.height; ++y) red += classify(img.at(297, y)) == Colour::Red;
  EXPECT_GE(red, 38);
}

// Accepts connections on a loopback port and counts them.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            ++connections_;
            ::close(c);
          }
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(PlenmarkRun, ReadsOnlyTheInputFolderAndNothingRemote) {
  Listener remote;
  const std::string base = fmt::format("http://127.0.0.1:{}", remote.port());
  write("outside.css", "#probe { background: #ff0000 !important; }");
  write("doc/sub/inside.css", "#ok { background: #0000ff; }");
  fsys::create_symlink(dir_ / "outside.css", dir_ / "doc" / "link.css");
  write("doc/note.html", fmt::format(R"(<!doctype html><html><head>
    <style>html, body {{ margin: 0; }} div {{ height: 100px; }}</style>
    <meta http-equiv="refresh" content="0; url={1}/refresh">
    <link rel="stylesheet" href="sub/inside.css">
    <link rel="stylesheet" href="../outside.css">
    <link rel="stylesheet" href="%2e%2e/outside.css">
    <link rel="stylesheet" href="link.css">
    <link rel="stylesheet" href="file://{0}/outside.css">
    <link rel="stylesheet" href="{1}/style.css">
    <script src="{1}/script.js"></script>
    </head><body>
    <div id="ok"></div>
    <div id="probe"></div>
    <img src="{1}/image.png">
    <iframe src="{1}/frame.html"></iframe>
    <script>
      fetch('{1}/fetch').catch(function () {{}});
      try {{ new WebSocket('ws://127.0.0.1:{2}/socket'); }} catch (e) {{}}
      try {{ var x = new XMLHttpRequest(); x.open('GET', '{1}/xhr'); x.send(); }} catch (e) {{}}
      setTimeout(function () {{ location.href = '{1}/away'; }}, 0);
    </script>
    </body></html>)",
                                     dir_.string(), base, remote.port()));
  Outcome o = plenmark({"doc/note.html", "out.pdf"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(remote.connections(), 0);
  Image img = render(dir_ / "out.pdf", 1);
  expect_bands(img, {{28, 128, Colour::Blue}, {128, 228, Colour::White}}, 1);
}

TEST_F(PlenmarkRun, FolderAsInputFailsAsAProvisionalLoad) {
  fsys::create_directories(dir_ / "notes");
  Outcome o = plenmark({"notes", "out.pdf"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("plenmark: provisional navigation failed: ")) << o.err;
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
  EXPECT_FALSE(fsys::exists(dir_ / "out.pdf"));
}

TEST_F(PlenmarkRun, UnwritableOutputNamesTheAbsolutePath) {
  write("note.html", "<!doctype html><p>hello</p>");
  Outcome o = plenmark({"note.html", "missing/out.pdf"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, fmt::format("plenmark: failed to write merged PDF to {}/missing/out.pdf\n", dir_.string()));
}

TEST_F(PlenmarkRun, ReplacesAnExistingOutputWholesale) {
  write("note.html", "<!doctype html><p>hello</p>");
  write("out/result.pdf", "old contents");
  Outcome o = plenmark({"note.html", "out/result.pdf"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(slurp(dir_ / "out" / "result.pdf").starts_with("%PDF-"));
  EXPECT_EQ(page_count(dir_ / "out" / "result.pdf"), 1);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fsys::directory_iterator(dir_ / "out")) ++entries;
  EXPECT_EQ(entries, 1) << "a temporary file was left behind";
}

// The PDF is written through one of our temporary files beside it, so a run killed meanwhile
// leaves a name the sweeps know; a run removes what a dead run left for the same output, and
// leaves other outputs' files and a live writer's alone. The PDF gets the usual mode of a new
// file.
TEST_F(PlenmarkRun, WritesThroughOurTemporaryFileAndRemovesAStaleOne) {
  write("note.html", "<!doctype html><p>hello</p>");
  const fsys::path out = dir_ / "out";
  const std::string dead = "99999999", live = std::to_string(::getpid());
  const std::set<std::string> others{"other.pdf." + dead + ".1.2.tmp", "result.pdf." + live + ".1.2.tmp"};
  for (const std::string& name : {"result.pdf." + dead + ".1.2.tmp", *others.begin(), *others.rbegin()}) {
    write("out/" + name, "half a PDF");
    fsys::last_write_time(out / name, fsys::file_time_type::clock::now() - 1h);
  }
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out.c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  const mode_t mask = ::umask(022);  // what the child inherits
  Outcome o = plenmark({"note.html", "out/result.pdf"});
  ::umask(mask);
  ASSERT_EQ(o.status, 0) << o.err;
  // The kernel queued every event before the run ended.
  std::vector<std::string> created, moved;
  alignas(inotify_event) char buf[16384];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      if (e->len > 0) ((e->mask & IN_CREATE) ? created : moved).emplace_back(e->name);
      p += sizeof(inotify_event) + e->len;
    }
  ::close(watch);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(fs::testing::temp_name_dest(created[0]), "result.pdf") << created[0];
  EXPECT_EQ(moved, created);
  EXPECT_EQ(fs::testing::mode_of(out / "result.pdf"), 0644);
  auto want = others;
  want.insert("result.pdf");
  EXPECT_EQ(fs::testing::names_in(out), want);
}

// A page with no measurable content is a failed probe, not a one-page PDF reported as success.
TEST_F(PlenmarkRun, FailedLayoutProbeIsAFailure) {
  write("empty.html", "<!doctype html><html><body style=\"margin: 0\"></body></html>");
  Outcome o = plenmark({"empty.html", "out.pdf"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "plenmark: layout probe failed: content height is 0.0\n");
  EXPECT_FALSE(fsys::exists(dir_ / "out.pdf"));
}

// The page never finishes loading (its script never returns); the 90-second limit ends the run.
// The limit is shortened through its setting so the test does not wait 90 s; the same timer and
// the same ending serve the default. 20 s leave a loaded machine time to start WebKit's helper
// processes fully, so the run ends where a real stall ends, not while WebKit is still starting.
TEST_F(PlenmarkRun, StalledLoadEndsAtTheTimeLimit) {
  write("stall.html", "<!doctype html><p>before</p><script>for (;;) {}</script><p>after</p>");
  Outcome o = plenmark({"stall.html", "out.pdf"}, true, 180s, {{"QUORVANE_PLENMARK_TIME_LIMIT_S", "20"}});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "plenmark: timed out after 20 s waiting for WebKit render\n");
  EXPECT_FALSE(fsys::exists(dir_ / "out.pdf"));
}

}  // namespace
