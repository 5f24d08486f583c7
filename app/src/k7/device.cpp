/*
 * Turns USB ids, USB strings and Bluetooth names into a recorder model. The USB side first decides
 * whether a device is a recorder at all, then prefers the model named in the product string over
 * the one its ids suggest. The Bluetooth side goes by the name alone and always gives a model. The
 * functions share no state.
 */
#include "k7/device.h"
#include "text/ascii.h"

#include <array>
#include <vector>

namespace k7::device {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Length in bytes of the Unicode white-space character that starts at `s[i]`, or 0.
std::size_t whitespace_len(std::string_view s, std::size_t i) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would match
  // none of the lead bytes below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Read unchecked, so i must be below s.size(). Later bytes are bounds-checked, and a sequence
  // cut off by the end counts as no white space.
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // U+0085 and U+00A0.
  if (c == 0xC2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && i + 2 < s.size() && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size()) {
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view display_name(TovrinModel model) {
  switch (model) {
    case TovrinModel::K7: return "Tovrin K7";
    case TovrinModel::K7Mini: return "Tovrin K7 mini";
    case TovrinModel::M3: return "Tovrin M3";
    case TovrinModel::R5: return "Tovrin R5";
    case TovrinModel::R5V: return "Tovrin R5V";
    case TovrinModel::R5W: return "Tovrin R5W";
    case TovrinModel::Generic: return "Tovrin";
  }
  // Reached only by a value outside the enumerators.
  return "Tovrin";
}

std::optional<TovrinModel> from_product_string(std::string_view text) {
  std::string s = text::ascii_lower(text);
  for (char& c : s)
    if (c == '-' || c == '_') c = ' ';
  // Narrow names are tested before wide ones, because "r5v" also contains "r5". "R5 Light" gives
  // R5W and a plain "R5" falls through to R5.
  if (contains(s, "r5v")) return TovrinModel::R5V;
  if (contains(s, "r5w")) return TovrinModel::R5W;
  if (contains(s, "r5") && (contains(s, "lite") || contains(s, "light"))) return TovrinModel::R5W;
  if (contains(s, "r5")) return TovrinModel::R5;
  if (contains(s, "k7") && contains(s, "mini")) return TovrinModel::K7Mini;
  if (contains(s, "k7")) return TovrinModel::K7;
  return std::nullopt;
}

// M3 must stand as a whole token between separators. "Tovrin_M3" splits at index 6, and the token
// from 7 to 9 matches; "TM30" does not and gives K7, as does an empty name.
TovrinModel from_ble_name(std::string_view name) {
  const std::string s = text::ascii_lower(name);
  std::size_t start = 0;
  auto token_is_m3 = [&](std::size_t end) { return end - start == 2 && s.compare(start, 2, "m3") == 0; };
  for (std::size_t i = 0; i < s.size();) {
    std::size_t sep = (s[i] == '-' || s[i] == '_') ? 1 : whitespace_len(s, i);
    if (sep == 0) {
      ++i;
      continue;
    }
    if (token_is_m3(i)) return TovrinModel::M3;
    i += sep;
    start = i;
  }
  // The last token has no separator after it, so it is tested here.
  return token_is_m3(s.size()) ? TovrinModel::M3 : TovrinModel::K7;
}

std::optional<TovrinModel> match_tovrin_comms(std::uint16_t vendor_id, std::uint16_t product_id,
                                              std::optional<std::string_view> manufacturer,
                                              std::optional<std::string_view> product) {
  // Comes first, so that no string can get this vendor accepted.
  if (vendor_id == 0x1395) return std::nullopt;
  std::optional<TovrinModel> known;
  if (vendor_id == 0x10D6) {
    switch (product_id) {
      case 0xB00C: known = TovrinModel::R5; break;
      case 0xB00D: known = TovrinModel::R5V; break;
      case 0xB00E: known = TovrinModel::K7; break;
      default: break;
    }
  }
  // Any one of the four signs is enough; the manufacturer must be the whole word, while the
  // product need only contain it.
  const bool accepted = (manufacturer && manufacturer->size() == 6 && text::ascii_lower(*manufacturer) == "tovrin") ||
                        (product && contains(text::ascii_lower(*product), "tovrin")) || vendor_id == 0x3887 ||
                        known.has_value();
  if (!accepted) return std::nullopt;
  // Ids 0x10D6 and 0xB00C with product "Tovrin R5V" give R5V, not R5. Vendor 0x3887 without a
  // product string gives Generic.
  if (auto m = from_product_string(product.value_or(std::string_view{}))) return m;
  return known.value_or(TovrinModel::Generic);
}

std::optional<MatchedDevice> match_device_info_full(const UsbDeviceRecord& record) {
  // The views point into record, which outlives the match; the result copies the serial.
  auto opt_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  auto model = match_tovrin_comms(record.vendor_id, record.product_id, opt_view(record.manufacturer),
                                  opt_view(record.product));
  if (!model) return std::nullopt;
  return MatchedDevice{*model, record.serial_number};
}

}  // namespace k7::device
