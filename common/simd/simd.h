// The processor's vector paths and the one switch that chooses among them. Every computation
// whose result a user or a test sees (the speech model, the voice encoder, the memory's scans
// and clustering) gives the same bits on every path: a path changes how fast a result comes,
// never what it is. QUORVANE_SIMD=plain|avx2|avx512 forces one path for the whole process (the
// tests run once per path the processor has); unset, the widest path the processor has is used.
// A forced path the processor lacks, or a value that names no path, is reported once on
// standard error and the widest path the processor has is used instead (the results are the
// same either way).
#pragma once

#include <optional>
#include <string_view>

namespace simd {

enum class Path { plain, avx2, avx512 };

inline constexpr std::string_view kVariable = "QUORVANE_SIMD";

std::string_view name(Path p);
std::optional<Path> parse(std::string_view text);

// Whether this processor can run the path: plain everywhere; avx2 with AVX2 and FMA; avx512 with
// AVX-512F as well.
bool supported(Path p);

// The widest path the processor supports.
Path widest();

// The path of this process: QUORVANE_SIMD when it names a supported path, else widest().
// Read once; cheap to call on every product.
Path active();

// Tests that compare the paths within one process: makes `p` the active path until the returned
// previous path is put back with another call. Refused (returns nullopt) when unsupported.
std::optional<Path> useForTesting(Path p);

}  // namespace simd
