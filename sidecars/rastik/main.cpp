#include <malloc.h>

#include "cli.h"
#include "server.h"

int main(int argc, char** argv) {
  // rastik's threads allocate from one heap. With a heap each (the allocator's default for
  // threads), every hearing thread kept the most its own pieces ever needed, freed or not, so the
  // process held the peak of every thread at once; from one heap, what one thread frees the next
  // reuses. Set before any thread starts: a thread takes its heap at its first allocation.
  ::mallopt(M_ARENA_MAX, 1);
  const rastik::CliArgs args = rastik::parseArgs(argc, argv);
  if (args.serverMode) rastik::runServer(args);
  rastik::runOnce(args);
}
