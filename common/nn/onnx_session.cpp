#include "onnx_session.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
  // Computed from the weights and the steady inputs alone (Session::holdSteady): run once while
  // those inputs stay the same; `keep` when a later step that is not steady, or the graph's
  // result, reads what it gives, which is then kept in `held`.
  bool steady = false;
  bool keep = false;
  bool ran = false;
  std::vector<Tensor> held;
  // Kept, but read later only by nearly steady steps (below), which keep their own results: a
  // decoder's transposed encoder keys, read only to be scaled. Their results are not held (one
  // copy of the keys less for each layer); a nearly steady step that cannot reuse its results
  // has the run started over, holding everything until the steady inputs change.
  bool onDemand = false;
  // Reads a steady value and others that are not: the steps of a decoder that scale the
  // encoder's keys by a number the graph works out anew at every step from shapes. While the
  // steady inputs are the same tensors and the others small and equal to the last run's, the last
  // run's results hold (`lastIn` holds only those others: the steady values and the weights are
  // the same by then).
  bool nearlySteady = false;
  std::vector<Tensor> lastIn;
  std::vector<Tensor> lastOut;
};

struct Plan {
  std::vector<Step> steps;
  std::vector<int> outputs;
};

// The results a kernel is handed room for: as many as the node names, and never fewer than the
// most any kernel writes, so that a node of a damaged file that names too few is no write out of
// bounds (what it does not name is dropped).
constexpr std::size_t kMostResults = 3;
std::size_t resultSlots(const Step& s) { return std::max(s.out.size(), kMostResults); }

// Every operator of a graph and of the graphs within it is one this runtime has, checked before
// anything of the graph runs.
void checkOperators(const Graph& g) {
  for (const Node& node : g.nodes) {
    if (!node.domain.empty() && node.domain != "ai.onnx")
      throw std::runtime_error("operator " + node.domain + "." + node.opType + " is not supported");
    if (node.opType != "If" && !findKernel(node.opType))
      throw std::runtime_error("operator " + node.opType + " is not supported");
    for (const Attribute& a : node.attributes)
      if (a.g) checkOperators(*a.g);
  }
}

}  // namespace

struct Session::Impl {
  // The graph the steps point into: one copy for a session and every session shared from it.
  std::shared_ptr<Model> model;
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
  // The steady inputs and the tensors they were at the last run: while every one is the same
  // tensor, the steady steps' results still hold.
  std::vector<int> steadyInputs;
  std::vector<Tensor> steadySeen;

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

  // How often each name is read in a graph and the graphs within it.
  static void countReads(const Graph& g, std::unordered_map<std::string, int>& reads) {
    for (const Node& node : g.nodes) {
      for (const auto& name : node.inputs) ++reads[name];
      for (const Attribute& a : node.attributes)
        if (a.g) countReads(*a.g, reads);
    }
    for (const auto& name : g.outputs) ++reads[name];
  }

  // Fixed 8-bit weights on their way to floats, as a graph spells dequantisation
  // (DequantizeLinear; or a Cast to float, a Mul by one scale and an Add of one offset): their
  // floats are made only when a reader needs floats. Products read the bytes (dequantizedMatMul),
  // so do gathers of rows (dequantizedGather), and a transposed matrix is transposed in bytes;
  // a model whose weights are all read so never holds them as floats at all.
  struct Pending {
    int weights = -1, scale = -1, zero = -1, offset = -1;  // -1: not (yet) in the chain
  };
  std::unordered_map<int, Pending> pending;
  std::map<const void*, int> transposedBytes;  // by the storage of the bytes transposed

  static bool eightBit(const Tensor& t) { return t.type == DType::u8 || t.type == DType::i8; }
  bool oneFloat(int v) const {
    return fixed(v) && constants[static_cast<std::size_t>(v)].size() == 1 && constants[static_cast<std::size_t>(v)].type == DType::f32;
  }
  const Tensor& constant(int v) const { return constants[static_cast<std::size_t>(v)]; }
  const Pending* pendingAt(const Step& s, std::size_t k) const {
    if (k >= s.in.size() || s.in[k] < 0) return nullptr;
    auto it = pending.find(s.in[k]);
    return it == pending.end() ? nullptr : &it->second;
  }
  // The floats of a pending value, made once where a reader needs them.
  void materialise(int v) {
    auto it = pending.find(v);
    if (it == pending.end() || fixed(v)) return;
    const Pending& p = it->second;
    Dequantization how;
    if (p.scale >= 0) how.scale = constant(p.scale).f()[0];
    if (p.zero >= 0) {
      const Tensor& z = constant(p.zero);
      how.zero = z.type == DType::i8 ? z.data<std::int8_t>()[0] : z.data<std::uint8_t>()[0];
    }
    if (p.offset >= 0) {
      how.offset = constant(p.offset).f()[0];
      how.addsOffset = true;
    }
    constants[static_cast<std::size_t>(v)] = dequantize(constant(p.weights), how);
  }

