#include "onnx_session.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "gemm.h"
#include "onnx_ops.h"

namespace nn::onnx {

namespace {

// A node with its values numbered: every name of the model, in whichever graph, has one number,
// so that a subgraph reads its outer graph's values where they are.
struct Step {
  const Node* node = nullptr;
  Kernel kernel = nullptr;  // null: If
  std::vector<int> in;      // -1: left out
  std::vector<int> out;
  NodeState state;
  std::vector<int> release;  // values no later node reads
  int thenGraph = -1;
  int elseGraph = -1;
};

struct Plan {
  std::vector<Step> steps;
  std::vector<int> outputs;
};

}  // namespace

struct Session::Impl {
  Model model;
  std::vector<std::string> names;
  std::vector<Tensor> constants;  // storage set where the value is fixed
  std::vector<Plan> plans;        // 0: the main graph
  std::vector<std::string> inputNames;
  std::vector<int> inputIds;
  std::map<const void*, std::shared_ptr<void>> prepared;  // NodeState::shared
  // Values computed at load, by operator and inputs: the branches of an If that compute the same
  // thing from the same weights share one result.
  std::map<std::string, std::vector<Tensor>> folded;
  std::vector<std::string> outputNames;

  // Names are scoped as in the file: a graph's own initializers and node outputs are its own
  // values (both branches of an If name theirs alike); any other name is the enclosing graph's.
  std::vector<std::unordered_map<std::string, int>> scopes;

  int fresh(const std::string& name) {
    const int v = static_cast<int>(names.size());
    names.push_back(name);
    constants.emplace_back();
    return v;
  }
  int id(const std::string& name) {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
      if (auto found = it->find(name); found != it->end()) return found->second;
    // Not made anywhere: a graph input of the main graph, or a value no node makes.
    const int v = fresh(name);
    scopes.front().emplace(name, v);
    return v;
  }
  bool fixed(int v) const { return v >= 0 && constants[static_cast<std::size_t>(v)].storage != nullptr; }

  int compile(const Graph& g) {
    const int index = static_cast<int>(plans.size());
    plans.emplace_back();
    scopes.emplace_back();
    for (const auto& [name, t] : g.initializers) {
      const int v = fresh(name);
      scopes.back()[name] = v;
      constants[static_cast<std::size_t>(v)] = t;
    }
    for (const Node& node : g.nodes)
      for (const auto& name : node.outputs)
        if (!name.empty()) scopes.back()[name] = fresh(name);
    std::vector<Step> steps;
    for (const Node& node : g.nodes) {
      if (!node.domain.empty() && node.domain != "ai.onnx")
        throw std::runtime_error("operator " + node.domain + "." + node.opType + " is not supported");
      Step s;
      s.node = &node;
      for (const auto& name : node.inputs) s.in.push_back(name.empty() ? -1 : id(name));
      for (const auto& name : node.outputs) s.out.push_back(name.empty() ? -1 : id(name));
      if (node.opType == "If") {
        const Attribute* thenA = node.attribute("then_branch");
        const Attribute* elseA = node.attribute("else_branch");
        if (!thenA || !thenA->g || !elseA || !elseA->g) throw std::runtime_error("If " + node.name + " lacks a branch");
        s.thenGraph = compile(*thenA->g);
        s.elseGraph = compile(*elseA->g);
        steps.push_back(std::move(s));
        continue;
      }
      s.kernel = findKernel(node.opType);
      if (!s.kernel) throw std::runtime_error("operator " + node.opType + " is not supported");
      for (int v : s.in) s.state.constantInput.push_back(fixed(v));
      // A node that reads only fixed values gives fixed values: computed once, here.
      s.state.shared = &prepared;
      const bool allFixed = std::all_of(s.in.begin(), s.in.end(), [&](int v) { return v < 0 || fixed(v); });
      if (allFixed) {
        std::vector<const Tensor*> in;
        std::string key = node.opType;
        for (int v : s.in) {
          in.push_back(v < 0 ? nullptr : &constants[static_cast<std::size_t>(v)]);
          key += "|" + std::to_string(reinterpret_cast<std::uintptr_t>(v < 0 ? nullptr : in.back()->storage.get()));
        }
        for (const Attribute& a : node.attributes) {
          key += "|" + a.name + "=" + std::to_string(a.i) + "," + std::to_string(a.f) + "," + a.s;
          for (auto i : a.ints) key += "," + std::to_string(i);
          if (a.t || a.g || !a.floats.empty()) key += "," + std::to_string(reinterpret_cast<std::uintptr_t>(&a));
        }
        std::vector<Tensor> out(s.out.size());
        if (auto it = folded.find(key); it != folded.end() && it->second.size() == out.size()) out = it->second;
        else {
          s.kernel(node, in, out, s.state);
          folded[key] = out;
        }
        for (std::size_t k = 0; k < s.out.size(); ++k)
          if (s.out[k] >= 0) constants[static_cast<std::size_t>(s.out[k])] = std::move(out[k]);
        continue;
      }
      steps.push_back(std::move(s));
    }
    Plan& plan = plans[static_cast<std::size_t>(index)];
    plan.steps = std::move(steps);
    for (const auto& name : g.outputs) plan.outputs.push_back(id(name));
    scopes.pop_back();
    return index;
  }

