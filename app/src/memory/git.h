// The memory root's version history through libgit2: open or create the repository, stage and
// commit the working tree, list the commits that touched a page, read a page at a commit and
// undo one writer's uncommitted files. Every caller holds GIT_MUTEX from opening the repository
// until its git step is done; the functions here take no lock themselves.
#pragma once

#include <git2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/memory_types.h"

namespace memory::git {

// Serialises every use of the memory repository in this process.
inline std::mutex GIT_MUTEX;

// What git hashes is what a writer left: every write, append, move or removal of a file under
// the memory root holds this shared for that one file (TreeWrite), and commit_with_message holds
// it exclusively while it stages the working tree. Without it a commit staging the tree met pages
// half-replaced (a temporary file gone before it was read), log.md growing while it was read, or
// a page moved away between its listing and its reading, and failed. Taken after GIT_MUTEX, never
// before it; a holder of the shared side takes no other lock.
inline std::shared_mutex TREE_MUTEX;
class TreeWrite {
 public:
  TreeWrite() : lock_(TREE_MUTEX) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// An open repository, freed with it.
class Repo {
 public:
  Repo() = default;
  explicit Repo(git_repository* r) : repo_(r) {}
  Repo(Repo&& o) noexcept : repo_(o.repo_) { o.repo_ = nullptr; }
  Repo& operator=(Repo&& o) noexcept;
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;
  ~Repo();
  git_repository* get() const { return repo_; }

 private:
  git_repository* repo_ = nullptr;
};

// The e-mail of the commit signature: QUORVANE_MEMORY_GIT_EMAIL, else a neutral address.
std::string commit_email();

// Creates the repository when root/.git is missing, else opens it.
std::expected<Repo, std::string> init_if_absent(const std::filesystem::path& root);

// Stages every new, changed and deleted file of the working tree and commits it on HEAD as
// "Quorvane". None when the tree equals HEAD's tree.
std::expected<std::optional<std::string>, std::string> commit_with_message(const Repo& repo, std::string_view message);

// The same for the listed paths alone (relative to the root, "/" separators): the rest of the
// working tree stays as it is, uncommitted. None when nothing of them changed.
std::expected<std::optional<std::string>, std::string> commit_paths(const Repo& repo, const std::vector<std::string>& paths,
                                                                   std::string_view message);

// The commits that touched the page (path relative to the root, "/" separators), newest first:
// at most 1024 commits walked and 256 collected.
std::expected<std::vector<types::CommitRef>, std::string> log_for_path(const Repo& repo, std::string_view path);

// The page's text at the commit.
std::expected<std::string, std::string> read_at_commit(const Repo& repo, std::string_view path, std::string_view oid);

// Puts back the given paths (relative to the root) as HEAD has them, in the index and the working
// tree; a path that HEAD lacks is dropped from the index and left on disk. Paths other writers
// changed are not touched. Failures are ignored: this is the clean-up after a failed commit.
void reset_hard_head(const Repo& repo, const std::vector<std::string>& paths);

// Puts `paths` back as HEAD has them and removes from disk those that HEAD lacks (a page a writer
// created and did not commit), so no later commit can take what that writer left half done.
void discard_uncommitted(const Repo& repo, const std::filesystem::path& root, const std::vector<std::string>& paths);

using types::unix_secs_to_iso8601;

}  // namespace memory::git