  // A node that takes fixed 8-bit weights a step further on their way to floats (see Pending):
  // no step runs for it.
  bool extendsDequantization(const Node& node, const Step& s) {
    if (s.out.size() != 1 || s.out[0] < 0) return false;
    const std::string& op = node.opType;
    const int out = s.out[0];
    if (op == "Cast" && s.in.size() == 1 && fixed(s.in[0]) && eightBit(constant(s.in[0])) &&
        node.intAttr("to", 0) == static_cast<std::int64_t>(DType::f32)) {
      pending[out] = {s.in[0]};
      return true;
    }
    if (op == "DequantizeLinear" && s.in.size() >= 2 && fixed(s.in[0]) && eightBit(constant(s.in[0])) && oneFloat(s.in[1])) {
      const int zero = s.in.size() > 2 ? s.in[2] : -1;
      if (zero >= 0 && (!fixed(zero) || constant(zero).size() != 1 || !eightBit(constant(zero)))) return false;
      pending[out] = {s.in[0], s.in[1], zero};
      return true;
    }
    if ((op == "Mul" || op == "Add") && s.in.size() == 2)
      for (std::size_t k = 0; k < 2; ++k) {
        const Pending* p = pendingAt(s, k);
        if (!p || !oneFloat(s.in[1 - k])) continue;
        if (op == "Mul" && p->scale < 0 && p->zero < 0 && p->offset < 0) {
          pending[out] = {p->weights, s.in[1 - k]};
          return true;
        }
        if (op == "Add" && p->scale >= 0 && p->offset < 0) {
          pending[out] = {p->weights, p->scale, p->zero, s.in[1 - k]};
          return true;
        }
      }
    if (op == "Transpose" && s.in.size() == 1) {
      const Pending* p = pendingAt(s, 0);
      const auto perm = node.intsAttr("perm");
      if (!p || p->scale < 0 || constant(p->weights).rank() != 2 || !(perm.empty() || perm == std::vector<std::int64_t>{1, 0}))
        return false;
      const Tensor& w = constant(p->weights);
      auto [at, made] = transposedBytes.try_emplace(w.storage.get(), -1);
      if (made) {
        const std::int64_t rows = w.shape[0], cols = w.shape[1];
        Tensor t = Tensor::make(w.type, {cols, rows});
        const auto* from = w.data<std::uint8_t>();
        auto* to = t.data<std::uint8_t>();
        // In blocks, so that both sides stay in the cache.
        constexpr std::int64_t kBlock = 64;
        for (std::int64_t r0 = 0; r0 < rows; r0 += kBlock)
          for (std::int64_t c0 = 0; c0 < cols; c0 += kBlock)
            for (std::int64_t r = r0; r < std::min(rows, r0 + kBlock); ++r)
              for (std::int64_t c = c0; c < std::min(cols, c0 + kBlock); ++c) to[c * rows + r] = from[r * cols + c];
        at->second = fresh(node.outputs[0] + " (bytes)");
        constants[static_cast<std::size_t>(at->second)] = std::move(t);
      }
      Pending q = *p;
      q.weights = at->second;
      pending[out] = q;
      return true;
    }
    return false;
  }