  // Every value a plan's steps read, its subgraphs' included, less what they make themselves.
  void reads(int planIndex, std::set<int>& into) {
    const Plan& p = plans[static_cast<std::size_t>(planIndex)];
    std::set<int> made;
    std::set<int> read;
    for (const Step& s : p.steps) {
      for (int v : s.in)
        if (v >= 0) read.insert(v);
      if (s.thenGraph >= 0) {
        reads(s.thenGraph, read);
        reads(s.elseGraph, read);
      }
      for (int v : s.out) made.insert(v);
    }
    for (int v : p.outputs) read.insert(v);
    for (int v : read)
      if (!made.contains(v)) into.insert(v);
  }

  // After which step each value made in this plan (or fed to the main graph) is read no more.
  void planReleases(int planIndex, const std::vector<int>& entering) {
    Plan& p = plans[static_cast<std::size_t>(planIndex)];
    std::unordered_map<int, std::size_t> last;
    std::set<int> local(entering.begin(), entering.end());
    for (std::size_t k = 0; k < p.steps.size(); ++k) {
      Step& s = p.steps[k];
      std::set<int> used(s.in.begin(), s.in.end());
      if (s.thenGraph >= 0) {
        reads(s.thenGraph, used);
        reads(s.elseGraph, used);
        planReleases(s.thenGraph, {});
        planReleases(s.elseGraph, {});
      }
      for (int v : used)
        if (v >= 0) last[v] = k;
      for (int v : s.out)
        if (v >= 0) {
          local.insert(v);
          last.try_emplace(v, k);
        }
    }
    const std::set<int> kept(p.outputs.begin(), p.outputs.end());
    for (int v : local) {
      if (kept.contains(v) || fixed(v)) continue;
      if (auto it = last.find(v); it != last.end()) p.steps[it->second].release.push_back(v);
    }
  }

  const Tensor* value(const std::vector<Tensor>& env, int v) const {
    if (v < 0) return nullptr;
    const auto i = static_cast<std::size_t>(v);
    if (constants[i].storage) return &constants[i];
    if (env[i].storage) return &env[i];
    throw std::runtime_error("value " + names[i] + " was never computed");
  }

