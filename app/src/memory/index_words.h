// The words of the keyword index, held once per process for each brain.db, so that a question's
// word that no sentence says finds the words that sound like it in a few lookups instead of a
// pass over the whole index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.h"

namespace memory::index_words {

// The index's word nearest in sound to each of `words` (`text::sounds_alike`, the smallest
// `text::sound_distance`, the first in byte order among equals), or an empty string where none is
// alike; a word the index holds itself is reported as `said`. Nothing when the index's words
// cannot be read. The words are read from the index once and kept while the index is unchanged;
// a change made elsewhere (another process, a delete, a rebuild) makes the next call read them again.
struct Lookup {
  std::vector<bool> said;
  std::vector<std::string> alike;
};
std::optional<Lookup> look_up(sqlite::Db& db, const std::vector<std::string>& words);

// After sentences with these texts were written to the index through `db`: their words join the
// kept words, so the next question reads nothing again. Called with the index's state as it was
// before the write (`before`, from `state`), so a write that raced another writer is not trusted.
std::optional<std::string> state(sqlite::Db& db);
void note_indexed(sqlite::Db& db, const std::optional<std::string>& before, const std::vector<std::string>& texts);

}  // namespace memory::index_words
