/*
 * Turns one command line into either a JSON text or an error text. `run` parses first, then picks
 * the subcommand by the type of the parsed arguments. The two measuring commands share a path:
 * open the source, check its stated length, set up an accumulator and one block, pump the blocks
 * through, then format what was gathered. Rendering is handed whole to `render`, and only the
 * duration it gives is formatted here.
 */
#include "tool.h"

#include <new>

#include "audio_reader.h"
#include "cli.h"
#include "levels.h"
#include "number_text.h"
#include "render.h"

namespace wavolt {
namespace {

std::expected<AudioReader, std::string> open_for_measure(const std::string& path) {
  auto reader = AudioReader::open(path, Length::Needed);
  if (!reader) return std::unexpected("cannot open " + path);
  return std::move(*reader);
}

// The one reused block; a channel count too large to hold is reported, not thrown.
std::expected<Block, std::string> make_block(int channels) {
  try {
    return Block(channels, kBlockFrames);
  } catch (const std::bad_alloc&) {
    return std::unexpected("buffer alloc");
  } catch (const std::length_error&) {
    return std::unexpected("buffer alloc");
  }
}

// Every frame of the reader through `sink`. A failed read is a failed run: a waveform or a cut
// list from part of the file would look complete when it is not.
template <class Sink>
std::expected<void, std::string> each_block(AudioReader& reader, Block& block, Sink&& sink) {
  for (;;) {
    auto n = reader.read(block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    sink(block);
    // A block that comes back short is taken as the end, so no further read is made. A source that
    // fills its last block exactly ends through the zero count above instead.
    if (*n < block.capacity()) return {};
  }
}

std::expected<std::string, std::string> peaks(const PeaksArgs& a) {
  auto reader = open_for_measure(a.input);
  if (!reader) return std::unexpected(reader.error());
  const AudioInfo info = reader->info();
  if (info.length < 1) return std::unexpected("empty audio");
  PeakTable table(info.length, a.buckets);
  auto block = make_block(info.channels);
  if (!block) return std::unexpected(block.error());
  if (auto r = each_block(*reader, *block, [&](const Block& b) { table.add(b); }); !r) return std::unexpected(r.error());
  // The duration is the stated length over the rate, not a count of frames read: 22050 stated
  // frames at 44100 per second give 0.5.
  return peaks_json(static_cast<double>(info.length) / info.sample_rate, table.peaks());
}

std::expected<std::string, std::string> silences(const SilencesArgs& a) {
  auto reader = open_for_measure(a.input);
  if (!reader) return std::unexpected(reader.error());
  const AudioInfo info = reader->info();
  // Audio without frames has no silences, which is a valid answer here, while `peaks` fails on the
  // same input.
  if (info.length < 1) return silences_json({});
  SilenceDetector detector(info.sample_rate, a.threshold);
  auto block = make_block(info.channels);
  if (!block) return std::unexpected(block.error());
  if (auto r = each_block(*reader, *block, [&](const Block& b) { detector.add(b); }); !r) return std::unexpected(r.error());
  // `finish` has to follow the last block, because a run still open there ends with the audio.
  return silences_json(filter_runs(detector.finish(), a.min_duration, a.padding));
}

std::expected<std::string, std::string> render_command(const RenderArgs& a) {
  auto d = render(a);
  if (!d) return std::unexpected(d.error());
  return "{\"duration_seconds\":" + format_double(*d) + "}";
}

}  // namespace

std::expected<std::string, std::string> run(std::span<const std::string> args) {
  auto cmd = parse_command_line(args);
  if (!cmd) return std::unexpected(cmd.error());
  silence_ffmpeg_logging();
  return std::visit(
      [](const auto& c) -> std::expected<std::string, std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PeaksArgs>)
          return peaks(c);
        else if constexpr (std::is_same_v<T, SilencesArgs>)
          return silences(c);
        else
          return render_command(c);
      },
      *cmd);
}

}  // namespace wavolt
