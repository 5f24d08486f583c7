// `mordane voiceprint-enroll`: the voiceprints of confirmed contacts (voiceprint.cpp).
#pragma once

#include <string>
#include <vector>

namespace mordane {

// `args` after "voiceprint-enroll": "--mac-id=<id>" or "--all-missing".
int voiceprint_main(const std::vector<std::string>& args);

}  // namespace mordane
