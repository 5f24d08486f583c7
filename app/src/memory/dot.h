// The one dot product of the memory's vectors: the sentence scan, the summary tree's walk and its
// clustering all score with it, so a pair of vectors gives the same float wherever it is compared.
#pragma once

#include <cstddef>

namespace memory::dot {

// The sum of a[i] * b[i] for i < d, always added in one order: eight running lanes of fused
// multiply-adds over the coordinates in steps of eight, the lanes added as
// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)), then the leftover coordinates one by one,
// fused. The vector units and the plain loop give the same bits.
float product(const float* a, const float* b, std::size_t d);

// The products of q with four rows at once, out[r] = product(q, rows[r], d) bit for bit: the four
// sums run side by side, which a scan over many rows uses to keep the vector unit busy.
void products4(const float* q, const float* const rows[4], std::size_t d, float out[4]);

}  // namespace memory::dot
