/*
 * Keeps the memory folder under version control through libgit2: it opens or creates the
 * repository, commits pages, lists a page's history, reads old versions and puts pages back to
 * HEAD. init_if_absent comes first, because the Repo it returns carries the object backend that
 * writes with private modes. Steps that rewrite files in .git are followed by tighten_after_write.
 * Raw libgit2 handles go straight into owning wrappers, so an early return frees them, and errors
 * travel as text made by last_error().
 */
#include "memory/git.h"

#include <git2/sys/odb_backend.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "text/text.h"

namespace memory::git {
namespace {

// libgit2 wants one global initialisation before first use; it is never shut down.
void ensure_init() {
  // A local static is initialised once, even when several threads arrive together, so later calls
  // cost next to nothing.
  static const int once = git_libgit2_init();
  (void)once;
}

// Must be called right after the failing call, since a later libgit2 call may replace the message.
// The text is copied, so the result does not depend on libgit2's buffer.
std::string last_error() {
  const git_error* e = git_error_last();
  return e && e->message ? e->message : "unknown libgit2 error";
}

template <class T, void (*Free)(T*)>
struct Deleter {
  // The free function is part of the type, so the handle stores nothing but the pointer.
  // unique_ptr does not call it for a null handle, so an empty Tree or Commit needs no special
  // care.
  void operator()(T* p) const { Free(p); }
};
using Index = std::unique_ptr<git_index, Deleter<git_index, git_index_free>>;
using Tree = std::unique_ptr<git_tree, Deleter<git_tree, git_tree_free>>;
using Commit = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using Signature = std::unique_ptr<git_signature, Deleter<git_signature, git_signature_free>>;
using Reference = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using Revwalk = std::unique_ptr<git_revwalk, Deleter<git_revwalk, git_revwalk_free>>;
using Diff = std::unique_ptr<git_diff, Deleter<git_diff, git_diff_free>>;
using TreeEntry = std::unique_ptr<git_tree_entry, Deleter<git_tree_entry, git_tree_entry_free>>;
using Object = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;

std::string oid_text(const git_oid& id) {
  // 40 hex digits and the closing zero byte.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

std::int64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return s < 0 ? 0 : s;
}

// A pathspec of plain paths (no pattern matching) that lives as long as the strings.
struct Pathspec {
  // arr points into ptrs and ptrs into the strings of owned, so neither may change after
  // construction, and a copy would still point at the strings of the first object. libgit2 only
  // borrows arr during a call, so the Pathspec has to outlive that call.
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  git_strarray arr{};
  explicit Pathspec(std::vector<std::string> paths) : owned(std::move(paths)) {
    for (auto& p : owned) ptrs.push_back(p.data());
    arr.strings = ptrs.data();
    arr.count = ptrs.size();
  }
};

// The commit HEAD points at, none for an unborn branch.
std::expected<Commit, std::string> head_commit(git_repository* repo) {
  git_reference* ref = nullptr;
  // There are three results to tell apart: an error, a Commit, and an empty Commit when there is
  // no HEAD to resolve. Callers therefore test both the expected and the handle inside it.
  if (git_repository_head(&ref, repo) != 0) return Commit();
  Reference head(ref);
  const git_oid* target = git_reference_target(head.get());
  if (!target) return std::unexpected(std::string("HEAD has no target OID"));
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, target) != 0) return std::unexpected("git find HEAD commit: " + last_error());
  return Commit(c);
}

}  // namespace

Repo& Repo::operator=(Repo&& o) noexcept {
  // Without this test, moving an object onto itself would free the repository it goes on holding.
  // The source is set to null so that the handle is freed once only.
  if (this != &o) {
    if (repo_) git_repository_free(repo_);
    repo_ = o.repo_;
    o.repo_ = nullptr;
  }
  return *this;
}

Repo::~Repo() {
  if (repo_) git_repository_free(repo_);
}

std::string commit_email() {
  const char* v = std::getenv("QUORVANE_MEMORY_GIT_EMAIL");
  // Unset, empty and invalid UTF-8 all lead to the default below. The value is copied into the
  // returned string, so later changes to the environment do not reach it.
  if (v && *v && text::valid_utf8(v)) return v;
  return "memory@quorvane.invalid";
}

