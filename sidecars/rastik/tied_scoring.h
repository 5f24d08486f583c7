// A faster evaluation of the acoustic model for PocketSphinx decoders whose model ties its
// Gaussians per base phone (the shipped US-English model is one). The library scores each
// codebook's Gaussians one at a time; this scores eight at once and lays the mixture weights out
// per senone, with the same arithmetic in the same order, so every senone score, and with them
// every hypothesis, word time and posterior, is the library's own bit for bit.
#pragma once

#include <pocketsphinx.h>

namespace rastik {

// Takes over the decoder's acoustic scoring when it is the library's own scorer for such a model
// (checked by the scorer's address, so another library build or model kind is left alone) and
// returns whether it did. The decoder frees the new scorer with itself.
bool useFastTiedScoring(ps_decoder_t* decoder);

}  // namespace rastik
