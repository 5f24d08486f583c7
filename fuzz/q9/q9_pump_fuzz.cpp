// libFuzzer target for the notify pump's framing: arbitrary bytes cut into notifications at
// offsets the input chooses. Nothing may crash or over-read, the partial line stays bounded, and
// every message published must survive a write and a second read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "json/reader.h"
#include "json/writer.h"
#include "q9lib/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte sets the notification size (1..256 bytes), the rest is the byte stream.
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  q9lib::NotifyFramer framer;
  for (std::size_t off = 0; off < in.size(); off += step) {
    for (const auto& v : framer.feed(in.subspan(off, std::min(step, in.size() - off)))) {
      auto again = json::parse(json::write(v), q9lib::kMaxLineDepth);
      if (!again || !(*again == v)) __builtin_trap();
      (void)q9lib::events_changed_from(v);
    }
    if (framer.buffered() > q9lib::kMaxPartialLine) __builtin_trap();
  }
  return 0;
}