namespace {

// The repository holds the text of every page: it is the user's alone. Command-line git follows
// core.sharedRepository; libgit2 does not, so objects go through a loose backend of our own
// modes, checkouts are given the modes, and the few files libgit2 rewrites with the usual modes
// of new files (index, HEAD, refs, logs, config) are made private after each step.
constexpr unsigned kRepoDirMode = 0700;
constexpr unsigned kRepoFileMode = 0600;
constexpr unsigned kObjectFileMode = 0400;  // objects are never rewritten
constexpr int kPrivateBackendPriority = 10;  // above the default loose backend, so writes come here

// Takes group and other bits off everything below `dir` (links are left alone); `skip` names a
// folder not entered.
void make_private(const std::filesystem::path& dir, const std::filesystem::path& skip = {}) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // lstat looks at the entry itself. chmod would follow a link and change the mode of a file
    // that may lie outside the folder.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    // Only the descent is stopped: the skipped folder itself still has its mode corrected on the
    // next line.
    if (S_ISDIR(st.st_mode) && !skip.empty() && it->path() == skip) it.disable_recursion_pending();
    // The mask 07700 keeps the owner's bits and the special bits, so 0644 becomes 0600 and 0755
    // becomes 0700. Entries that are already private are not touched.
    if ((st.st_mode & 077) != 0) ::chmod(it->path().c_str(), st.st_mode & 07700);
  }
  // The iterator yields what is below the folder but not the folder itself, so that is handled
  // here.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 07700);
}

// Has to run each time a repository is opened: the setting is stored on disk, but the extra object
// backend exists only in the memory of this repository object.
std::expected<void, std::string> keep_private(git_repository* r, const std::filesystem::path& root) {
  git_config* cfg_raw = nullptr;
  if (git_repository_config(&cfg_raw, r) != 0) return std::unexpected("git config: " + last_error());
  std::unique_ptr<git_config, decltype(&git_config_free)> cfg(cfg_raw, &git_config_free);
  git_buf shared = GIT_BUF_INIT;
  const bool set = git_config_get_string_buf(&shared, cfg.get(), "core.sharedRepository") == 0;
  const bool ours = set && std::string_view(shared.ptr, shared.size) == "0600";
  git_buf_dispose(&shared);
  // The setting also serves as a marker. Once it reads 0600, the walk through every object is not
  // repeated on later opens.
  if (!ours) {
    if (git_config_set_string(cfg.get(), "core.sharedRepository", "0600") != 0)
      return std::unexpected("git config: " + last_error());
    // A repository from before: everything it holds, its objects included, once.
    make_private(root / ".git");
  }
  git_odb* odb_raw = nullptr;
  if (git_repository_odb(&odb_raw, r) != 0) return std::unexpected("git odb: " + last_error());
  // Frees only this reference. The repository keeps its own to the same database, so the backend
  // added below stays in use after this function returns.
  std::unique_ptr<git_odb, decltype(&git_odb_free)> odb(odb_raw, &git_odb_free);
  git_odb_backend* loose = nullptr;
  const std::string objects = (root / ".git" / "objects").string();
  // The -1 asks for zlib's default compression level and the 0 for no fsync after each object.
  if (git_odb_backend_loose(&loose, objects.c_str(), -1, 0, kRepoDirMode, kObjectFileMode) != 0)
    return std::unexpected("git odb: " + last_error());
  // On success the database owns the backend and frees it. Only when adding fails does it still
  // belong to this function.
  if (git_odb_add_backend(odb.get(), loose, kPrivateBackendPriority) != 0) {
    loose->free(loose);
    return std::unexpected("git odb: " + last_error());
  }
  return {};
}

void tighten_after_write(git_repository* r) {
  if (const char* gitdir = git_repository_path(r)) {
    const std::filesystem::path dir(gitdir);
    // Objects are left out because the private backend already writes them with the right modes,
    // and walking them after every step would get slower as the history grows.
    make_private(dir, dir / "objects");
  }
}

}  // namespace

