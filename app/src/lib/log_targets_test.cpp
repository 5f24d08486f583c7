// Every log target of the app, its libraries and q9lib begins with "quorvane::": the default
// filter "quorvane=info,warn" shows info lines only of targets under that prefix, so a target
// outside it would hide its module's info lines. The targets are read from the sources, where
// they are named (a target constant, or the first argument of a logging call).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fsys = std::filesystem;

TEST(LogTargets, EveryTargetInUseIsUnderTheAppsPrefix) {
  const fsys::path tree(QUORVANE_SOURCE_TREE);
  const std::regex named(R"re(string_view\s+k\w*Target\w*\s*=\s*"([^"]*)")re");
  const std::regex literal(R"re(logging::(?:trace|debug|info|warn|error)\(\s*"([^"]*)")re");
  const std::regex levelled(R"re(logging::log\(\s*logging::Level::\w+,\s*"([^"]*)")re");
  std::map<std::string, std::string> targets;  // target -> a file naming it
  for (const char* top : {"app/src", "common", "q9lib"})
    for (const auto& e : fsys::recursive_directory_iterator(tree / top)) {
      const std::string name = e.path().filename().string();
      if (!e.is_regular_file() || name.ends_with("_test.cpp") || name.starts_with("test_")) continue;
      if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
      std::ifstream in(e.path());
      std::stringstream text;
      text << in.rdbuf();
      const std::string source = text.str();
      for (const auto* re : {&named, &literal, &levelled})
        for (std::sregex_iterator m(source.begin(), source.end(), *re), end; m != end; ++m)
          targets.emplace((*m)[1].str(), fsys::relative(e.path(), tree).string());
    }
  // The scan found the app's targets, not nothing.
  EXPECT_GT(targets.size(), 50u);
  EXPECT_TRUE(targets.contains("quorvane::k7::daemon"));
  for (const auto& [target, file] : targets) EXPECT_TRUE(target.starts_with("quorvane::")) << target << " in " << file;
}

}  // namespace
