// Opus recordings to MP3 and the format staging of a recorder ".hda" file, under the names the
// command bodies use; the transcoders are common/media's, the staging the recorder area's.
#pragma once

#include "k7/recorder_audio.h"
#include "media/opus.h"

namespace commands::opu {

using ::media::opus::OGG_STREAM_SERIAL;
using ::media::opus::PACKETS_PER_PAGE;
using ::media::opus::RAW_PACKET_BYTES;
using ::media::opus::is_raw_opu;
using ::media::opus::ogg_opus_to_mp3;
using ::media::opus::ogg_page;
using ::media::opus::opu_to_mp3;
using ::media::opus::raw_opus_to_ogg;
using ::k7::recorder_audio::stage_recorder_audio;

}  // namespace commands::opu