std::expected<Repo, std::string> init_if_absent(const std::filesystem::path& root) {
  ensure_init();
  std::error_code ec;
  git_repository* r = nullptr;
  if (!std::filesystem::exists(root / ".git", ec)) {
    // Reached only when the root has no .git entry. MKPATH also creates missing folders on the way
    // to the root.
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags = GIT_REPOSITORY_INIT_MKPATH;
    opts.mode = kRepoDirMode;  // folders private; files follow below
    if (git_repository_init_ext(&r, root.c_str(), &opts) != 0)
      return std::unexpected(fmt::format("git init {}: {}", root.string(), last_error()));
  } else if (git_repository_open_ext(&r, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) {
    // Open exactly this folder: a root without its own repository must not fall through to a
    // repository further up.
    return std::unexpected(fmt::format("git open {}: {}", root.string(), last_error()));
  }
  // Takes ownership before the steps that can fail, so the error return below also frees the
  // repository.
  Repo repo(r);
  if (auto p = keep_private(r, root); !p) return std::unexpected(fmt::format("git init {}: {}", root.string(), p.error()));
  tighten_after_write(r);
  return repo;
}

namespace {

// Stages the files the pathspec matches (new, changed and deleted) and commits the index on HEAD.
std::expected<std::optional<std::string>, std::string> stage_and_commit(const Repo& repo, const std::vector<std::string>& spec,
                                                                        std::string_view message) {
  git_repository* r = repo.get();
  git_index* idx_raw = nullptr;
  if (git_repository_index(&idx_raw, r) != 0) return std::unexpected("git index: " + last_error());
  Index index(idx_raw);
  Pathspec all(spec);
  {
    // Add-all stages new and changed files; update-all also drops the files that were deleted, so
    // a removed page stays removed at HEAD. No file changes under the root while they read it.
    std::unique_lock quiet(TREE_MUTEX);
    if (git_index_add_all(index.get(), &all.arr, GIT_INDEX_ADD_DEFAULT, nullptr, nullptr) != 0 ||
        git_index_update_all(index.get(), &all.arr, nullptr, nullptr) != 0)
      return std::unexpected("git add: " + last_error());
  }
  // The index now holds the content to commit, so the lock on the tree was let go with the block
  // above. The steps from here on read the index and not the files.
  if (git_index_write(index.get()) != 0) return std::unexpected("git index write: " + last_error());
  // Writing the index replaces its file with one of the usual mode, so the modes are corrected at
  // once, also for the case that a later step fails.
  tighten_after_write(r);
  git_oid tree_id;
  if (git_index_write_tree(&tree_id, index.get()) != 0) return std::unexpected("git write-tree: " + last_error());
  git_tree* tree_raw = nullptr;
  if (git_tree_lookup(&tree_raw, r, &tree_id) != 0) return std::unexpected("git find-tree: " + last_error());
  Tree tree(tree_raw);

  git_signature* sig_raw = nullptr;
  const std::string email = commit_email();
  // The last argument is the offset from UTC in minutes, so commit times are recorded as UTC.
  if (git_signature_new(&sig_raw, "Quorvane", email.c_str(), now_secs(), 0) != 0)
    return std::unexpected("git signature: " + last_error());
  Signature sig(sig_raw);

  auto parent = head_commit(r);
  if (!parent) return std::unexpected(parent.error());
  // An equal tree id means equal content, so saving a page again with the same bytes makes no
  // commit and returns an empty optional. Without a parent there is nothing to compare with, so
  // the first commit is made in any case.
  if (*parent && git_oid_equal(git_commit_tree_id(parent->get()), &tree_id)) return std::optional<std::string>();

  const std::string msg(message);
  // On an unborn branch the pointer is null, but the count passed below is then 0, so it is not
  // read.
  const git_commit* parents[1] = {parent->get()};
  git_oid commit_id;
  // Moves the branch behind HEAD as well. libgit2 refuses if the first parent is no longer its
  // tip, so a commit made by someone else in the meantime leads to an error and is not lost.
  if (git_commit_create(&commit_id, r, "HEAD", sig.get(), sig.get(), nullptr, msg.c_str(), tree.get(),
                        *parent ? 1 : 0, parents) != 0)
    return std::unexpected("git commit: " + last_error());
  tighten_after_write(r);  // HEAD's ref and its logs
  return std::optional<std::string>(oid_text(commit_id));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> commit_with_message(const Repo& repo, std::string_view message) {
  // The pattern "*" also matches across folders, so the whole tree is staged.
  return stage_and_commit(repo, {"*"}, message);
}

std::expected<std::optional<std::string>, std::string> commit_paths(const Repo& repo, const std::vector<std::string>& paths,
                                                                   std::string_view message) {
  // libgit2 takes an empty pathspec as matching everything, so without this return an empty list
  // would commit the whole tree.
  if (paths.empty()) return std::optional<std::string>();
  return stage_and_commit(repo, paths, message);
}

std::expected<std::vector<types::CommitRef>, std::string> log_for_path(const Repo& repo, std::string_view path) {
  git_repository* r = repo.get();
  git_revwalk* walk_raw = nullptr;
  if (git_revwalk_new(&walk_raw, r) != 0) return std::unexpected("git revwalk: " + last_error());
  Revwalk walk(walk_raw);
  // Fails when nothing has been committed yet, so the history of an empty repository is an error
  // and not an empty list.
  if (git_revwalk_push_head(walk.get()) != 0) return std::unexpected("git revwalk push_head: " + last_error());
  if (git_revwalk_sorting(walk.get(), GIT_SORT_TIME) != 0)
    return std::unexpected("git revwalk sorting: " + last_error());

  const std::string p(path);
  std::vector<types::CommitRef> out;
  git_oid id;
  // Two limits hold at once: at most 1,024 commits are looked at and at most 256 returned. A page
  // last changed 1,100 commits back is therefore not found.
  for (int walked = 0; walked < 1024 && out.size() < 256; ++walked) {
    const int rc = git_revwalk_next(&id, walk.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return std::unexpected("git walk oid: " + last_error());
    git_commit* c_raw = nullptr;
    if (git_commit_lookup(&c_raw, r, &id) != 0) return std::unexpected("git find_commit: " + last_error());
    Commit commit(c_raw);

    // Stays false when a tree, parent or diff cannot be read, so such a commit is left out and the
    // walk goes on.
    bool touched = false;
    git_tree* own_raw = nullptr;
    if (git_commit_tree(&own_raw, commit.get()) == 0) {
      Tree own(own_raw);
      // A first commit has no parent to compare with, so it touches the path if its tree holds it.
      if (git_commit_parentcount(commit.get()) == 0) {
        git_tree_entry* e = nullptr;
        if (git_tree_entry_bypath(&e, own.get(), p.c_str()) == 0) {
          touched = true;
          git_tree_entry_free(e);
        }
      } else {
        git_commit* parent_raw = nullptr;
        git_tree* ptree_raw = nullptr;
        // Only the first parent is compared, so a merge counts by what it changed against the
        // branch it was made on.
        if (git_commit_parent(&parent_raw, commit.get(), 0) == 0) {
          Commit parent(parent_raw);
          if (git_commit_tree(&ptree_raw, parent.get()) == 0) {
            Tree ptree(ptree_raw);
            // Limiting the diff to the one path keeps a walk over a large store cheap; the exact
            // comparison below still decides.
            Pathspec spec({p});
            git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
            opts.pathspec = spec.arr;
            // Takes the path literally, so characters such as "*" or "[" in a page name are not
            // read as a pattern.
            opts.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
            git_diff* d_raw = nullptr;
            if (git_diff_tree_to_tree(&d_raw, r, ptree.get(), own.get(), &opts) == 0) {
              Diff diff(d_raw);
              const std::size_t n = git_diff_num_deltas(diff.get());
              // A path in the spec also lets through what lies below a folder of that name:
              // "topic" would bring in "topic/x.md". So the full names are compared, on both the
              // old and the new side.
              for (std::size_t k = 0; k < n && !touched; ++k) {
                const git_diff_delta* dd = git_diff_get_delta(diff.get(), k);
                if ((dd->new_file.path && p == dd->new_file.path) || (dd->old_file.path && p == dd->old_file.path))
                  touched = true;
              }
            }
          }
        }
      }
    }
    if (!touched) continue;
    const char* raw_msg = git_commit_message_raw(commit.get());
    out.push_back(types::make_commit_ref(oid_text(id), raw_msg ? raw_msg : "", git_commit_time(commit.get())));
  }
  return out;
}

std::expected<std::string, std::string> read_at_commit(const Repo& repo, std::string_view path, std::string_view oid) {
  git_repository* r = repo.get();
  const std::string id_text(oid);
  const std::string p(path);
  git_oid id;
  // git_oid_fromstr reads the first 40 characters and ignores the rest, so the length is checked
  // too; otherwise a longer text would be accepted. Abbreviated ids are refused.
  if (git_oid_fromstr(&id, id_text.c_str()) != 0 || id_text.size() != GIT_OID_HEXSZ)
    return std::unexpected(fmt::format("invalid OID {}: {}", id_text,
                                       git_error_last() ? last_error() : std::string("expected 40 hex characters")));
  git_commit* c_raw = nullptr;
  if (git_commit_lookup(&c_raw, r, &id) != 0)
    return std::unexpected(fmt::format("git find_commit {}: {}", id_text, last_error()));
  Commit commit(c_raw);
  git_tree* t_raw = nullptr;
  if (git_commit_tree(&t_raw, commit.get()) != 0)
    return std::unexpected(fmt::format("git tree at {}: {}", id_text, last_error()));
  Tree tree(t_raw);
  git_tree_entry* e_raw = nullptr;
  if (git_tree_entry_bypath(&e_raw, tree.get(), p.c_str()) != 0)
    return std::unexpected(fmt::format("path {} not in commit {}: {}", p, id_text, last_error()));
  TreeEntry entry(e_raw);
  git_object* o_raw = nullptr;
  if (git_tree_entry_to_object(&o_raw, r, entry.get()) != 0)
    return std::unexpected(fmt::format("object at {}@{}: {}", p, id_text, last_error()));
  Object obj(o_raw);
  // The path may name a folder, whose object is a tree and has no text to return.
  if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) return std::unexpected(fmt::format("{}@{} is not a blob", p, id_text));
  auto* blob = reinterpret_cast<git_blob*>(obj.get());
  // Built with the blob's size, because the content may contain zero bytes. The copy is needed
  // since the blob is freed together with obj on return.
  std::string bytes(static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob)));
  if (!text::valid_utf8(bytes))
    return std::unexpected(fmt::format("utf-8 decode {}@{}: invalid utf-8 sequence", p, id_text));
  return bytes;
}

void reset_hard_head(const Repo& repo, const std::vector<std::string>& paths) {
  // An empty pathspec would match everything, and uncommitted changes in every page would be lost.
  if (paths.empty()) return;
  git_repository* r = repo.get();
  auto head = head_commit(r);
  Pathspec spec(paths);
  if (!head || !*head) {
    // Nothing committed yet: only take the paths back out of the index.
    git_index* idx_raw = nullptr;
    if (git_repository_index(&idx_raw, r) != 0) return;
    Index index(idx_raw);
    // These removals change the index in memory only; the write below makes them last. The files
    // on disk are left as they are.
    for (const auto& p : paths) git_index_remove_bypath(index.get(), p.c_str());
    git_index_write(index.get());
    return;
  }
  // Brings the index entries of these paths back to HEAD. If that fails, for instance on a locked
  // index, the files are not touched here, and discard_uncommitted deals with them.
  if (git_reset_default(r, reinterpret_cast<git_object*>(head->get()), &spec.arr) != 0) return;
  git_checkout_options opts = GIT_CHECKOUT_OPTIONS_INIT;
  // FORCE overwrites changed files, which is the purpose here, and the second flag keeps the paths
  // from being read as patterns.
  opts.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  opts.paths = spec.arr;
  opts.dir_mode = kRepoDirMode;
  opts.file_mode = kRepoFileMode;
  git_checkout_head(r, &opts);
  tighten_after_write(r);
}

namespace {

void restore_from_tree_entry(git_repository* r, const git_tree_entry* entry, const std::filesystem::path& dest) {
  git_object* o_raw = nullptr;
  if (git_tree_entry_to_object(&o_raw, r, entry) != 0) return;
  Object obj(o_raw);
  if (git_object_type(obj.get()) != GIT_OBJECT_BLOB) return;
  auto* blob = reinterpret_cast<git_blob*>(obj.get());
  // Only a view into the blob, so obj has to stay alive until the write below is done.
  const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob)),
                               static_cast<std::size_t>(git_blob_rawsize(blob)));
  // The bound is one byte over the blob's size, 11 for a blob of 10, which is enough to tell a
  // longer file from an equal one. An equal file is not written again.
  auto now = fs::read_file_bounded(dest, bytes.size() + 1);
  if (now && *now == bytes) return;
  (void)fs::create_private_dirs(dest.parent_path());
  // The function returns nothing, so a failed write shows up only in the log.
  if (auto w = fs::atomic_write(dest, bytes); !w)
    logging::warn("quorvane::memory::git", "page could not be put back from HEAD", {{"path", dest.string()}, {"error", w.error()}});
}

}  // namespace

