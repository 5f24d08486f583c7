#include "SpeakerTurns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace AudioPipeline {
namespace {

double norm(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Cosine distance of two sums of rows (no unit length needed); 1 when either is empty.
double distance(const std::vector<double>& a, const std::vector<double>& b) {
  const double na = norm(a), nb = norm(b);
  if (!(na > 0) || !(nb > 0)) return 1.0;
  double s = 0;
  for (std::size_t k = 0; k < a.size(); ++k) s += a[k] * b[k];
  return 1.0 - s / (na * nb);
}

// The sum of rows first..last-1 of the windows' embeddings.
std::vector<double> sumRows(const TurnWindows& w, std::size_t first, std::size_t last) {
  std::vector<double> s(w.dim, 0.0);
  for (std::size_t i = first; i < last; ++i) {
    const float* r = w.embeddings.data() + i * w.dim;
    for (std::size_t k = 0; k < w.dim; ++k) s[k] += r[k];
  }
  return s;
}

// Labels renumbered 0, 1, ... in order of first appearance.
std::vector<int> byFirstAppearance(const std::vector<int>& labels) {
  std::vector<int> map;
  std::vector<int> out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const int l = labels[i];
    if (l >= static_cast<int>(map.size())) map.resize(static_cast<std::size_t>(l) + 1, -1);
    if (map[static_cast<std::size_t>(l)] < 0) map[static_cast<std::size_t>(l)] = *std::max_element(map.begin(), map.end()) + 1;
    out[i] = map[static_cast<std::size_t>(l)];
  }
  return out;
}

// Each speaker's voice, the unit mean of its windows, as one row per speaker (zeros when none).
std::vector<float> voicesOf(const TurnWindows& w, const std::vector<int>& labels, int speakers) {
  std::vector<std::vector<double>> sums(static_cast<std::size_t>(speakers), std::vector<double>(w.dim, 0.0));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const float* r = w.embeddings.data() + i * w.dim;
    auto& s = sums[static_cast<std::size_t>(labels[i])];
    for (std::size_t k = 0; k < w.dim; ++k) s[k] += r[k];
  }
  std::vector<float> out(static_cast<std::size_t>(speakers) * w.dim, 0.0f);
  for (int c = 0; c < speakers; ++c) {
    const auto& s = sums[static_cast<std::size_t>(c)];
    const double n = norm(s);
    if (!(n > 0)) continue;
    for (std::size_t k = 0; k < w.dim; ++k) out[static_cast<std::size_t>(c) * w.dim + k] = static_cast<float>(s[k] / n);
  }
  return out;
}

// Speakers with less speech than the minimum folded into their nearest neighbour, smallest first,
// unless they are clearly another voice; the labels renumbered densely.
std::vector<int> foldSmallSpeakers(const TurnWindows& w, std::vector<int> labels, const SpeakerTurnsOptions& o, double spread,
                                   double overlap) {
  for (;;) {
    const int speakers = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    if (speakers < 2) return labels;
    std::vector<Piece> voice(static_cast<std::size_t>(speakers), Piece{std::vector<double>(w.dim, 0.0), 0});
    std::vector<double> seconds(static_cast<std::size_t>(speakers), 0.0);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const float* r = w.embeddings.data() + i * w.dim;
      auto& v = voice[static_cast<std::size_t>(labels[i])];
      for (std::size_t k = 0; k < w.dim; ++k) v.sum[k] += r[k];
      ++v.count;
      seconds[static_cast<std::size_t>(labels[i])] += w.secondsOf(i);
    }
    int fold = -1, into = -1;
    for (int c = 0; c < speakers; ++c) {
      const auto& vc = voice[static_cast<std::size_t>(c)];
      if (seconds[static_cast<std::size_t>(c)] >= o.minSpeakerSeconds) continue;
      if (fold >= 0 && seconds[static_cast<std::size_t>(c)] >= seconds[static_cast<std::size_t>(fold)]) continue;
      int nearest = -1;
      double best = std::numeric_limits<double>::infinity();
      for (int d = 0; d < speakers; ++d) {
        if (d == c || voice[static_cast<std::size_t>(d)].count == 0) continue;
        const double dist = voiceDistance(vc, voice[static_cast<std::size_t>(d)], spread, overlap);
        if (dist < best) best = dist, nearest = d;
      }
      if (nearest < 0 || best > o.distinctVoice) continue;
      fold = c, into = nearest;
    }
    if (fold < 0) return labels;
    for (int& l : labels)
      if (l == fold) l = into;
    for (int& l : labels)
      if (l > fold) --l;
  }
}

}  // namespace

