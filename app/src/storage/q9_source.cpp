#include "storage/q9_source.h"

namespace storage::q9_source {

std::string Q9SourceError::text() const {
  switch (kind_) {
    case Kind::NotConnected: return "Vessik device not connected — pair an q9 in the Vessik view first.";
    case Kind::NotFound: return "Not found on q9: " + detail_;
    case Kind::Transfer: return "q9 transfer failed: " + detail_;
    case Kind::Cache: return "cache error: " + detail_;
  }
  return detail_;
}

std::string serialize_source_file(const Q9SourceFile& f) { return json::to_text(f); }

}  // namespace storage::q9_source
