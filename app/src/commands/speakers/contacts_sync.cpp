// The address book mirrored into contacts.md through the peoplix tool, the proposed contacts the
// user saves into the address book or dismisses, and the privacy pane. Part of commands::contacts.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "commands/speakers/contacts.h"
#include "commands/speakers/fetched_contact.h"
#include "commands/base/system.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "proc/lookup.h"
#include "proc/proc.h"
#include "shell/app.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::contacts::detail {
struct ProposedSaved {
  std::string name, mac_id;
};
struct ProposedDismissed {
  std::string name;
};
}  // namespace commands::contacts::detail

template <>
struct json::Record<commands::contacts::detail::ProposedSaved> {
  using R = commands::contacts::detail::ProposedSaved;
  static constexpr std::string_view name = "ProposedSaved";
  // As with the other event records, these strings are the payload's keys. mac_id is the id the
  // saved contact got, so a listener can tie the proposed name to its new entry.
  static constexpr auto fields = std::tuple{json::required("name", &R::name), json::required("mac_id", &R::mac_id)};
};
template <>
struct json::Record<commands::contacts::detail::ProposedDismissed> {
  using R = commands::contacts::detail::ProposedDismissed;
  static constexpr std::string_view name = "ProposedDismissed";
  static constexpr auto fields = std::tuple{json::required("name", &R::name)};
};