// Undoes an encoding that failed: pages held by HEAD get their committed content back, and listed
// pages that HEAD does not have are deleted.
void discard_uncommitted(const Repo& repo, const std::filesystem::path& root, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  reset_hard_head(repo, paths);
  auto head = head_commit(repo.get());
  git_tree* tree_raw = nullptr;
  // Stops when the tree of an existing commit cannot be read. Going on with an empty tree would
  // make each listed page look new, and the loop would delete it. With no commit yet the tree
  // stays empty on purpose.
  if (head && *head && git_commit_tree(&tree_raw, head->get()) != 0) return;
  Tree tree(tree_raw);
  for (const auto& p : paths) {
    if (tree) {
      git_tree_entry* e = nullptr;
      if (git_tree_entry_bypath(&e, tree.get(), p.c_str()) == 0) {
        TreeEntry held(e);
        // HEAD has it. reset_hard_head put it back unless the index was locked (another git
        // process holds it); then the page is put back from HEAD's blob here, so it is never
        // left as the encoding that failed wrote it.
        restore_from_tree_entry(repo.get(), held.get(), root / p);
        continue;
      }
    }
    // Reached for a page that is not in HEAD. The error code is ignored, so a file that was never
    // written is no problem.
    std::error_code ec;
    std::filesystem::remove(root / p, ec);
  }
}

}  // namespace memory::git
