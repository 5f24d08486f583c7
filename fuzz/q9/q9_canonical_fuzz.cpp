// libFuzzer target for the canonical document form: any bytes, no crash or over-read; whatever is
// accepted canonicalises again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "q9lib/srcoftruth-canonical/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto once = srcoftruth_canonical::canonicalize(in);
  if (!once) {
    (void)once.error().text();
    return 0;
  }
  auto twice = srcoftruth_canonical::canonicalize(*once);
  if (!twice || *twice != *once) __builtin_trap();
  return 0;
}
