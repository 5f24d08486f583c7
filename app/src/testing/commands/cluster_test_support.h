// Test support for the cluster commands: meeting folders with a `clusters` block, the books
// folder, and PyYAML's reading of a meta.md's front matter (so an edit is judged by a YAML
// reader other than ours).
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/commands/test_library.h"
#include "proc/proc.h"

namespace commands::testing {

inline std::string cluster_entry(const std::string& id, const std::string& name, const std::string& color) {
  return fmt::format("  - id: {}\n    name: {}\n    color: \"{}\"\n", id, name, color);
}

class Clusters : public Library {
 protected:
  fsys::path books() const { return home / "Tovrin" / "index" / "clusters"; }
  fsys::path meta(const std::string& id) const { return root / id / "meta.md"; }
  // A processed meeting; `clusters` is the block under "clusters:" (empty: "clusters: []").
  void meeting(const std::string& id, const std::string& date, const std::string& clusters,
               const std::string& status = "processed") {
    put(meta(id), fmt::format("---\nmeeting_id: {0}\ntitle: Meeting {0}\ndate: \"{1}\"\nstart_time: \"09:00\"\n"
                              "duration_seconds: 60\nduration_human: 1m\nspeakers:\n  - id: spk_0\n    display_name: Ana\n"
                              "    color: \"#123456\"\nclusters:{2}\nstatus: {3}\nsource: tovrin_k7\n---\n\n# Meeting {0}\n",
                              id, date, clusters.empty() ? " []" : "\n" + clusters.substr(0, clusters.size() - 1), status));
  }
  // The `clusters` of a meta.md as PyYAML reads its front matter: JSON [[id, name, color], ...].
  static std::string pyyaml_clusters(const fsys::path& meta_md) {
    const char* script = R"(import json, sys, yaml
text = open(sys.argv[1], encoding='utf-8').read()
front = text.split('---\n')[1]
doc = yaml.safe_load(front)
print(json.dumps([[c.get('id'), c.get('name'), c.get('color')] for c in (doc.get('clusters') or [])], ensure_ascii=False))
)";
    auto r = proc::run("python3", {"-c", script, meta_md.string()}, proc::Options{.timeout = std::chrono::seconds(30)});
    if (!r || !r->ok()) return "pyyaml failed: " + (r ? r->err : r.error().text);
    std::string out = r->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

}  // namespace commands::testing
