/*
 * Keeps an address book as a folder of vCard files, with the answer to the access question in a
 * hidden file beside them. A run reads that answer through authorization_status, asks through
 * request_access when there is none, and then calls enumerate or save_person, which do not look at
 * the answer themselves. The folder dir_ and its files are the state these methods share. Files
 * are written through write_atomically, and system errors reach the user as text from
 * system_error_text.
 */
#include "vcard_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "fs/fs.h"
#include "text/ascii.h"
#include "vcard.h"

namespace peoplix {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAccessFile = ".access";

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool is_card_file(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  const std::string lower = text::ascii_lower(name);
  return lower.ends_with(".vcf") || lower.ends_with(".vcard");
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The error is the raw errno value, because authorization_status must tell a missing file from one
// that cannot be read.
std::expected<std::string, int> read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  // Returns false without an error when the folder already exists, so the permissions of a folder
  // the user made are left as they are.
  bool created = fs::create_directories(dir, ec);
  // Contacts are personal data: a folder made here is the user's alone.
  if (created && !ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(fmt::format("cannot create the contacts folder {}: {}", dir.string(), system_error_text(ec.value())));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("the contacts folder {} is not a folder", dir.string()));
  return {};
}

// Writes the file, private, through one of our temporary files in the same folder, so a reader
// never sees half of it and a run killed meanwhile leaves a file the next start removes.
std::expected<void, std::string> write_atomically(const fs::path& target, const std::string& text) {
  // The leading :: selects the project's own fs namespace; plain fs here is the alias for
  // std::filesystem.
  auto temp = ::fs::create_temp_file(target);
  if (!temp)
    return std::unexpected(fmt::format("cannot create a file in {}: {}", target.parent_path().string(), system_error_text(temp.error())));
  const int fd = temp->fd;
  const std::string name = temp->path.string();
  // For failures while the descriptor is still open. Once close has been called, the later
  // branches just remove the temporary file, because closing the number again could hit an
  // unrelated descriptor.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), system_error_text(err)));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // empty or partial file.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), system_error_text(e)));
  }
  if (::rename(name.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", target.string(), system_error_text(e)));
  }
  // Syncing the folder makes the rename itself last through a crash. The result is ignored because
  // the file is already complete under its final name.
  int dfd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> new_uuid() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 16 are filled.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("no random source: " + system_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // These two lines overwrite the version and variant bits and leave the others random: AB in byte
  // 6 becomes 4B, and 12 in byte 8 becomes 92.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Given and family name of a card. A card without an N property (allowed in 4.0) is split from
// its formatted name at the last blank, unless it describes an organisation.
void names_of(const vcard::Card& c, Entry& e) {
  // An N property wins over the formatted name even when its family name is empty.
  if (c.family_name) {
    e.family_name = *c.family_name;
    e.given_name = c.given_name;
    return;
  }
  // Leaves both names empty, and the listing in tool.cpp passes over an entry whose full name is
  // empty.
  if (c.shown_as_company || c.kind == "org" || c.kind == "organization" || c.kind == "group" || c.kind == "location")
    return;
  const std::string& fn = c.formatted_name;
  // "Ann Mary Lee" gives "Ann Mary" and "Lee"; a single word becomes the given name.
  auto space = fn.rfind(' ');
  if (space == std::string::npos) {
    e.given_name = fn;
  } else {
    e.given_name = fn.substr(0, space);
    e.family_name = fn.substr(space + 1);
  }
}

}  // namespace

// The texts avoid the word "denied", which the caller of peoplix takes as a refusal of access. The
// usual system text for EACCES contains it, and enumerate prints its skip message straight to
// standard error, past the filter in tool.cpp.
std::string system_error_text(int err) {
  switch (err) {
    case EACCES: return "the file system refused access";
    case EPERM: return "the operation is not permitted";
    case ENOENT: return "no such file or folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "is a folder";
    case ENOSPC: return "no space left on the device";
    case EROFS: return "the file system is read-only";
    case EDQUOT: return "the disk quota is exceeded";
    case EIO: return "input/output error";
    default: break;
  }
  std::string text = std::strerror(err);
  // Belt and braces for texts not listed above.
  for (std::size_t at; (at = text.find("denied")) != std::string::npos;) text.replace(at, 6, "refused");
  return text;
}

fs::path default_contacts_dir() {
  if (std::string d = env("QUORVANE_CONTACTS_DIR"); !d.empty()) return d;
  // A relative XDG_DATA_HOME is ignored, as the folder would otherwise depend on where the tool
  // was started.
  if (std::string x = env("XDG_DATA_HOME"); !x.empty() && x.front() == '/') return fs::path(x) / "quorvane" / "contacts";
  std::string home = env("HOME");
  if (home.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  return fs::path(home) / ".local" / "share" / "quorvane" / "contacts";
}

int VcardStore::authorization_status() {
  auto text = read_file(dir_ / kAccessFile);
  // A missing file or folder means the question was not asked yet, which leads the caller to
  // request_access. Other read failures count as restricted, so the run is refused without asking.
  if (!text) return text.error() == ENOENT || text.error() == ENOTDIR ? kNotDetermined : kRestricted;
  std::string word = trim_line(*text);
  if (word == "authorized") return kAuthorized;
  if (word == "denied") return kDenied;
  if (word == "restricted") return kRestricted;
  if (word.empty()) return kNotDetermined;
  return 4;  // a status this tool does not know
}

bool VcardStore::request_access() {
  std::string answer = env("QUORVANE_CONTACTS_PROMPT");
  // Unset, empty and "grant" all grant; another value refuses. The stored word is what
  // authorization_status reads on the next run, so the question is not asked again.
  bool granted = answer.empty() || answer == "grant";
  // The answer is remembered like a platform remembers the user's choice; if it cannot be
  // written the answer still holds for this run.
  if (make_private_dir(dir_)) (void)write_atomically(dir_ / kAccessFile, granted ? "authorized\n" : "denied\n");
  return granted;
}

std::expected<void, std::string> VcardStore::enumerate(const std::function<void(const Entry&)>& each) {
  DIR* d = ::opendir(dir_.c_str());
  if (!d) {
    if (errno == ENOENT) return {};  // nothing saved yet: an empty address book
    return std::unexpected(fmt::format("cannot list the contacts folder {}: {}", dir_.string(), system_error_text(errno)));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because the loop body may change it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    if (is_card_file(e->d_name)) names.emplace_back(e->d_name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0)
    return std::unexpected(fmt::format("cannot list the contacts folder {}: {}", dir_.string(), system_error_text(err)));
  // readdir gives no fixed order; sorting keeps the listing the same from run to run.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    auto text = read_file(dir_ / name);
    if (!text) {
      // One card that cannot be read costs that card, not the whole address book.
      std::fputs(fmt::format("peoplix: vCard skipped, cannot read {}: {}\n", (dir_ / name).string(),
                             system_error_text(text.error()))
                     .c_str(),
                 stderr);
      continue;
    }
    std::size_t position = 0;
    for (const vcard::Card& c : vcard::parse(*text)) {
      // Counts cards with a UID too, so the number is the card's place in its file: a second card
      // without a UID in a.vcf is identified as a.vcf#2.
      ++position;
      Entry e;
      e.identifier = c.uid.empty() ? fmt::format("{}#{}", name, position) : c.uid;
      names_of(c, e);
      e.emails = c.emails;
      e.phones = c.phones;
      each(e);
    }
  }
  return {};
}

std::expected<std::string, std::string> VcardStore::save_person(const std::string& given_name,
                                                                const std::string& family_name) {
  if (auto d = make_private_dir(dir_); !d) return std::unexpected(d.error());
  auto uuid = new_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  // The same string goes into the card and back to the caller, so a later enumerate reports the
  // identifier that was returned here. The file name uses the bare UUID.
  std::string uid = "urn:uuid:" + *uuid;
  // The space is added only when both names are present, so a single name has no stray blank.
  std::string formatted = given_name.empty() ? family_name : family_name.empty() ? given_name : given_name + " " + family_name;
  std::string card = vcard::write_individual(uid, formatted, given_name, family_name);
  if (auto w = write_atomically(dir_ / (*uuid + ".vcf"), card); !w) return std::unexpected(w.error());
  return uid;
}

}  // namespace peoplix