std::vector<std::size_t> pieceStarts(const TurnWindows& w, const SpeakerTurnsOptions& o) {
  std::vector<std::size_t> starts;
  const std::size_t n = w.size();
  const auto minGap = static_cast<std::size_t>(std::max(1.0, std::ceil(o.minTurnSeconds / w.hopSeconds - 1e-9)));
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last < n && w.stretch[last] == w.stretch[first]) ++last;
    starts.push_back(first);
    // Novelty at every point between two windows with at least two windows on either side.
    const std::size_t k = std::max<std::size_t>(2, o.contextWindows);
    std::vector<double> novelty(last - first, 0.0);
    for (std::size_t j = first + 2; j + 2 <= last; ++j) {
      const std::size_t before = std::min(k, j - first), after = std::min(k, last - j);
      novelty[j - first] = distance(sumRows(w, j - before, j), sumRows(w, j, j + after));
    }
    // Peaks: the highest novelty within minGap windows either side (ties to the earlier), and
    // no closer than minGap to the stretch's edges or to the previous cut.
    std::size_t previous = first;
    for (std::size_t j = first + minGap; j + minGap <= last; ++j) {
      const double v = novelty[j - first];
      if (!(v > o.noveltyThreshold) || j - previous < minGap) continue;
      bool peak = true;
      for (std::size_t i = j > first + minGap ? j - minGap : first; i <= std::min(last - 1, j + minGap) && peak; ++i)
        if (i != j && (novelty[i - first] > v || (novelty[i - first] == v && i < j))) peak = false;
      if (!peak) continue;
      starts.push_back(j);
      previous = j;
    }
    first = last;
  }
  return starts;
}

double Piece::meanSquare() const {
  double s = 0;
  for (double v : sum) s += v * v;
  return count > 0 ? s / (double(count) * double(count)) : 0.0;
}

double windowSpread(const TurnWindows& w, std::size_t lag) {
  // Two windows of one stretch half a window apart mostly hear one voice: one minus the cosine of
  // such a pair is the part of the spread they do not share (short turns hold such pairs where
  // they hold no pair of windows wholly apart). The median, so the pairs that straddle a change
  // of speaker do not count.
  std::vector<double> cosines;
  for (std::size_t i = 0; i + lag < w.size(); ++i) {
    if (w.stretch[i] != w.stretch[i + lag]) continue;
    const float* a = w.embeddings.data() + i * w.dim;
    const float* b = w.embeddings.data() + (i + lag) * w.dim;
    double c = 0;
    for (std::size_t k = 0; k < w.dim; ++k) c += double(a[k]) * b[k];
    cosines.push_back(c);
  }
  if (cosines.size() < kMinSpreadPairs) return kDefaultSpread;
  std::sort(cosines.begin(), cosines.end());
  const std::size_t m = cosines.size() / 2;
  const double median = cosines.size() % 2 ? cosines[m] : (cosines[m - 1] + cosines[m]) / 2;
  return std::clamp((1.0 - median) / (1.0 - kHalfWindowCorrelation), 0.05, 1.0);
}

double independentWindows(std::size_t n, double overlap) {
  // Windows k hops apart share 1 − k/overlap of their audio, and their noise as much: the mean of
  // n of them varies as much as the mean of n / (1 + 2·Σ (1 − k/overlap)(1 − k/n)) independent ones.
  double inflation = 1.0;
  for (std::size_t k = 1; k < n && double(k) < overlap; ++k)
    inflation += 2.0 * (1.0 - double(k) / overlap) * (1.0 - double(k) / double(n));
  return n == 0 ? 1.0 : std::max(1.0, double(n) / inflation);
}

double voiceDistance(const Piece& a, const Piece& b, double spread, double overlap) {
  if (a.count == 0 || b.count == 0) return 1.0;
  const double na = double(a.count), nb = double(b.count);
  double cross = 0;
  for (std::size_t k = 0; k < a.sum.size(); ++k) cross += a.sum[k] * b.sum[k];
  cross /= na * nb;
  // The mean of n windows is the voice plus noise of spread / independentWindows(n): the squared
  // length of the voice alone is what is left of the mean's after that noise (kept above a tenth).
  auto voice = [&](const Piece& p, double n) {
    const double m = p.meanSquare();
    return std::max(0.1 * m, m - spread / independentWindows(static_cast<std::size_t>(n), overlap));
  };
  const double va = voice(a, na), vb = voice(b, nb);
  if (!(va > 0) || !(vb > 0)) return 1.0;
  return 1.0 - cross / std::sqrt(va * vb);
}