namespace commands::contacts {

namespace fsys = std::filesystem;
namespace sm = storage::meetings;

namespace {

constexpr std::string_view kContactsSyncTarget = "quorvane::contacts";
// Where the development build of the tool lies below the build tree's root.
constexpr std::string_view kDevBuildPath = "sidecars/peoplix/peoplix";
// Enough for the user to answer the address book's permission prompt; a tool still running
// after this is hung.
std::atomic<std::int64_t> g_peoplix_limit_ms{120'000};
// The address book's own text never lands whole in an error or the log.
constexpr std::size_t kRawShown = 200;

// The limit counts bytes, not characters. If a two-byte character occupies bytes 199 and 200,
// raw[200] is a continuation byte, the cut moves back to 199 and the whole character is left out.
// Longer text has more than 200 bytes, so raw[200] exists.
std::string shortened(std::string_view raw) {
  if (raw.size() <= kRawShown) return text::lossy_utf8(raw);
  std::size_t cut = kRawShown;
  while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;  // never half a character
  return text::lossy_utf8(raw.substr(0, cut)) + "…";
}

std::string sync_exit_text(const proc::Result& r) {
  // The time limit is tested first, because a tool that was killed for it has no exit code of its
  // own worth showing. The limit is held in milliseconds: 120,000 prints as 120 s.
  if (r.timed_out) return fmt::format("(no code: killed after {} s time limit)", g_peoplix_limit_ms.load() / 1000);
  if (r.signal != 0) return fmt::format("(no code: signal {})", r.signal);
  return std::to_string(r.exit_code);
}

// A refusal the tool reports for want of the address-book permission: its error object with
// "denied" and nothing else counts; a tool that cannot start, or dies, is an error of its own.
bool is_denial(std::string_view err) {
  // All of the trimmed error output has to be one JSON object. Any other line around it makes the
  // parse fail, and the run is then reported as an ordinary error.
  auto v = json::parse(text::trim(err));
  if (!v || !v->is_object()) return false;
  const json::Value* e = v->find("error");
  return e != nullptr && e->is_string() && e->as_string() == "denied";
}

proc::Options peoplix_options() {
  proc::Options o;
  o.timeout = std::chrono::milliseconds(g_peoplix_limit_ms.load());
  // 16 << 20 is 16,777,216 bytes, the cap on what is collected from the tool.
  o.max_output = 16 << 20;
  o.ends_with_call = true;
  return o;
}

// A run has three outcomes: an error in the expected, a refusal with `denied` set and `out` empty,
// or the tool's output in `out`. Callers have to test `denied` before they use `out`.
struct PeoplixRun {
  std::string out;
  bool denied = false;
  std::string err;  // with `denied`: the refusal as the tool wrote it, trimmed
};

// Runs the tool; `what` is "peoplix" or "peoplix add" as the error texts name it.
std::expected<PeoplixRun, std::string> run_peoplix(const std::vector<std::string>& args, std::string_view what) {
  const fsys::path bin = find_peoplix();
  auto r = proc::run(bin, args, peoplix_options());
  // This covers a tool that could not be run at all. The path is part of the message because
  // find_peoplix can end on a fallback that it has not looked at.
  if (!r) return std::unexpected(fmt::format("{} spawn failed (binary: {}): {}", what, bin.string(), r.error().text));
  logging::info(kContactsSyncTarget, fmt::format("{} returned", what),
                {{"exit", r->exit_code}, {"stdout_len", static_cast<std::int64_t>(r->out.size())}, {"stderr", shortened(text::trim(r->err))}});
  if (!r->ok()) {
    // Both the exit code 1 and the "denied" object are needed. The same object with exit code 2 is
    // reported as a failure of the tool.
    if (r->exit_code == 1 && is_denial(r->err)) return PeoplixRun{{}, true, text::trim(r->err)};
    return std::unexpected(fmt::format("{} exited {}: {}", what, sync_exit_text(*r), shortened(text::trim(text::lossy_utf8(r->err)))));
  }
  // The cards the tool passed over, each named on a line of its own.
  for (std::string_view rest = r->err; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    // After a successful run the error output is a list of warnings. Each line is made valid UTF-8
    // and trimmed separately, and blank lines are not logged.
    const std::string line = text::trim(text::lossy_utf8(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty()) logging::warn(kContactsSyncTarget, fmt::format("{}: {}", what, line));
  }
  // Standard output is held to a stricter rule than the error output: it is parsed as JSON later,
  // so bad bytes are refused with their position instead of being replaced.
  if (!text::valid_utf8(r->out))
    return std::unexpected(fmt::format("{} stdout not UTF-8: invalid UTF-8 sequence at byte {}", what, text::first_invalid_utf8(r->out)));
  return PeoplixRun{std::move(r->out), false, {}};
}

// An error while looking, such as a folder that may not be read, gives false, and the search goes
// on to the next place.
bool exists_at(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(p, ec);
}

}  // namespace

// The limit is one value for the whole process, so it applies to each later run of the tool until
// it is set again.
void set_peoplix_time_limit_for_testing(std::chrono::milliseconds limit) { g_peoplix_limit_ms = limit.count(); }

fsys::path find_peoplix() {
  // The environment variable wins over the other places and is taken as it stands, without a check
  // that the file exists.
  if (const char* cli = std::getenv("QUORVANE_CONTACTS_CLI")) return cli;
  const fsys::path self = proc::self_exe();
  if (!self.empty()) {
    const fsys::path dir = self.parent_path();
    if (exists_at(dir / "peoplix")) return dir / "peoplix";
    // The climb starts at the program's own folder and tries at most 16 levels. For a program in
    // /a/b it tries /a/b, /a and /. The parent of / is / itself, which is what ends the loop
    // there.
    fsys::path at = dir;
    // Build folders are searched by a development build only.
    for (int i = 0; proc::development_lookup() && i < 16 && !at.empty(); ++i) {
      if (exists_at(at / kDevBuildPath)) return at / kDevBuildPath;
      if (at == at.parent_path()) break;
      at = at.parent_path();
    }
  }
  // The last resort is returned unchecked. If nothing is there, the failure shows up when
  // run_peoplix tries to start it.
  return "/usr/local/bin/peoplix";
}

std::optional<std::string> contacts_mock_text() {
  const char* path = std::getenv("QUORVANE_CONTACTS_MOCK");
  if (path == nullptr) return std::nullopt;
  // A mock file that cannot be read gives the same result as no mock at all, so the callers then
  // run the real tool.
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string serialize_sync_result(const ContactsSyncResult& r) { return json::to_text(r); }

std::expected<ContactsSyncResult, std::string> sync_contacts() {
  std::string listing;
  // The listing is fetched before the lock on contacts.md is taken. The tool may wait up to its
  // time limit for the permission prompt, and other users of the document should not wait with it.
  if (auto mock = contacts_mock_text()) {
    listing = std::move(*mock);
  } else {
    logging::info(kContactsSyncTarget, "invoking peoplix", {{"bin", find_peoplix().string()}});
    auto run = run_peoplix({}, "peoplix");
    if (!run) return std::unexpected(std::move(run.error()));
    if (run->denied) {
      // A refusal is a successful result with a flag, not an error, so the caller can tell it from
      // a broken tool. contacts.md is not touched and the counts are left at their defaults.
      ContactsSyncResult denied;
      denied.synced_at = util::now_utc_datetime_text();
      denied.permission_denied = true;
      return denied;
    }
    listing = std::move(run->out);
  }
  auto fetched = read_fetched_contacts(listing);
  if (!fetched) return std::unexpected(fmt::format("peoplix JSON parse error: {}\nraw: {}", fetched.error().text(), shortened(listing)));
  // Names and ids become lines of contacts.md: one with a line break would forge lines. Such an
  // entry is left out with a warning that names its card; the rest of the address book syncs.
  std::erase_if(*fetched, [](const FetchedContact& f) {
    auto ok = check_single_line("contact name", f.full_name);
    if (ok) ok = check_single_line("mac_id", f.mac_id);
    // Only the first address is checked because it is the only one stored below.
    if (ok && !f.emails.empty()) ok = check_single_line("email", f.emails.front());
    if (ok) return false;
    // The rejected values are logged in quoted form, since they may hold the very line breaks they
    // were refused for. If contacts.md already has this id, the entry counts below as gone from
    // the address book and is archived.
    logging::warn(kContactsSyncTarget, "sync_contacts: contact skipped",
                  {{"mac_id", text::quote_debug(f.mac_id)}, {"name", text::quote_debug(f.full_name)}, {"error", ok.error()}});
    return true;
  });

  const fsys::path path = contacts_md_path();
  std::error_code ec;
  fsys::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create contacts.md parent dir: {}", ec.message()));
  auto lock = lock_document(path);
  auto read = read_contacts(path);
  if (!read) return std::unexpected(std::move(read.error()));
  std::map<std::string, Contact> existing = std::move(*read);
  const std::string synced_at = util::now_utc_datetime_text();

  ContactsSyncResult result;
  std::vector<Contact> out;
  for (const auto& f : *fetched) {
    std::optional<std::string> email;
    if (!f.emails.empty()) email = f.emails.front();
    // extract takes the matched entry out of the map. What is left after the loop is exactly what
    // the address book no longer lists, and the archiving loop relies on that.
    if (auto node = existing.extract(f.mac_id)) {
      Contact c = std::move(node.mapped());
      c.mac_id = f.mac_id;
      // Only the name and the address are replaced. Label status, meetings, vetoes and colour slot
      // come along with the old entry. `updated` counts each match, whether or not a value
      // differs.
      c.full_name = f.full_name;
      c.email = std::move(email);
      ++result.updated;
      out.push_back(std::move(c));
    } else {
      Contact c;
      c.mac_id = f.mac_id;
      c.full_name = f.full_name;
      c.email = std::move(email);
      ++result.added;
      out.push_back(std::move(c));
    }
  }
  // Contacts that have gone from the address book are kept and marked. Those already archived are
  // written again but not counted. With A and B in the listing and B and C in the file, the result
  // is 1 added, 1 updated, 1 archived and 3 contacts in total.
  for (auto& [id, c] : existing) {
    if (c.label_status != "archived") {
      c.label_status = "archived";
      ++result.archived;
    }
    out.push_back(std::move(c));
  }
  // The sort is stable: among equal names the listed contacts come first in the listing's order,
  // then the archived ones by id.
  std::stable_sort(out.begin(), out.end(), [](const Contact& a, const Contact& b) { return a.full_name < b.full_name; });
  // The total includes the archived contacts, so it can be larger than the address book.
  result.contact_count = static_cast<std::uint32_t>(out.size());
  result.synced_at = synced_at;
  // The document is rendered from the sorted list, not from the map, so its blocks stand in name
  // order.
  if (auto w = sm::atomic_write(path, render_contacts_md(out, synced_at)); !w)
    return std::unexpected(fmt::format("atomic write contacts.md: {}", w.error()));
  logging::info(kContactsSyncTarget, "sync_contacts complete",
                {{"added", static_cast<std::int64_t>(result.added)},
                 {"updated", static_cast<std::int64_t>(result.updated)},
                 {"archived", static_cast<std::int64_t>(result.archived)},
                 {"contact_count", static_cast<std::int64_t>(result.contact_count)}});
  return result;
}

// ---- proposed contacts ----

std::expected<std::vector<ProposedContact>, std::string> get_proposed_contacts() {
  auto all = read_proposed(proposed_md_path());
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<ProposedContact> out;
  for (auto& p : *all)
    if (p.status == "proposed") out.push_back(std::move(p));
  std::stable_sort(out.begin(), out.end(), [](const ProposedContact& a, const ProposedContact& b) { return a.name < b.name; });
  return out;
}

std::expected<std::uint32_t, std::string> get_proposed_contacts_count() {
  const fsys::path path = proposed_md_path();
  std::error_code ec;
  // A missing document means that nothing has been proposed, so the count is 0 and not an error.
  if (!fsys::exists(path, ec)) return 0u;
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read proposed.md: {}", bytes.error()));
  std::uint32_t n = 0;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The count looks for status lines in the text and does not parse the entries. It therefore
    // depends on the exact wording of that line: "- status: dismissed" does not match, while
    // spaces around the line do no harm.
    if (text::trim(line) == "- status: proposed") ++n;
  }
  return n;
}

std::expected<std::string, std::string> save_proposed_contact(const shell::AppHandle& app, const std::string& name) {
  // The name is checked before the tool runs, so one that contacts.md could not hold does not
  // become a card in the address book first.
  if (auto ok = check_single_line("name", name); !ok) return std::unexpected(ok.error());
  std::string mac_id;
  if (auto mock = contacts_mock_text()) {
    const std::string trimmed = text::trim(*mock);
    // A mock that begins with a brace is taken as the tool's answer and must carry a mac_id
    // string. Any other mock text yields the fixed id below.
    if (trimmed.starts_with('{')) {
      auto v = json::parse(*mock);
      if (!v) return std::unexpected(fmt::format("mock JSON parse: {}", v.error().text()));
      const json::Value* id = v->is_object() ? v->find("mac_id") : nullptr;
      if (id == nullptr || !id->is_string()) return std::unexpected(fmt::format("mock JSON has no mac_id field: {}", *mock));
      mac_id = id->as_string();
    } else {
      mac_id = "TEST-MOCK-MAC-ID";
    }
  } else {
    logging::info(kContactsSyncTarget, "invoking peoplix add", {{"bin", find_peoplix().string()}, {"name", name}});
    // The name is the value of "--name" however it begins: the tool takes the word after it.
    auto run = run_peoplix({"add", "--name", name}, "peoplix add");
    if (!run) return std::unexpected(std::move(run.error()));
    // Here a refusal is an error, unlike in sync_contacts: without a card there is no id to store.
    if (run->denied) return std::unexpected(fmt::format("peoplix add exited 1: {}", run->err));
    auto v = json::parse(text::trim(run->out));
    if (!v) return std::unexpected(fmt::format("peoplix add JSON parse: {}\nraw: {}", v.error().text(), shortened(run->out)));
    // The answer has to be an object with mac_id as a string. Anything else ends the call before
    // either document is changed.
    const json::Value* id = v->is_object() ? v->find("mac_id") : nullptr;
    if (id == nullptr || !id->is_string()) return std::unexpected(fmt::format("peoplix add: no mac_id in output: {}", shortened(run->out)));
    mac_id = id->as_string();
  }
  if (auto ok = check_single_line("mac_id", mac_id); !ok) return std::unexpected(ok.error());

  const fsys::path path = contacts_md_path();
  std::error_code ec;
  fsys::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create contacts.md parent: {}", ec.message()));
  {
    auto lock = lock_document(path);
    auto read = read_contacts(path);
    if (!read) return std::unexpected(std::move(read.error()));
    // A contact already stored under this id is left as it is, its name and labels included. The
    // document is written in both cases.
    if (!read->contains(mac_id)) {
      Contact c;
      c.mac_id = mac_id;
      c.full_name = name;
      read->emplace(mac_id, std::move(c));
    }
    if (auto w = rewrite_contacts_md(*read); !w) return std::unexpected(w.error());
  }
  {
    // contacts.md is written first and its lock released before this one is taken. If this part
    // fails, the contact is already stored and the name is still listed as proposed.
    const fsys::path proposed = proposed_md_path();
    auto lock = lock_document(proposed);
    auto entries = read_proposed(proposed);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // All entries with this name go, whatever their status. Dismissing, by contrast, changes only
    // the first one found.
    std::erase_if(*entries, [&](const ProposedContact& p) { return p.name == name; });
    fsys::create_directories(proposed.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create contacts/ dir: {}", ec.message()));
    if (auto w = sm::atomic_write(proposed, render_proposed_md(*entries)); !w)
      return std::unexpected(fmt::format("atomic write proposed.md: {}", w.error()));
  }
  // The event is sent once both documents are written and both locks are released, so a listener
  // can read them at once.
  app.emit("proposed_contact_saved", detail::ProposedSaved{name, mac_id});
  logging::info(kContactsSyncTarget, "save_proposed_contact: complete", {{"name", name}, {"mac_id", mac_id}});
  return mac_id;
}

std::expected<void, std::string> dismiss_proposed_contact(const shell::AppHandle& app, const std::string& name) {
  const fsys::path proposed = proposed_md_path();
  {
    auto lock = lock_document(proposed);
    auto entries = read_proposed(proposed);
    if (!entries) return std::unexpected(std::move(entries.error()));
    // The match is exact, including case, and an unknown name is an error. An entry that is
    // already dismissed is found again, and the call succeeds.
    auto it = std::find_if(entries->begin(), entries->end(), [&](const ProposedContact& p) { return p.name == name; });
    if (it == entries->end()) return std::unexpected(fmt::format("proposed contact not found: {}", name));
    // The entry stays in the document under its new status, and both the list and the count of
    // proposed contacts then pass over it.
    it->status = "dismissed";
    std::error_code ec;
    fsys::create_directories(proposed.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create contacts/ dir: {}", ec.message()));
    if (auto w = sm::atomic_write(proposed, render_proposed_md(*entries)); !w)
      return std::unexpected(fmt::format("atomic write proposed.md: {}", w.error()));
  }
  // The inner block has ended, so the lock on proposed.md is free when listeners hear of the
  // change.
  app.emit("proposed_contact_dismissed", detail::ProposedDismissed{name});
  logging::info(kContactsSyncTarget, "dismiss_proposed_contact: complete", {{"name", name}});
  return {};
}

std::expected<void, std::string> open_system_settings_contacts() {
  proc::Options o;
  o.timeout = commands::system::kOpenerLimit;  // it hands the link over and returns at once
  auto r = proc::run(commands::system::opener_program(), {std::string(kContactsPrivacyUrl)}, o);
  // Only an error from proc::run itself is reported. The opener's exit status is not examined, so
  // success means that the link was handed over, not that the pane is showing.
  if (!r) return std::unexpected(fmt::format("failed to open System Settings: {}", r.error().text));
  return {};
}

}  // namespace commands::contacts
