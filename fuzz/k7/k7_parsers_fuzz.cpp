// libFuzzer target for every parser of recorder bytes: the frame reader, the BLE pump's
// reassembly, the listing and page parsers, the clock, skimlet and device-list parsers, the MAC
// text and the live-audio split. None may crash, over-read or loop; errors are fine.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "k7/client.h"
#include "k7/contract.h"
#include "k7/transport.h"
#include "log/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_filter("off");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  if (auto f = k7::contract::K7WireMessage::from_bytes(in)) {
    // What was accepted must serialise back to the bytes it came from.
    auto again = f->to_bytes();
    if (again.size() > size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
  }

  for (const auto& e : k7::client::parse_file_list(in))
    if (e.md5_hex.size() != 32) __builtin_trap();
  (void)k7::client::parse_partlist_page(in);
  (void)k7::client::parse_fixed57_entries(in);
  (void)k7::client::parse_r_time_payload(in);
  (void)k7::client::parse_skimlet_connected(in);
  (void)k7::client::parse_device_list(in, true);
  (void)k7::client::parse_device_list(in, false);
  (void)k7::client::parse_mac(std::string_view(reinterpret_cast<const char*>(data), size));
  auto split = k7::client::deinterleave_stereo_downmix(in);
  if (split.mono.size() != size / 4 || split.mono_bytes.size() != split.mono.size() * 2) __builtin_trap();

  // The pump sees the same bytes in notifications of a size the first byte chooses.
  k7::transport::FrameReassembler pump;
  const std::size_t piece = size ? (data[0] % 64) + 1 : 1;
  std::size_t frames = 0;
  for (std::size_t pos = 0; pos < size; pos += piece) {
    pump.feed(in.subspan(pos, std::min(piece, size - pos)), [&](k7::contract::K7WireMessage) { ++frames; });
    if (pump.buffered() > k7::transport::PUMP_BUFFER_LIMIT + 64) __builtin_trap();
  }
  return 0;
}