  // MatMul, Softmax over the last axis, MatMul, each read only by the next: one attention step
  // at the last (attention), which reads the first's two inputs and the last's second.
  static void findAttention(const Graph& g, const std::unordered_map<std::string, int>& reads,
                            std::set<const Node*>& folded, std::map<const Node*, std::vector<std::string>>& fused) {
    std::unordered_map<std::string, const Node*> maker;
    for (const Node& node : g.nodes)
      for (const auto& name : node.outputs) maker[name] = &node;
    auto readOnce = [&](const std::string& name) {
      auto it = reads.find(name);
      return it != reads.end() && it->second == 1;
    };
    for (const Node& last : g.nodes) {
      if (last.opType != "MatMul" || !last.domain.empty() || last.inputs.size() != 2) continue;
      auto sm = maker.find(last.inputs[0]);
      if (sm == maker.end() || sm->second->opType != "Softmax" || sm->second->intAttr("axis", -1) != -1 ||
          sm->second->outputs.size() != 1 || !readOnce(last.inputs[0]))
        continue;
      const Node* softmax = sm->second;
      auto mm = maker.find(softmax->inputs.at(0));
      if (mm == maker.end() || mm->second->opType != "MatMul" || !mm->second->domain.empty() ||
          mm->second->inputs.size() != 2 || !readOnce(softmax->inputs[0]))
        continue;
      folded.insert(mm->second);
      folded.insert(softmax);
      fused[&last] = {mm->second->inputs[0], mm->second->inputs[1], last.inputs[1]};
    }
  }

  int compile(const Graph& g) {
    std::unordered_map<std::string, int> reads;
    countReads(g, reads);
    std::set<const Node*> intoAttention;
    std::map<const Node*, std::vector<std::string>> attentionAt;
    findAttention(g, reads, intoAttention, attentionAt);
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
      if (intoAttention.contains(&node)) continue;
      Step s;
      s.node = &node;
      const auto fusedInputs = attentionAt.find(&node);
      for (const auto& name : fusedInputs != attentionAt.end() ? fusedInputs->second : node.inputs)
        s.in.push_back(name.empty() ? -1 : id(name));
      for (const auto& name : node.outputs) s.out.push_back(name.empty() ? -1 : id(name));
      if (node.opType == "If") {
        const Attribute* thenA = node.attribute("then_branch");
        const Attribute* elseA = node.attribute("else_branch");
        if (!thenA || !thenA->g || !elseA || !elseA->g) throw std::runtime_error("If " + node.name + " lacks a branch");
        if (s.in.empty() || s.in[0] < 0) throw std::runtime_error("If " + node.name + " lacks its condition");
        s.thenGraph = compile(*thenA->g);
        s.elseGraph = compile(*elseA->g);
        steps.push_back(std::move(s));
        continue;
      }
      s.kernel = findKernel(node.opType);
      if (!s.kernel) throw std::runtime_error("operator " + node.opType + " is not supported");
      if (fusedInputs == attentionAt.end() && extendsDequantization(node, s)) continue;
      const Pending* weights = pendingAt(s, node.opType == "MatMul" ? 1 : 0);
      if (fusedInputs != attentionAt.end()) {
        s.kernel = &attention;
      } else if (weights && weights->scale >= 0 && constant(weights->weights).rank() == 2 && s.in.size() == 2 &&
                 (node.opType == "MatMul" || node.opType == "Gather")) {
        const Pending p = *weights;
        if (node.opType == "MatMul") {
          s.kernel = &dequantizedMatMul;
          s.in = {s.in[0], p.weights, p.scale, p.zero, p.offset};
        } else {
          s.kernel = &dequantizedGather;
          s.in = {p.weights, s.in[1], p.scale, p.zero, p.offset};
        }
      }
      // Any other reader of pending weights reads their floats.
      for (int v : s.in) materialise(v);
      for (int v : s.in) s.state.constantInput.push_back(fixed(v));
      s.state.shared = &prepared;
      {
        std::vector<const Tensor*> known;
        for (int v : s.in) known.push_back(fixed(v) ? &constants[static_cast<std::size_t>(v)] : nullptr);
        prepareWeights(node, s.kernel, known, s.state);
      }
      // A node that reads only fixed values gives fixed values: computed once, here.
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
        std::vector<Tensor> out(resultSlots(s));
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
    for (const auto& name : g.outputs) {
      plan.outputs.push_back(id(name));
      materialise(plan.outputs.back());
    }
    scopes.pop_back();
    return index;
  }

