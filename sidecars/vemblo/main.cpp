/*
 * Passes all arguments, program name included, to runMain and returns its exit code.
 */
#include "Cli.h"

int main(int argc, char** argv) { return vemblo::runMain(std::vector<std::string>(argv, argv + argc)); }
