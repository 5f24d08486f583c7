// A file's pieces of speech heard on several threads of one process, so that every thread reads
// the one copy of the model's weights: each piece is heard (turned into words) on whichever
// thread is free, and its words are placed on the file's clock (aligned, appended to the text)
// on the calling thread, strictly in the pieces' order. The placing step may thus carry state from
// one piece to the next (the aligner's noise level does), and the transcript is the same, byte for
// byte, whatever the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recognizer.h"
#include "segments.h"

namespace rastik {

// How many threads hear a file: QUORVANE_RASTIK_THREADS when it is a number from 1 to
// kMostHearingThreads, otherwise one for each core this process may run on, at most
// kMostHearingThreads.
inline constexpr std::string_view kThreadsVariable = "QUORVANE_RASTIK_THREADS";
inline constexpr std::size_t kMostHearingThreads = 8;
std::size_t hearingThreads();

// What was heard in one piece before it is placed: the stretches it was heard in (the piece
// itself, or the shorter pieces it was heard again in), each with its words.
using HeardPieces = std::vector<HeardPiece>;

// Hears one piece (`count` samples) on worker `worker` (0 to threads - 1): each worker is one
// thread at a time, so it may use state of its own.
using WorkerListener =
    std::function<std::expected<HeardPieces, std::string>(std::size_t worker, const std::int16_t* samples, std::size_t count)>;
// Places the words of the piece [begin, end) of the file (its samples in `samples`), in order.
using WordPlacer = std::function<std::expected<void, std::string>(HeardPieces words, const std::int16_t* samples,
                                                                  std::size_t begin, std::size_t end, std::string& text,
                                                                  std::vector<TokenTiming>& tokens)>;

// transcribeByPieces with `threads` listeners: one thread hears and places each piece in turn,
// more hear pieces ahead while the calling thread places them. The first piece (in the file's
// order) whose hearing or placing fails is the error, as when one thread hears them all.
std::expected<Transcription, std::string> transcribeOnThreads(const std::filesystem::path& audio, const GatePlan& gate,
                                                              const SplitPlan& split, std::size_t threads,
                                                              const WorkerListener& listen, const WordPlacer& place);

}  // namespace rastik
