#include "storage/whispers.h"

#include <cstdlib>

#include "storage/meetings.h"
#include "text/text.h"

namespace storage::whispers {

std::filesystem::path whisper_root() {
  if (const char* root = std::getenv("QUORVANE_WHISPER_ROOT"); root && text::valid_utf8(root)) return root;
  return meetings::home_dir() / "Quorvane" / "whispers";
}

}  // namespace storage::whispers