  void execute(int planIndex, std::vector<Tensor>& env, bool release) {
    Plan& p = plans[static_cast<std::size_t>(planIndex)];
    std::vector<const Tensor*> in;
    std::vector<Tensor> out;
    for (Step& s : p.steps) {
      if (s.thenGraph >= 0) {
        const Tensor* cond = value(env, s.in.at(0));
        if (cond->size() != 1) throw std::runtime_error("If " + s.node->name + ": condition is not one value");
        const int branch = cond->scalar() != 0 ? s.thenGraph : s.elseGraph;
        execute(branch, env, release);
        const Plan& b = plans[static_cast<std::size_t>(branch)];
        if (b.outputs.size() != s.out.size()) throw std::runtime_error("If " + s.node->name + ": branch outputs differ");
        for (std::size_t k = 0; k < s.out.size(); ++k) {
          Tensor t = *value(env, b.outputs[k]);
          if (release && !fixed(b.outputs[k])) env[static_cast<std::size_t>(b.outputs[k])] = Tensor{};
          if (s.out[k] >= 0) env[static_cast<std::size_t>(s.out[k])] = std::move(t);
        }
      } else {
        in.clear();
        for (int v : s.in) in.push_back(value(env, v));
        out.assign(s.out.size(), Tensor{});
        s.kernel(*s.node, in, out, s.state);
        for (std::size_t k = 0; k < s.out.size(); ++k)
          if (s.out[k] >= 0) env[static_cast<std::size_t>(s.out[k])] = std::move(out[k]);
      }
      if (release)
        for (int v : s.release) env[static_cast<std::size_t>(v)] = Tensor{};
    }
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, std::string> Session::load(const std::filesystem::path& path) {
  auto model = readModel(path);
  if (!model) return std::unexpected(model.error());
  auto s = fromModel(std::move(*model));
  if (!s) return std::unexpected(path.string() + ": " + s.error());
  return s;
}

std::expected<Session, std::string> Session::fromModel(Model model) {
  useComputeThreads();
  auto impl = std::make_unique<Impl>();
  impl->model = std::move(model);
  try {
    // The outermost scope holds the main graph's inputs.
    impl->scopes.emplace_back();
    for (const auto& name : impl->model.graph.inputs) {
      impl->inputNames.push_back(name);
      impl->inputIds.push_back(impl->fresh(name));
      impl->scopes.front()[name] = impl->inputIds.back();
    }
    impl->compile(impl->model.graph);
    impl->outputNames = impl->model.graph.outputs;
    impl->planReleases(0, impl->inputIds);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory loading the model");
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  return Session(std::move(impl));
}

const std::vector<std::string>& Session::inputNames() const { return impl_->inputNames; }
const std::vector<std::string>& Session::outputNames() const { return impl_->outputNames; }

std::expected<std::map<std::string, Tensor>, std::string> Session::run(const std::map<std::string, Tensor>& inputs) {
  return run(inputs, {});
}

std::expected<std::map<std::string, Tensor>, std::string> Session::run(const std::map<std::string, Tensor>& inputs,
                                                                       const std::vector<std::string>& alsoKeep) {
  Impl& m = *impl_;
  std::vector<Tensor> env(m.names.size());
  for (std::size_t k = 0; k < m.inputNames.size(); ++k) {
    auto it = inputs.find(m.inputNames[k]);
    if (it == inputs.end()) return std::unexpected("input " + m.inputNames[k] + " missing");
    if (!it->second.storage) return std::unexpected("input " + m.inputNames[k] + " has no data");
    env[static_cast<std::size_t>(m.inputIds[k])] = it->second;
  }
  for (const auto& [name, t] : inputs)
    if (std::find(m.inputNames.begin(), m.inputNames.end(), name) == m.inputNames.end())
      return std::unexpected("the model has no input " + name);
  try {
    m.execute(0, env, alsoKeep.empty());
    std::map<std::string, Tensor> out;
    const Plan& main = m.plans[0];
    for (std::size_t k = 0; k < main.outputs.size(); ++k) out[m.outputNames[k]] = *m.value(env, main.outputs[k]);
    for (const auto& name : alsoKeep) {
      // The value of that name in whichever graph computed it.
      const Tensor* found = nullptr;
      for (std::size_t v = 0; v < m.names.size() && !found; ++v)
        if (m.names[v] == name && (env[v].storage || m.constants[v].storage))
          found = env[v].storage ? &env[v] : &m.constants[v];
      if (!found) return std::unexpected("no value " + name);
      out[name] = *found;
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory running the model");
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace nn::onnx
