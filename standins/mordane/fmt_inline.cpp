// The front links no shared library: the few formatting routines the JSON library calls are
// compiled here from the library's headers.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace fmt {
inline namespace v9 {
namespace detail {
namespace dragonbox {
template auto to_decimal(float x) noexcept -> decimal_fp<float>;
template auto to_decimal(double x) noexcept -> decimal_fp<double>;
}  // namespace dragonbox
}  // namespace detail
}  // namespace v9
}  // namespace fmt

// Keeps vformat emitted here for the library's calls.
[[gnu::used]] static auto* const kVformat = static_cast<std::string (*)(fmt::string_view, fmt::format_args)>(&fmt::vformat);