std::vector<int> clusterPieces(const std::vector<Piece>& pieces, double threshold, double spread, double overlap) {
  const std::size_t n = pieces.size();
  std::vector<Piece> cluster = pieces;
  std::vector<int> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<int>(i);
  std::vector<bool> active(n, true);
  // Two pieces whose plain means are farther apart than the encoder's own limit for one voice are
  // never merged, however short: taking the noise out only brings pieces of one voice together.
  auto linkage = [&](const Piece& x, const Piece& y) {
    if (voiceDistance(x, y, 0.0, overlap) >= kPlainVoiceLimit) return std::numeric_limits<double>::infinity();
    return voiceDistance(x, y, spread, overlap);
  };
  // Each active cluster's nearest active neighbour (the lower index on equal distances).
  std::vector<std::size_t> nearest(n, n);
  std::vector<double> nearestDist(n, std::numeric_limits<double>::infinity());
  auto refresh = [&](std::size_t i) {
    nearest[i] = n;
    nearestDist[i] = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i || !active[j]) continue;
      const double d = linkage(cluster[i], cluster[j]);
      if (d < nearestDist[i]) nearestDist[i] = d, nearest[i] = j;
    }
  };
  for (std::size_t i = 0; i < n; ++i) refresh(i);
  for (std::size_t left = n; left > 1; --left) {
    std::size_t a = n;
    for (std::size_t i = 0; i < n; ++i)
      if (active[i] && nearest[i] < n && (a == n || nearestDist[i] < nearestDist[a])) a = i;
    if (a == n || !(nearestDist[a] < threshold)) break;
    std::size_t b = nearest[a];
    if (b < a) std::swap(a, b);
    for (std::size_t k = 0; k < cluster[a].sum.size(); ++k) cluster[a].sum[k] += cluster[b].sum[k];
    cluster[a].count += cluster[b].count;
    active[b] = false;
    for (int& p : parent)
      if (p == static_cast<int>(b)) p = static_cast<int>(a);
    // Only distances to the merged cluster changed: a cluster whose nearest was one of the two
    // looks again, every other one only compares its nearest with the merged cluster.
    for (std::size_t i = 0; i < n; ++i) {
      if (!active[i]) continue;
      if (i == a || nearest[i] == a || nearest[i] == b) {
        refresh(i);
        continue;
      }
      const double d = linkage(cluster[i], cluster[a]);
      if (d < nearestDist[i] || (d == nearestDist[i] && a < nearest[i])) nearestDist[i] = d, nearest[i] = a;
    }
  }
  return byFirstAppearance(parent);
}

