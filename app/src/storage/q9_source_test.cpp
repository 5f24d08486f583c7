// The Q9 source store's cache, journal and legacy mode, against a device double that keeps its
// files in memory and speaks the session interface the client slot gives (the whole road over
// the simulated Q9 is tested with the Vessik commands).
#include "storage/q9_source.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "fs/test_files.h"
#include "log/log.h"
#include "q9lib/client.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;
namespace q9 = storage::q9_source;
using q9::Q9SourceError;

// The span only borrows the text, so the string must live as long as the span is used; a temporary
// passed inside one call expression does, since it lasts until the full expression ends.
std::span<const std::uint8_t> as_span(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string text_of(const q9::Bytes& b) { return {b.begin(), b.end()}; }
using fs::testing::put;
using fs::testing::slurp;
// Stamps access and modification time alike, on a link itself rather than its target. A failed
// ASSERT here leaves only this helper: the failure is recorded, but the calling test runs on.
void set_mtime(const fsys::path& p, std::time_t secs) {
  const timespec t[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// Everything the tests set or count lives in the device, not in a session, because sessions are
// opened anew and thrown away. A session holds a plain reference, so the device has to outlive it.
struct FakeDevice : q9::DeviceLink {
  std::map<std::string, std::string> files;
  bool connected = true;
  std::optional<std::string> put_error;         // every push fails with this
  std::optional<std::size_t> drop_after_puts;   // disconnects after this many pushes
  // Names in call order, never cleared by the device itself. A push is recorded only when it
  // succeeds, a fetch even when the file is missing.
  std::vector<std::string> pushed, fetched;
  // Lets a test prove that a listing was made without asking the device.
  std::size_t lists = 0;

  struct Session : q9::DeviceSession {
    FakeDevice& d;
    explicit Session(FakeDevice& dev) : d(dev) {}
    std::expected<std::uint64_t, std::string> get_file(const std::string& name, const fsys::path& dest) override {
      // Recorded before the lookup, so fetches that fail count too.
      d.fetched.push_back(name);
      auto it = d.files.find(name);
      if (it == d.files.end()) return std::unexpected(std::string("get failed: no such file"));
      put(dest, it->second);
      return it->second.size();
    }
    std::expected<std::string, std::string> put_bytes(const std::string& name, std::span<const std::uint8_t> b) override {
      // A refused push returns before it touches the files or the record, so the device keeps the
      // content it had.
      if (d.put_error) return std::unexpected(*d.put_error);
      d.files[name] = std::string(b.begin(), b.end());
      d.pushed.push_back(name);
      // The push that reaches the limit still succeeds; the loss shows at the next open(), as a
      // session already open never looks at the flag. The limit is compared with all pushes so
      // far, not with those since it was set.
      if (d.drop_after_puts && d.pushed.size() >= *d.drop_after_puts) d.connected = false;
      return name;
    }
    std::expected<std::vector<q9::Q9ListEntry>, Q9SourceError> list() override {
      ++d.lists;
      std::vector<q9::Q9ListEntry> out;
      for (const auto& [n, b] : d.files) out.push_back({n, b.size(), 0});
      return out;
    }
  };
  std::unique_ptr<q9::DeviceSession> open() override {
    // No session is how the store learns that the device is offline.
    if (!connected) return nullptr;
    return std::make_unique<Session>(*this);
  }
};

// Gives each test an empty home folder of its own, so the cache, the journal, the settings file
// and the legacy data folder all start out missing, and a fresh device double that is connected
// and holds nothing.
class Q9SourceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a string that
    // can be changed.
    std::string t = (fsys::temp_directory_path() / "q9-source.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QUORVANE_USER_HOME", home.c_str(), 1);
    // Settings are kept in the process between loads; dropping them makes the next load look in
    // the new home.
    storage::user_config::reset_cache_for_testing();
  }
  void TearDown() override {
    // The override is not part of the fixture object and would otherwise carry over into the next
    // test.
    q9::override_data_source(std::nullopt);
    ::unsetenv("QUORVANE_USER_HOME");
    storage::user_config::reset_cache_for_testing();
    // With an error code a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    fsys::remove_all(home, ec);
  }
  // The budget goes through the settings file, but the source cannot: normalize() sets it back to
  // the device on each save and load. It is therefore set by the override, after the save.
  void configure(types::DataSource source, std::uint32_t budget_mb = 500) {
    auto cfg = storage::user_config::load();
    cfg.q9_cache_max_mb = budget_mb;
    ASSERT_TRUE(storage::user_config::save(cfg));
    q9::override_data_source(source);
  }
  // File names in the journal folder, sorted because a directory is read in no particular order.
  // The error code turns a missing folder into an empty list, which is what a test sees before
  // anything was queued.
  std::vector<std::string> journal() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(q9::pending_dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Lists whatever lies in the cache folder, not just finished entries, so a count taken from it
  // also shows up stray temporaries.
  std::vector<std::string> cached() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(q9::cache_dir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Folds content and failure into one string, so a single comparison checks either and a mismatch
  // prints the error text.
  std::string read_text(const std::string& name) {
    auto r = q9::read(dev, name);
    return r ? text_of(*r) : "error: " + r.error().text();
  }
  std::string write_text(const std::string& name, std::string_view bytes) {
    auto r = q9::write(dev, name, as_span(bytes));
    return r ? "ok" : "error: " + r.error().text();
  }

  fsys::path home;
  FakeDevice dev;
};

TEST_F(Q9SourceStore, FoldersAndNames) {
  EXPECT_EQ(q9::cache_dir(), home / "Library/Caches/Quorvane/q9-storage");
  EXPECT_EQ(q9::pending_dir(), home / "Library/Caches/Quorvane/q9-pending");
  // The remote name is hashed whole, so its slashes make no folders and every entry lies directly
  // in the cache folder.
  EXPECT_EQ(q9::cache_path_for("meetings/x/meta.md"), q9::cache_dir() / q9lib::sha256_hex(as_span("meetings/x/meta.md")));
  // The "/q9demo/" prefix is replaced by the data folder; the rest of the path is kept as it is.
  EXPECT_EQ(q9::legacy_path_for("/q9demo/meetings/x/meta.md"), home / "Quorvane/meetings/x/meta.md");
  // Nothing outside ~/Quorvane: climbing, empty segments, absolute rests and foreign names.
  for (const char* bad : {"/q9demo/../x.md", "/q9demo/a/../../x.md", "/q9demo//etc/passwd", "/q9demo/a//b.md", "/q9demo/",
                          "/q9demo/a/", "meetings/x/meta.md", "/q9dem/x.md"})
    EXPECT_FALSE(q9::legacy_path_for(bad)) << bad;
}

TEST_F(Q9SourceStore, DeviceModeReadsThroughTheCache) {
  storage::user_config::reset_cache_for_testing();  // no user.json at all: the device source
  dev.files["meetings/a/meta.md"] = "alpha";
  EXPECT_EQ(read_text("meetings/a/meta.md"), "alpha");
  EXPECT_EQ(slurp(q9::cache_path_for("meetings/a/meta.md")), "alpha");
  // Served from the cache now, device or not; no download temporaries stay behind.
  dev.connected = false;
  EXPECT_EQ(read_text("meetings/a/meta.md"), "alpha");
  // Still one fetch after two reads: the second one never reached the device.
  EXPECT_EQ(dev.fetched.size(), 1u);
  EXPECT_EQ(cached().size(), 1u);
  // Only a name that is not cached needs the device. Offline that is the not-connected error; once
  // connected, the device's own message is passed on behind the transfer prefix.
  EXPECT_EQ(read_text("meetings/b/meta.md"), "error: Vessik device not connected — pair an q9 in the Vessik view first.");
  dev.connected = true;
  EXPECT_EQ(read_text("meetings/b/meta.md"), "error: q9 transfer failed: get failed: no such file");
  // An empty device file is stored and served like any other.
  dev.files["empty.md"] = "";
  EXPECT_EQ(read_text("empty.md"), "");
  EXPECT_TRUE(fsys::is_regular_file(q9::cache_path_for("empty.md")));
}

// A link or a folder can sit at the very path where an entry belongs. Following the link would
// return the content of another file on a read and overwrite that file on a store.
TEST_F(Q9SourceStore, WhatIsNotOurCacheFileIsNeverServed) {
  dev.files["x.md"] = "from device";
  put(home / "secret", "not for the device");
  fsys::create_directories(q9::cache_dir());
  fsys::create_symlink(home / "secret", q9::cache_path_for("x.md"));
  EXPECT_EQ(read_text("x.md"), "from device");
  // The planted link was replaced by the real entry.
  EXPECT_FALSE(fsys::is_symlink(q9::cache_path_for("x.md")));
  // Shows that the fetched bytes were not written through the link.
  EXPECT_EQ(slurp(home / "secret"), "not for the device");
  // A folder in the entry's place must not make the read fail; the device's bytes are still
  // returned.
  fsys::create_directories(q9::cache_path_for("y.md"));
  dev.files["y.md"] = "why";
  EXPECT_EQ(read_text("y.md"), "why");
}

// Takes one write through its outcomes: accepted by the device, refused by it, queued while it is
// offline, and turned down for its name before any of these.
TEST_F(Q9SourceStore, DeviceModeWrite) {
  EXPECT_EQ(write_text("meetings/a/meta.md", "v1"), "ok");
  EXPECT_EQ(dev.files["meetings/a/meta.md"], "v1");
  EXPECT_EQ(slurp(q9::cache_path_for("meetings/a/meta.md")), "v1");
  EXPECT_TRUE(journal().empty());

  // Refused by the device: the cached copy goes, so a read asks the device, which still has v1.
  dev.put_error = "wifi_end failed: sd write failed";
  EXPECT_EQ(write_text("meetings/a/meta.md", "v2"), "error: q9 transfer failed: wifi_end failed: sd write failed");
  EXPECT_FALSE(fsys::exists(q9::cache_path_for("meetings/a/meta.md")));
  EXPECT_EQ(read_text("meetings/a/meta.md"), "v1");
  dev.put_error.reset();

  // Offline: cached and journalled as one complete pair with a 20-digit base name.
  dev.connected = false;
  logging::CaptureSink sink;
  EXPECT_EQ(write_text("meetings/b/meta.md", "offline"), "ok");
  EXPECT_TRUE(sink.contains("q9_source: queued (offline) — will flush on next connect"));
  EXPECT_EQ(slurp(q9::cache_path_for("meetings/b/meta.md")), "offline");
  const auto j = journal();
  ASSERT_EQ(j.size(), 2u);
  // Sorted, ".bytes" comes before ".meta", so j[0] is the bytes file. Its suffix has 6 characters:
  // a name of 26 leaves a base of 20.
  const std::string base = j[0].substr(0, j[0].size() - 6);
  // Twenty digits hold any unsigned 64-bit number, and with a fixed width the names sort in the
  // same order as the numbers.
  EXPECT_EQ(base.size(), 20u);
  EXPECT_EQ(base.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(j, (std::vector<std::string>{base + ".bytes", base + ".meta"}));
  // The meta file holds the bare remote name and the bytes file the content unchanged; together
  // they are all a later replay needs.
  EXPECT_EQ(slurp(q9::pending_dir() / (base + ".meta")), "meetings/b/meta.md");
  EXPECT_EQ(slurp(q9::pending_dir() / (base + ".bytes")), "offline");

  // A name the device refuses never reaches the cache or the journal.
  for (const char* bad : {"../x.md", "/abs.md", "a//b.md", "noext"})
    EXPECT_TRUE(write_text(bad, "x").starts_with("error: q9 transfer failed: invalid remote name ")) << bad;
  // The device is still offline here, so a bad name that passed the check would have been queued.
  // The two files are the pair from the write above.
  EXPECT_EQ(journal().size(), 2u);
}

// Without the cache there is no journal either: a write made offline fails at once instead of
// being queued for later.
TEST_F(Q9SourceStore, NoCacheModeGoesStraightToTheDevice) {
  configure(types::DataSource::device_no_cache);
  dev.files["a.md"] = "alpha";
  EXPECT_EQ(read_text("a.md"), "alpha");
  EXPECT_EQ(write_text("b.md", "beta"), "ok");
  EXPECT_EQ(dev.files["b.md"], "beta");
  // Checked after both a read and a write, since either could have left an entry.
  EXPECT_TRUE(cached().empty());
  dev.connected = false;
  EXPECT_EQ(write_text("c.md", "gamma"), "error: Vessik device not connected — pair an q9 in the Vessik view first.");
  EXPECT_TRUE(journal().empty());
}

// The sizes are chosen so that exactly one removal is enough: 600 + 300 + 600 KiB is 1500 KiB,
// over the 1 MB budget, and without old.md 900 KiB remain, which fits.
TEST_F(Q9SourceStore, EvictionKeepsTheBudgetOldestFirst) {
  configure(types::DataSource::device, 1);
  const std::string half(600 * 1024, 'x');
  ASSERT_TRUE(q9::cache_store("old.md", as_span(half)));
  // The modification time is the recency clock. Set by hand, it fixes the order, which stores made
  // moments apart might not.
  set_mtime(q9::cache_path_for("old.md"), 1000);
  ASSERT_TRUE(q9::cache_store("mid.md", as_span(std::string(300 * 1024, 'y'))));
  set_mtime(q9::cache_path_for("mid.md"), 2000);
  // Not cache entries: downloads under way, a link and a folder someone left. Never removed.
  put(q9::cache_dir() / "aaaa.q9part", std::string(900 * 1024, 'p'));
  put(q9::cache_dir() / "bbbb.q9fetch", std::string(900 * 1024, 'f'));
  fsys::create_symlink(home / "nowhere", q9::cache_dir() / "link");
  fsys::create_directories(q9::cache_dir() / "folder");
  // Older than any entry, these would be the first to go if they were candidates. If their 1800
  // KiB merely counted towards the total, mid.md would have to go as well.
  set_mtime(q9::cache_dir() / "aaaa.q9part", 1);
  set_mtime(q9::cache_dir() / "bbbb.q9fetch", 1);

  logging::CaptureSink sink;
  // The store runs the eviction by itself; new.md has just been written, so it is the most recent
  // entry.
  ASSERT_TRUE(q9::cache_store("new.md", as_span(half)));
  EXPECT_FALSE(fsys::exists(q9::cache_path_for("old.md")));
  EXPECT_TRUE(fsys::exists(q9::cache_path_for("mid.md")));
  EXPECT_TRUE(fsys::exists(q9::cache_path_for("new.md")));
  for (const char* kept : {"aaaa.q9part", "bbbb.q9fetch", "folder"}) EXPECT_TRUE(fsys::exists(q9::cache_dir() / kept)) << kept;
  // Asked of the link itself, because exists() follows it to a target that is not there and would
  // say no.
  EXPECT_TRUE(fsys::is_symlink(q9::cache_dir() / "link"));
  EXPECT_TRUE(sink.contains("q9_source: LRU eviction completed"));

  // A budget of 0 empties the cache, the file just stored included, and the store succeeds.
  configure(types::DataSource::device, 0);
  // Even this single byte is over a budget of 0, so success means the entry was written, not that
  // it is still there.
  ASSERT_TRUE(q9::cache_store("z.md", as_span("z")));
  EXPECT_FALSE(fsys::exists(q9::cache_path_for("z.md")));
  EXPECT_FALSE(fsys::exists(q9::cache_path_for("mid.md")));
  EXPECT_FALSE(fsys::exists(q9::cache_path_for("new.md")));
  // An empty entry costs nothing and stays.
  ASSERT_TRUE(q9::cache_store("empty.md", as_span("")));
  EXPECT_TRUE(fsys::exists(q9::cache_path_for("empty.md")));
}

TEST_F(Q9SourceStore, TouchMovesTheRecencyClockOfAnyFile) {
  put(home / "f", "");
  set_mtime(home / "f", 1000);
  ASSERT_TRUE(q9::touch(home / "f"));
  // The minute of slack allows for a slow run and coarse file times, yet is far from the old time
  // of 1000 seconds.
  EXPECT_GT(fsys::last_write_time(home / "f"), fsys::file_time_type::clock::now() - std::chrono::minutes(1));
  EXPECT_FALSE(q9::touch(home / "missing"));
  // A missing cache folder: nothing to evict.
  EXPECT_TRUE(q9::evict_lru_if_over_budget());
}

// Each number stands for one state a queue entry can be found in. 1 and 5 are complete and get
// pushed, 3 and 4 are halves and are discarded, 2 and 7 have no usable name and stay, and the
// temporary file of 6 is gone afterwards.
TEST_F(Q9SourceStore, JournalReplay) {
  EXPECT_EQ(q9::drain_pending(dev).value(), 0u);  // no journal folder at all
  const auto dir = q9::pending_dir();
  put(dir / "00000000000000000001.meta", " rec-a.md\n");  // blanks around the name are not part of it
  put(dir / "00000000000000000001.bytes", "A");
  put(dir / "00000000000000000002.meta", "../escape.md");  // would climb out on the device
  put(dir / "00000000000000000002.bytes", "E");
  put(dir / "00000000000000000003.meta", "rec-c.md");  // its bytes never came
  put(dir / "00000000000000000004.bytes", "orphan");   // its meta never came
  put(dir / "00000000000000000005.meta", "rec-e.md");
  put(dir / "00000000000000000005.bytes", "EE");
  put(dir / "00000000000000000006.bytes.999999999.1.1.tmp", "dead writer");
  put(dir / "00000000000000000007.meta", "");  // cut short by an older writer
  put(dir / "00000000000000000007.bytes", "T");
  logging::CaptureSink sink;
  auto n = q9::drain_pending(dev);
  ASSERT_TRUE(n) << n.error().text();
  // Only 1 and 5 count. The unusable entries between and after them neither end the replay nor
  // turn it into an error.
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(dev.pushed, (std::vector<std::string>{"rec-a.md", "rec-e.md"}));
  EXPECT_EQ(dev.files["rec-a.md"], "A");
  // This message is for entry 3, the next one for entry 4.
  EXPECT_TRUE(sink.contains("q9_source: discarded orphaned pending meta"));
  EXPECT_TRUE(sink.contains("q9_source: discarded orphaned pending bytes"));
  EXPECT_TRUE(sink.contains("q9_source: unreadable pending meta: invalid remote name \"../escape.md\""));
  // Only the entries that can never be pushed stay.
  EXPECT_EQ(journal(), (std::vector<std::string>{"00000000000000000002.bytes", "00000000000000000002.meta",
                                                 "00000000000000000007.bytes", "00000000000000000007.meta"}));
}

TEST_F(Q9SourceStore, ReplayStopsAtADisconnectAndResumesLater) {
  dev.connected = false;
  // Each name serves as its own content. Three offline writes leave three pairs, six files.
  for (const char* name : {"r1.md", "r2.md", "r3.md"}) ASSERT_EQ(write_text(name, name), "ok");
  dev.connected = true;
  dev.drop_after_puts = 1;
  logging::CaptureSink sink;
  // A disconnect is not an error to the caller: the result is the number pushed before it, here
  // r1.md alone.
  EXPECT_EQ(q9::drain_pending(dev).value(), 1u);
  // The count is a separate field of the log event, not part of its message, so the fields have to
  // be searched; r2.md and r3.md make the 2.
  bool reported = false;
  for (const auto& e : sink.events())
    if (e.message == "q9_source: drain interrupted (disconnect)")
      for (const auto& f : e.fields) reported |= f.key == "remaining" && f.value == "2";
  EXPECT_TRUE(reported);
  // Six files less the pair of r1.md, which was removed once its push had succeeded.
  EXPECT_EQ(journal().size(), 4u);
  // A failure other than a disconnect ends the replay with it and keeps the rest queued.
  dev.connected = true;
  // r1.md is already on the record of pushes, so a limit left at 1 would drop the connection again
  // after the next push.
  dev.drop_after_puts.reset();
  dev.put_error = "wifi upload rejected: x";
  EXPECT_EQ(q9::drain_pending(dev).error().text(), "q9 transfer failed: wifi upload rejected: x");
  EXPECT_EQ(journal().size(), 4u);
  dev.put_error.reset();
  EXPECT_EQ(q9::drain_pending(dev).value(), 2u);
  // In the order they were written and each once: the interrupted replay did not cause r1.md to be
  // sent again.
  EXPECT_EQ(dev.pushed, (std::vector<std::string>{"r1.md", "r2.md", "r3.md"}));
  EXPECT_TRUE(journal().empty());
}

// In this mode reads, writes and listings work on the local data folder. The device stays
// connected throughout, so its empty records show that it was not used.
TEST_F(Q9SourceStore, LegacyModeMapsOntoTheDataFolder) {
  configure(types::DataSource::mac_legacy);
  EXPECT_EQ(write_text("/q9demo/meetings/x/meta.md", "legacy"), "ok");
  EXPECT_EQ(slurp(home / "Quorvane/meetings/x/meta.md"), "legacy");
  EXPECT_EQ(read_text("/q9demo/meetings/x/meta.md"), "legacy");
  // A well-formed name without a file is reported as not found; a name that cannot be mapped is a
  // cache error instead, as the next check shows.
  EXPECT_EQ(read_text("/q9demo/meetings/y/meta.md"), "error: Not found on q9: /q9demo/meetings/y/meta.md");
  EXPECT_EQ(read_text("meetings/x/meta.md"), "error: cache error: legacy: bad remote prefix: meetings/x/meta.md");
  EXPECT_EQ(write_text("/q9demo/../outside.md", "x"), "error: cache error: legacy: bad remote prefix: /q9demo/../outside.md");
  EXPECT_FALSE(fsys::exists(home / "outside.md"));
  EXPECT_TRUE(dev.pushed.empty());

  put(home / "Quorvane/top.txt", "12345");
  // The link leads to a file that would itself be listed, so its absence below shows that links
  // are skipped rather than followed.
  fsys::create_symlink(home / "Quorvane/top.txt", home / "Quorvane/link.txt");
  auto listed = q9::list_all(dev);
  ASSERT_TRUE(listed);
  // Compared by name, so the order of the listing does not matter. The sizes are the bytes
  // written: 6 for "legacy", 5 for "12345".
  std::map<std::string, std::uint64_t> names;
  for (const auto& e : *listed) names[e.name] = e.size;
  EXPECT_EQ(names, (std::map<std::string, std::uint64_t>{{"/q9demo/meetings/x/meta.md", 6}, {"/q9demo/top.txt", 5}}));
  EXPECT_EQ(dev.lists, 0u);
}

// Needs no fixture, as it only formats values. These texts reach the user or the caller as they
// stand, so they are compared in full.
TEST(Q9Source, ErrorTextsAndListingRow) {
  EXPECT_EQ(Q9SourceError::not_connected().text(), "Vessik device not connected — pair an q9 in the Vessik view first.");
  EXPECT_EQ(Q9SourceError::not_found("rec-a.opus").text(), "Not found on q9: rec-a.opus");
  EXPECT_EQ(Q9SourceError::transfer("timeout").text(), "q9 transfer failed: timeout");
  EXPECT_EQ(Q9SourceError::cache("disk full").text(), "cache error: disk full");
  // A missing meeting is written as null; the key is never left out.
  EXPECT_EQ(q9::serialize_source_file({"rec-a.opus", 12, std::nullopt}), R"({"name":"rec-a.opus","size":12,"meeting_id":null})");
  EXPECT_EQ(q9::serialize_source_file({"rec-a.opus", 12, "m1"}), R"({"name":"rec-a.opus","size":12,"meeting_id":"m1"})");
}

}  // namespace
