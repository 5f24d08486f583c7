#include "memory/index_words.h"

#include <array>
#include <cctype>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "text/text.h"

namespace memory::index_words {
namespace {

// Longer words are alike only to themselves (`text::sound_distance`), so they are never looked for.
constexpr std::size_t kLongest = 32, kShortest = 3;

struct Words {
  std::unordered_set<std::string> all;
  // The words of 3 to 32 bytes by their first byte and their length: a word sounds like another
  // only when both begin alike and neither is more than twice as long.
  std::array<std::array<std::vector<std::string>, kLongest + 1>, 256> by_start;

  void add(std::string term) {
    if (term.size() >= kShortest && term.size() <= kLongest && !all.contains(term))
      by_start[static_cast<unsigned char>(term[0])][term.size()].push_back(term);
    all.insert(std::move(term));
  }
};

struct Entry {
  std::string state;
  std::shared_ptr<const Words> words;
};

// A few brain.db files at most are open in one process; tests open many, one after another.
constexpr std::size_t kKept = 8;
std::mutex g_mutex;
std::list<std::pair<std::string, Entry>> g_kept;  // newest first, by the file's path

std::string path_of(sqlite::Db& db) {
  const char* f = sqlite3_db_filename(db.raw(), "main");
  return f ? std::string(f) : std::string();
}

std::shared_ptr<const Words> kept_for(const std::string& path, const std::string& now) {
  std::lock_guard lock(g_mutex);
  for (const auto& [p, e] : g_kept)
    if (p == path && e.state == now) return e.words;
  return nullptr;
}

void keep(const std::string& path, Entry entry) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_kept, [&](const auto& kv) { return kv.first == path; });
  g_kept.emplace_front(path, std::move(entry));
  if (g_kept.size() > kKept) g_kept.pop_back();
}

// Every word of the index, in one pass over it.
std::optional<Words> read_all(sqlite::Db& db) {
  if (!db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.recall_index_words USING fts5vocab(main, meeting_fts, row)"))
    return std::nullopt;
  auto all = db.prepare("SELECT term FROM temp.recall_index_words");
  if (!all) return std::nullopt;
  auto words = std::make_optional<Words>();
  for (;;) {
    auto row = all->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto term = all->text(0);
    if (!term) return std::nullopt;
    words->add(std::move(*term));
  }
  return words;
}

// The words the index's own tokenizer makes of `texts`: a scratch full-text table of the same
// kind, and its vocabulary.
std::optional<std::vector<std::string>> tokens_of(sqlite::Db& db, const std::vector<std::string>& texts) {
  if (!db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.index_words_new USING fts5(t);"
               "CREATE VIRTUAL TABLE IF NOT EXISTS temp.index_words_new_terms USING fts5vocab(temp, index_words_new, row);"
               "DELETE FROM temp.index_words_new;"))
    return std::nullopt;
  auto ins = db.prepare("INSERT INTO temp.index_words_new (t) VALUES (?1)");
  if (!ins) return std::nullopt;
  for (const auto& t : texts) {
    ins->reset();
    if (!ins->bind_all(t) || !ins->run()) return std::nullopt;
  }
  std::vector<std::string> out;
  {
    auto st = db.prepare("SELECT term FROM temp.index_words_new_terms");
    if (!st) return std::nullopt;
    for (;;) {
      auto row = st->step();
      if (!row) return std::nullopt;
      if (!*row) break;
      auto term = st->text(0);
      if (!term) return std::nullopt;
      out.push_back(std::move(*term));
    }
  }
  if (!db.exec("DELETE FROM temp.index_words_new;")) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> state(sqlite::Db& db) {
  const std::string path = path_of(db);
  if (path.empty()) return std::nullopt;  // a database in memory is not kept: nothing names it
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The index's structure record changes with every write to it; the file and the newest
  // sentence tell apart a database made anew at the same path.
  auto structure = db.prepare("SELECT block FROM meeting_fts_data WHERE id = 10");
  if (!structure) return std::nullopt;
  auto row = structure->step();
  if (!row) return std::nullopt;
  std::string out = fmt::format("{}:{}:", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  if (*row) {
    auto block = structure->blob(0);
    if (!block) return std::nullopt;
    out.append(block->begin(), block->end());
  }
  structure = sqlite::Result<sqlite::Statement>();
  auto newest = db.prepare("SELECT coalesce(max(rowid), 0) FROM sentence_index");
  if (!newest) return std::nullopt;
  auto r = newest->step();
  if (!r || !*r) return std::nullopt;
  auto id = newest->int64(0);
  if (!id) return std::nullopt;
  out += fmt::format(":{}", *id);
  return out;
}

std::optional<Lookup> look_up(sqlite::Db& db, const std::vector<std::string>& words) {
  const std::string path = path_of(db);
  const auto now = state(db);
  std::shared_ptr<const Words> kept = now ? kept_for(path, *now) : nullptr;
  if (!kept) {
    auto read = read_all(db);
    if (!read) return std::nullopt;
    kept = std::make_shared<const Words>(std::move(*read));
    if (now) keep(path, Entry{*now, kept});
  }
  Lookup out;
  for (const auto& w : words) {
    out.said.push_back(kept->all.contains(w));
    std::pair<double, std::string> best{2.0, std::string()};
    if (!w.empty() && w.size() <= kLongest) {
      const std::size_t lo = std::max(kShortest, (w.size() + 1) / 2), hi = std::min(kLongest, w.size() * 2);
      for (int first = 0; first < 256; ++first) {
        if (!text::begins_alike(w[0], static_cast<char>(first))) continue;
        for (std::size_t len = lo; len <= hi; ++len)
          for (const auto& term : kept->by_start[static_cast<std::size_t>(first)][len]) {
            if (!text::sounds_alike(w, term)) continue;
            const double d = text::sound_distance(w, term);
            if (d < best.first || (d == best.first && term < best.second)) best = {d, term};
          }
      }
    }
    out.alike.push_back(std::move(best.second));
  }
  return out;
}

void note_indexed(sqlite::Db& db, const std::optional<std::string>& before, const std::vector<std::string>& texts) {
  if (!before) return;
  const std::string path = path_of(db);
  auto kept = kept_for(path, *before);
  if (!kept) return;  // not kept, or the index changed under another writer: read again when asked
  auto tokens = tokens_of(db, texts);
  const auto after = state(db);
  if (!tokens || !after) return;
  auto words = std::make_shared<Words>(*kept);
  for (auto& t : *tokens) words->add(std::move(t));
  keep(path, Entry{*after, std::move(words)});
}

}  // namespace memory::index_words
