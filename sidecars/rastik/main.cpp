#include "cli.h"
#include "server.h"

int main(int argc, char** argv) {
  const rastik::CliArgs args = rastik::parseArgs(argc, argv);
  if (args.serverMode) rastik::runServer(args);
  rastik::runOnce(args);
}
