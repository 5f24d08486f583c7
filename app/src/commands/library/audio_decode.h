// A meeting recording decoded in-process, under the names the speaker commands use; the decoder
// itself is common/media's.
#pragma once

#include "media/decode.h"

namespace commands::audio_decode {

using ::media::decode::Decoder;
using ::media::decode::OpenError;
using ::media::decode::Stage;

}  // namespace commands::audio_decode