  // What loading made and no step reads goes: the file's weights once folded into what the
  // steps read (the bytes of dequantised weights, say), and the folded values between them.
  static void dropWeights(Graph& g) {
    g.initializers.clear();
    for (Node& node : g.nodes)
      for (Attribute& a : node.attributes)
        if (a.g) dropWeights(*a.g);
  }
  void dropUnread() {
    std::vector<char> read(names.size(), 0);
    for (const Plan& p : plans) {
      for (const Step& s : p.steps)
        for (int v : s.in)
          if (v >= 0) read[static_cast<std::size_t>(v)] = 1;
      for (int v : p.outputs) read[static_cast<std::size_t>(v)] = 1;
    }
    for (std::size_t v = 0; v < names.size(); ++v)
      if (!read[v]) constants[v] = Tensor{};
    folded.clear();
    pending.clear();
    transposedBytes.clear();
    dropWeights(model->graph);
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

  // Marks the steps that read only fixed values and steady inputs (and what such steps give),
  // in every plan, and which of them must keep their results.
  void markSteady(int planIndex, std::vector<char>& steadyValue) {
    Plan& p = plans[static_cast<std::size_t>(planIndex)];
    for (Step& s : p.steps) {
      s.steady = false;
      s.keep = false;
      s.ran = false;
      s.held.clear();
      if (s.thenGraph >= 0) {
        markSteady(s.thenGraph, steadyValue);
        markSteady(s.elseGraph, steadyValue);
        continue;
      }
      s.steady = std::all_of(s.in.begin(), s.in.end(),
                             [&](int v) { return v < 0 || fixed(v) || steadyValue[static_cast<std::size_t>(v)]; });
      s.nearlySteady = !s.steady && std::any_of(s.in.begin(), s.in.end(), [&](int v) {
        return v >= 0 && !fixed(v) && steadyValue[static_cast<std::size_t>(v)];
      });
      s.lastIn.clear();
      s.lastOut.clear();
      if (s.steady)
        for (int v : s.out)
          if (v >= 0) steadyValue[static_cast<std::size_t>(v)] = 1;
    }
  }
  // readLater: read by a step that is not steady, or a graph's result; readAlways: the same but
  // for the reads of nearly steady steps.
  void markKept(int planIndex, std::vector<char>& readLater, std::vector<char>& readAlways) {
    Plan& p = plans[static_cast<std::size_t>(planIndex)];
    for (int v : p.outputs) readLater[static_cast<std::size_t>(v)] = readAlways[static_cast<std::size_t>(v)] = 1;
    for (Step& s : p.steps) {
      if (s.thenGraph >= 0) {
        markKept(s.thenGraph, readLater, readAlways);
        markKept(s.elseGraph, readLater, readAlways);
      }
      if (!s.steady)
        for (int v : s.in)
          if (v >= 0) {
            readLater[static_cast<std::size_t>(v)] = 1;
            if (!s.nearlySteady) readAlways[static_cast<std::size_t>(v)] = 1;
          }
    }
  }
  void setKept(int planIndex, const std::vector<char>& readLater, const std::vector<char>& readAlways) {
    Plan& p = plans[static_cast<std::size_t>(planIndex)];
    for (Step& s : p.steps) {
      if (s.thenGraph >= 0) {
        setKept(s.thenGraph, readLater, readAlways);
        setKept(s.elseGraph, readLater, readAlways);
      }
      if (!s.steady) continue;
      auto any = [&](const std::vector<char>& read) {
        return std::any_of(s.out.begin(), s.out.end(), [&](int v) { return v >= 0 && read[static_cast<std::size_t>(v)]; });
      };
      s.keep = any(readLater);
      s.onDemand = s.keep && !any(readAlways);
    }
  }
  void forget(int planIndex) {
    for (Step& s : plans[static_cast<std::size_t>(planIndex)].steps) {
      s.ran = false;
      s.held.clear();
      s.lastIn.clear();
      s.lastOut.clear();
      if (s.thenGraph >= 0) {
        forget(s.thenGraph);
        forget(s.elseGraph);
      }
    }
  }

  const Tensor* value(const std::vector<Tensor>& env, int v) const {
    if (v < 0) return nullptr;
    const auto i = static_cast<std::size_t>(v);
    if (constants[i].storage) return &constants[i];
    if (env[i].storage) return &env[i];
    throw std::runtime_error("value " + names[i] + " was never computed");
  }

  // A value read by a nearly steady step counts as unchanged when it is the same tensor, or a
  // small one (a scale, a shape) with the same elements.
  static constexpr std::int64_t kSmallValue = 64;
  static bool small(const Tensor& t) { return t.size() <= kSmallValue; }
  static bool sameValue(const Tensor& a, const Tensor& b) {
    if (a.type != b.type || a.shape != b.shape) return false;
    if (a.storage == b.storage && a.offset == b.offset) return true;
    return small(a) && std::memcmp(a.data<std::byte>(), b.data<std::byte>(),
                                   static_cast<std::size_t>(a.size()) * elementSize(a.type)) == 0;
  }
  // Whether input k of a step may change from one run to the next while the steady inputs stay
  // the same tensors (neither a weight nor computed from the steady inputs and weights alone).
  bool mayChange(const Step& s, std::size_t k) const {
    const int v = s.in[k];
    return v >= 0 && !fixed(v) && !isSteadyValue(v);
  }
  bool sameAsLastRun(const Step& s, const std::vector<const Tensor*>& in) const {
    if (s.lastOut.empty() || s.lastIn.size() != in.size()) return false;
    for (std::size_t k = 0; k < in.size(); ++k) {
      if (!mayChange(s, k)) continue;
      if (!in[k] != !s.lastIn[k].storage) return false;
      if (in[k] && !sameValue(*in[k], s.lastIn[k])) return false;
    }
    return true;
  }
  // Kept only when every input that may change is small: the inputs kept alive cost nothing.
  void remember(Step& s, const std::vector<const Tensor*>& in, const std::vector<Tensor>& out) const {
    s.lastIn.clear();
    s.lastOut.clear();
    for (std::size_t k = 0; k < in.size(); ++k)
      if (in[k] && !small(*in[k]) && mayChange(s, k)) return;
    for (std::size_t k = 0; k < in.size(); ++k) s.lastIn.push_back(in[k] && mayChange(s, k) ? *in[k] : Tensor{});
    s.lastOut = out;
  }
  // Set when a nearly steady step could not reuse its results and the run started over: every
  // steady step's results are then held until the steady inputs change.
  bool holdAll = false;
  struct StartOver {};
  std::vector<char> steadyValues;  // by value, from holdSteady
  bool isSteadyValue(int v) const {
    return v >= 0 && static_cast<std::size_t>(v) < steadyValues.size() && steadyValues[static_cast<std::size_t>(v)];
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
      } else if (s.steady && s.ran) {
        // Its inputs are what they were: its results hold (and only a step that keeps them has
        // a reader; one computed on demand has none left but nearly steady steps that keep theirs).
        for (std::size_t k = 0; k < s.out.size() && s.keep && !s.held.empty(); ++k)
          if (s.out[k] >= 0) env[static_cast<std::size_t>(s.out[k])] = s.held[k];
      } else {
        in.clear();
        bool missing = false;
        for (int v : s.in) {
          // A nearly steady step's steady input is not there when it was computed on demand.
          const bool absent = s.nearlySteady && isSteadyValue(v) && !fixed(v) && !env[static_cast<std::size_t>(v)].storage;
          missing = missing || absent;
          in.push_back(absent ? nullptr : value(env, v));
        }
        out.assign(resultSlots(s), Tensor{});
        if (s.nearlySteady && sameAsLastRun(s, in)) {
          out = s.lastOut;
        } else {
          if (missing) throw StartOver{};
          s.kernel(*s.node, in, out, s.state);
          if (s.nearlySteady) remember(s, in, out);
        }
        if (s.steady) {
          s.ran = true;
          if (s.keep && (!s.onDemand || holdAll)) s.held = out;
        }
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
  auto impl = std::make_unique<Impl>();
  impl->model = std::make_shared<Model>(std::move(model));
  if (auto checked = checkModel(*impl->model); !checked) return std::unexpected(checked.error());
  try {
    checkOperators(impl->model->graph);
    // The outermost scope holds the main graph's inputs.
    impl->scopes.emplace_back();
    for (const auto& name : impl->model->graph.inputs) {
      impl->inputNames.push_back(name);
      impl->inputIds.push_back(impl->fresh(name));
      impl->scopes.front()[name] = impl->inputIds.back();
    }
    impl->compile(impl->model->graph);
    impl->outputNames = impl->model->graph.outputs;
    impl->planReleases(0, impl->inputIds);
    impl->dropUnread();
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory loading the model");
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
  return Session(std::move(impl));
}

Session Session::share() const {
  const Impl& m = *impl_;
  auto impl = std::make_unique<Impl>();
  impl->model = m.model;
  impl->names = m.names;
  impl->constants = m.constants;  // the same storage: weights are never written once made
  impl->plans = m.plans;
  impl->inputNames = m.inputNames;
  impl->inputIds = m.inputIds;
  impl->outputNames = m.outputNames;
  impl->steadyInputs = m.steadyInputs;
  impl->steadySeen.assign(m.steadyInputs.size(), Tensor{});
  impl->steadyValues = m.steadyValues;
  // What the kernels prepared from the weights is shared, but each session gets its own record
  // of it, so that whatever a kernel prepares later is this session's alone and no two threads
  // ever write one record.
  std::map<const void*, std::shared_ptr<void>> copies;
  auto copyOf = [&](const std::shared_ptr<void>& record) -> std::shared_ptr<void> {
    if (!record) return nullptr;
    auto [at, made] = copies.try_emplace(record.get());
    if (made) at->second = copyPrepared(record);
    return at->second;
  };
  for (const auto& [key, record] : m.prepared) impl->prepared[key] = copyOf(record);
  for (Plan& plan : impl->plans)
    for (Step& s : plan.steps) {
      s.state.shared = &impl->prepared;
      s.state.cache = copyOf(s.state.cache);
    }
  impl->forget(0);
  return Session(std::move(impl));
}

const std::vector<std::string>& Session::inputNames() const { return impl_->inputNames; }

std::expected<void, std::string> Session::holdSteady(const std::vector<std::string>& names) {
  Impl& m = *impl_;
  std::vector<int> ids;
  for (const auto& name : names) {
    auto it = std::find(m.inputNames.begin(), m.inputNames.end(), name);
    if (it == m.inputNames.end()) return std::unexpected("the model has no input " + name);
    ids.push_back(m.inputIds[static_cast<std::size_t>(it - m.inputNames.begin())]);
  }
  m.steadyInputs = ids;
  m.steadySeen.assign(ids.size(), Tensor{});
  std::vector<char> steadyValue(m.names.size(), 0);
  for (int v : ids) steadyValue[static_cast<std::size_t>(v)] = 1;
  m.markSteady(0, steadyValue);
  m.steadyValues = steadyValue;
  std::vector<char> readLater(m.names.size(), 0), readAlways(m.names.size(), 0);
  m.markKept(0, readLater, readAlways);
  m.setKept(0, readLater, readAlways);
  return {};
}
void Session::letGo() {
  impl_->forget(0);
  impl_->holdAll = false;
  impl_->steadySeen.assign(impl_->steadyInputs.size(), Tensor{});
}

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
  }
  auto fill = [&] {
    env.assign(m.names.size(), Tensor{});
    for (std::size_t k = 0; k < m.inputNames.size(); ++k)
      env[static_cast<std::size_t>(m.inputIds[k])] = inputs.at(m.inputNames[k]);
  };
  fill();
  for (const auto& [name, t] : inputs)
    if (std::find(m.inputNames.begin(), m.inputNames.end(), name) == m.inputNames.end())
      return std::unexpected("the model has no input " + name);
  // A steady input that is another tensor than at the last run: what was computed from it is gone.
  // A run that hands back intermediate values computes them all.
  if (!alsoKeep.empty()) m.forget(0);
  for (std::size_t k = 0; k < m.steadyInputs.size(); ++k) {
    const Tensor& now = env[static_cast<std::size_t>(m.steadyInputs[k])];
    Tensor& seen = m.steadySeen[k];
    if (now.storage != seen.storage || now.offset != seen.offset || now.shape != seen.shape || now.type != seen.type) {
      m.forget(0);
      m.holdAll = false;
      for (std::size_t j = 0; j < m.steadyInputs.size(); ++j) m.steadySeen[j] = env[static_cast<std::size_t>(m.steadyInputs[j])];
      break;
    }
  }
  try {
    try {
      m.execute(0, env, alsoKeep.empty());
    } catch (const Impl::StartOver&) {
      // A steady value computed on demand is needed again: once more from the start, every
      // steady result held from now on.
      if (m.holdAll) throw std::runtime_error("a steady value could not be computed again");
      m.holdAll = true;
      m.forget(0);
      fill();
      m.execute(0, env, alsoKeep.empty());
    }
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