std::vector<int> viterbiLabels(const TurnWindows& w, const std::vector<float>& voices, double sharpness, double penalty,
                               std::size_t minWindows) {
  const std::size_t n = w.size(), K = voices.size() / w.dim, D = std::max<std::size_t>(1, minWindows);
  if (n == 0 || K == 0) return std::vector<int>(n, 0);
  const std::size_t S = K * D;  // state (k, d): speaker k for d + 1 windows (the last: D or more)
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> score(S, kNone), next(S);
  std::vector<std::uint32_t> from(n * S, 0);
  auto emission = [&](std::size_t t, std::size_t k) {
    const float* e = w.embeddings.data() + t * w.dim;
    const float* v = voices.data() + k * w.dim;
    double s = 0;
    for (std::size_t i = 0; i < w.dim; ++i) s += double(e[i]) * v[i];
    return sharpness * s;
  };
  for (std::size_t k = 0; k < K; ++k) score[k * D] = emission(0, k);
  for (std::size_t t = 1; t < n; ++t) {
    std::fill(next.begin(), next.end(), kNone);
    std::uint32_t* back = from.data() + t * S;
    const bool pause = w.stretch[t] != w.stretch[t - 1];
    // The best state overall and the best finished (d = D - 1) state of each speaker.
    std::size_t best = 0;
    for (std::size_t s = 1; s < S; ++s)
      if (score[s] > score[best]) best = s;
    for (std::size_t k = 0; k < K; ++k) {
      const double e = emission(t, k);
      if (pause) {
        // After a pause anyone may speak, for as long as they like.
        next[k * D] = score[best] + e;
        back[k * D] = static_cast<std::uint32_t>(best);
        continue;
      }
      for (std::size_t d = 1; d < D; ++d) {
        next[k * D + d] = score[k * D + d - 1] + e;
        back[k * D + d] = static_cast<std::uint32_t>(k * D + d - 1);
      }
      if (D > 1 && score[k * D + D - 1] > score[k * D + D - 2]) {
        next[k * D + D - 1] = score[k * D + D - 1] + e;
        back[k * D + D - 1] = static_cast<std::uint32_t>(k * D + D - 1);
      } else if (D == 1) {
        next[k * D] = score[k * D] + e;
        back[k * D] = static_cast<std::uint32_t>(k * D);
      }
      // A new turn of k: from another speaker whose turn has lasted long enough.
      for (std::size_t j = 0; j < K; ++j) {
        if (j == k) continue;
        const double v = score[j * D + D - 1] - penalty + e;
        if (v > next[k * D]) next[k * D] = v, back[k * D] = static_cast<std::uint32_t>(j * D + D - 1);
      }
    }
    score.swap(next);
  }
  std::size_t state = 0;
  for (std::size_t s = 1; s < S; ++s)
    if (score[s] > score[state]) state = s;
  std::vector<int> labels(n);
  for (std::size_t t = n; t-- > 0;) {
    labels[t] = static_cast<int>(state / D);
    if (t > 0) state = from[t * S + state];
  }
  return labels;
}

std::vector<int> speakerOfWindows(const TurnWindows& w, const SpeakerTurnsOptions& o) {
  const std::size_t n = w.size();
  if (n == 0) return {};
  // Pieces between cuts, each with the sum of its windows.
  const auto starts = pieceStarts(w, o);
  std::vector<Piece> pieces;
  for (std::size_t p = 0; p < starts.size(); ++p) {
    const std::size_t last = p + 1 < starts.size() ? starts[p + 1] : n;
    pieces.push_back({sumRows(w, starts[p], last), last - starts[p]});
  }
  const double overlap = std::max(1.0, o.windowSeconds / w.hopSeconds);
  const double spread = windowSpread(w, static_cast<std::size_t>(std::max(1.0, std::round(overlap / 2))));
  const auto pieceLabels = clusterPieces(pieces, o.clusterThreshold, spread, overlap);
  std::vector<int> labels(n);
  for (std::size_t p = 0; p < starts.size(); ++p) {
    const std::size_t last = p + 1 < starts.size() ? starts[p + 1] : n;
    for (std::size_t i = starts[p]; i < last; ++i) labels[i] = pieceLabels[p];
  }
  labels = foldSmallSpeakers(w, std::move(labels), o, spread, overlap);
  const auto minWindows = static_cast<std::size_t>(std::max(1.0, std::ceil(o.minTurnSeconds / w.hopSeconds - 1e-9)));
  for (int pass = 0; pass < o.passes; ++pass) {
    const int speakers = *std::max_element(labels.begin(), labels.end()) + 1;
    if (speakers < 2) break;
    labels = viterbiLabels(w, voicesOf(w, labels, speakers), o.sharpness, o.switchPenalty, minWindows);
    // A speaker the pass left without windows is gone; one left with too little is folded again,
    // and speakers whose voices, now with all their windows, are nearer than the threshold are one.
    labels = foldSmallSpeakers(w, byFirstAppearance(labels), o, spread, overlap);
    const int left = *std::max_element(labels.begin(), labels.end()) + 1;
    std::vector<Piece> voices(static_cast<std::size_t>(left), Piece{std::vector<double>(w.dim, 0.0), 0});
    for (std::size_t i = 0; i < n; ++i) {
      auto& v = voices[static_cast<std::size_t>(labels[i])];
      const float* r = w.embeddings.data() + i * w.dim;
      for (std::size_t k = 0; k < w.dim; ++k) v.sum[k] += r[k];
      ++v.count;
    }
    const auto merged = clusterPieces(voices, o.clusterThreshold, spread, overlap);
    for (int& l : labels) l = merged[static_cast<std::size_t>(l)];
  }
  return byFirstAppearance(labels);
}

}  // namespace AudioPipeline
