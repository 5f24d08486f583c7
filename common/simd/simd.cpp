/*
 * Holds the process's vector path in one atomic, filled on first use from the environment and
 * checked against what the processor reports. active() reads it, and useForTesting() swaps it and
 * hands back the old value, so a test can restore it. A name that parses but is unsupported falls
 * back to widest(), as an unknown name does.
 */
#include "simd/simd.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace simd {

std::string_view name(Path p) {
  switch (p) {
    case Path::plain: return "plain";
    case Path::avx2: return "avx2";
    case Path::avx512: return "avx512";
  }
  return "plain";
}

std::optional<Path> parse(std::string_view text) {
  for (Path p : {Path::plain, Path::avx2, Path::avx512})
    if (text == name(p)) return p;
  return std::nullopt;
}

bool supported(Path p) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // Built on avx2, so each wider path implies the narrower one and widest() can test from the top
  // down.
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
  switch (p) {
    case Path::plain: return true;
    case Path::avx2: return avx2;
    case Path::avx512: return avx512;
  }
  return false;
#else
  return p == Path::plain;
#endif
}

Path widest() {
  if (supported(Path::avx512)) return Path::avx512;
  if (supported(Path::avx2)) return Path::avx2;
  return Path::plain;
}

namespace {

Path fromEnvironment() {
  const char* v = std::getenv(std::string(kVariable).c_str());
  // An empty variable counts as unset and gives no warning.
  if (!v || !*v) return widest();
  const auto p = parse(v);
  if (!p) {
    std::fprintf(stderr, "%s=%s names no vector path (plain, avx2 or avx512); using %s\n", kVariable.data(), v,
                 name(widest()).data());
    return widest();
  }
  if (!supported(*p)) {
    std::fprintf(stderr, "%s=%s: this processor cannot run that path; using %s (the results are the same)\n",
                 kVariable.data(), v, name(widest()).data());
    return widest();
  }
  return *p;
}

std::atomic<Path>& current() {
  // The first caller runs fromEnvironment() under the language's static-initialization guard, so a
  // warning prints at most once and later changes to the variable have no effect.
  static std::atomic<Path> path{fromEnvironment()};
  return path;
}

}  // namespace

Path active() { return current().load(std::memory_order_relaxed); }

std::optional<Path> useForTesting(Path p) {
  if (!supported(p)) return std::nullopt;
  return current().exchange(p);
}

}  // namespace simd
