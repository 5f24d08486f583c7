#include "tied_scoring.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <sphinxbase/bitvec.h>
#include <sphinxbase/cmd_ln.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/logmath.h>

namespace rastik {

namespace {

// The library keeps its acoustic scorer behind a table of functions in records its headers do not
// install. These are those records as this system's build lays them out, the leading fields only;
// useFastTiedScoring checks them against what the public interface reports before using them.
struct Mgau;
struct MgauFuncs {
  const char* name;
  int (*frameEval)(Mgau*, int16*, uint8*, int32, mfcc_t**, int32, int32);
  int (*transform)(Mgau*, ps_mllr_t*);
  void (*release)(Mgau*);
};
struct Mgau {
  MgauFuncs* vt;
  int frameIdx;  // the next frame not yet scored; the acoustic module advances it
};
struct Gauden {
  mfcc_t**** mean;  // [codebook][stream][density] -> featlen values, contiguous per codebook and stream
  mfcc_t**** var;   // the same, as 1 / (2 variance)
  mfcc_t*** det;    // [codebook][stream] -> one log normaliser per density
  logmath_t* lmath;
  int32 nMgau;
  int32 nFeat;
  int32 nDensity;
  int32* featlen;
};
struct TopN {
  int32 cw;
  int32 score;
};
struct FastEval {
  TopN*** topn;  // [codebook][stream][rank], contiguous
  bitvec_t* mgauActive;
};
struct Ptm {
  Mgau base;
  cmd_ln_t* config;
  Gauden* g;
  int32 nSen;
  uint8* sen2cb;
  uint8*** mixw;  // [stream][density][senone], negated log weights
  void* sendumpMmap;
  uint8* mixwCb;  // 16 weights when the weights are stored in 4 bits, else null
  int16 maxTopn;
  int16 dsRatio;
  FastEval* hist;  // top-N per frame for the phone-loop window
  FastEval* f;
  int nFastHist;
  logmath_t* lmath8b;
  logmath_t* lmath;
};
struct Acmod {
  cmd_ln_t* config;
  logmath_t* lmath;
  void* strings;
  void* fe;
  void* fcb;
  void* mdef;
  void* tmat;
  Mgau* mgau;
};
struct Decoder {
  cmd_ln_t* config;
  int refcount;
  Acmod* acmod;
};

constexpr int kSenscrShift = 10;
constexpr int32 kWorstScore = static_cast<int32>(0xE0000000);
constexpr int32 kMaxNegAscr = 96;

// Eight floats; kept in plain float arrays and moved in and out with unaligned loads, since the
// alignment the compiler gives this type differs between instruction sets.
using V8 = float __attribute__((vector_size(32)));

// Built twice on x86-64, for AVX2 and for any CPU, and chosen when the program loads.
#if defined(__x86_64__)
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VECTOR_CLONES
#endif
constexpr int kLanes = 8;

class Scorer;

// What the acoustic module holds instead of the library's scorer: the scorer's table first, as
// the module expects.
struct Shim {
  Mgau base;
  Scorer* scorer;
};

class Scorer {
 public:
  Scorer(Ptm* ptm, MgauFuncs* stock) : ptm_(ptm), stock_(stock) {
    vt_ = *stock;
    vt_.name = "ptm-fast";
    vt_.frameEval = &Scorer::frameEvalEntry;
    vt_.transform = &Scorer::transformEntry;
    vt_.release = &Scorer::releaseEntry;
    shim_.base.vt = &vt_;
    shim_.base.frameIdx = ptm->base.frameIdx;
    shim_.scorer = this;
    layOut();
  }

  Mgau* mgau() { return &shim_.base; }

 private:
  static Scorer& of(Mgau* mgau) { return *reinterpret_cast<Shim*>(mgau)->scorer; }

  static int frameEvalEntry(Mgau* mgau, int16* senoneScores, uint8* senoneActive, int32 nActive, mfcc_t** feat,
                            int32 frame, int32 compallsen) {
    return of(mgau).frameEval(senoneScores, senoneActive, nActive, feat, frame, compallsen);
  }
  // Adaptation rewrites the library's means and variances; the side-by-side copies follow.
  static int transformEntry(Mgau* mgau, ps_mllr_t* mllr) {
    Scorer& s = of(mgau);
    const int r = s.stock_->transform(&s.ptm_->base, mllr);
    s.layOut();
    return r;
  }
  static void releaseEntry(Mgau* mgau) {
    Scorer* s = &of(mgau);
    s->stock_->release(&s->ptm_->base);
    delete s;
  }

  // Means and variances of each codebook and stream, dimension by dimension with the Gaussians
  // side by side, so one vector step works on eight Gaussians.
  void layOut() {
    const Gauden& g = *ptm_->g;
    blocks_.assign(static_cast<std::size_t>(g.nMgau) * g.nFeat, {});
    for (int cb = 0; cb < g.nMgau; ++cb) {
      for (int f = 0; f < g.nFeat; ++f) {
        const int len = g.featlen[f];
        Block& b = blocks_[static_cast<std::size_t>(cb) * g.nFeat + f];
        b.mean.assign(static_cast<std::size_t>(g.nDensity) * len, 0.0f);
        b.var.assign(b.mean.size(), 0.0f);
        b.det.assign(static_cast<std::size_t>(g.nDensity), 0.0f);
        const mfcc_t* mean = g.mean[cb][f][0];
        const mfcc_t* var = g.var[cb][f][0];
        const mfcc_t* det = g.det[cb][f];
        for (int cw = 0; cw < g.nDensity; ++cw) {
          const int group = cw / kLanes;
          const int lane = cw % kLanes;
          b.det[cw] = det[cw];
          for (int j = 0; j < len; ++j) {
            const std::size_t at = (static_cast<std::size_t>(group) * len + j) * kLanes + lane;
            b.mean[at] = mean[cw * len + j];
            b.var[at] = var[cw * len + j];
          }
        }
      }
    }
    dist_.assign(static_cast<std::size_t>(g.nDensity), 0.0f);
    // One row of weights per stream and Gaussian, senones in order, as the library keeps them;
    // weights stored in 4 bits are unpacked once.
    const Ptm& s = *ptm_;
    weightRows_.assign(static_cast<std::size_t>(g.nFeat) * g.nDensity, nullptr);
    unpacked_.clear();
    if (s.mixwCb) unpacked_.resize(static_cast<std::size_t>(g.nFeat) * g.nDensity * s.nSen);
    for (int f = 0; f < g.nFeat; ++f) {
      for (int cw = 0; cw < g.nDensity; ++cw) {
        const std::size_t r = static_cast<std::size_t>(f) * g.nDensity + cw;
        if (!s.mixwCb) {
          weightRows_[r] = s.mixw[f][cw];
          continue;
        }
        uint8* row = &unpacked_[r * s.nSen];
        for (int sen = 0; sen < s.nSen; ++sen) {
          const int packed = s.mixw[f][cw][sen / 2];
          row[sen] = s.mixwCb[(packed & 1) ? packed >> 4 : packed & 0x0f];
        }
        weightRows_[r] = row;
      }
    }
  }

  int frameEval(int16* senoneScores, uint8* senoneActive, int32 nActive, mfcc_t** feat, int32 frame,
                int32 compallsen) {
    Ptm& s = *ptm_;
    const Gauden& g = *s.g;
    // The rotating history holds the top-N of the frames the phone loop looks ahead; a frame
    // scored before (the search trails the loop) keeps its top-N and only its senones are summed.
    const int slot = frame % s.nFastHist;
    s.f = s.hist + slot;
    if (frame >= shim_.base.frameIdx) {
      const FastEval* last = slot == 0 ? s.hist + s.nFastHist - 1 : s.hist + slot - 1;
      std::memcpy(s.f->topn[0][0], last->topn[0][0],
                  static_cast<std::size_t>(g.nMgau) * g.nFeat * s.maxTopn * sizeof(TopN));
      markActiveCodebooks(senoneActive, nActive, compallsen);
      // Last frame's best Gaussians of every codebook first: they set the bar the rest must pass.
      for (int cb = 0; cb < g.nMgau; ++cb)
        for (int f = 0; f < g.nFeat; ++f) rescoreTopN(cb, f, feat[f]);
      if (frame % s.dsRatio == 0) {
        for (int cb = 0; cb < g.nMgau; ++cb) {
          if (bitvec_is_clear(s.f->mgauActive, cb)) continue;
          for (int f = 0; f < g.nFeat; ++f) searchCodebook(cb, f, feat[f]);
        }
      }
      normalise();
    }
    scoreSenones(senoneScores, senoneActive, nActive, compallsen);
    return 0;
  }

  void markActiveCodebooks(const uint8* senoneActive, int32 nActive, int32 compallsen) {
    Ptm& s = *ptm_;
    if (compallsen) {
      bitvec_set_all(s.f->mgauActive, s.g->nMgau);
      return;
    }
    bitvec_clear_all(s.f->mgauActive, s.g->nMgau);
    for (int i = 0, sen = 0; i < nActive; ++i) {
      sen += senoneActive[i];
      bitvec_set(s.f->mgauActive, s.sen2cb[sen]);
    }
  }

  // One Gaussian's log likelihood: the normaliser less each dimension's weighted square distance,
  // subtracted one dimension after another (float sums depend on their order).
  static float logLikelihood(float det, const mfcc_t* obs, const mfcc_t* mean, const mfcc_t* var, int len) {
    float d = det;
    for (int j = 0; j < len; ++j) {
      const float diff = obs[j] - mean[j];
      const float sq = diff * diff;
      d = d - sq * var[j];
    }
    return d;
  }

  // Every Gaussian of a codebook, eight at a time; each lane adds up its dimensions in the order
  // logLikelihood does.
  VECTOR_CLONES static void distances(const float* mean, const float* var,
                                                                           const float* det, const mfcc_t* obs,
                                                                           int len, int groups, float* out) {
    for (int group = 0; group < groups; ++group) {
      V8 d;
      std::memcpy(&d, det + group * kLanes, sizeof d);
      for (int j = 0; j < len; ++j) {
        V8 m;
        V8 v;
        std::memcpy(&m, mean, sizeof m);
        std::memcpy(&v, var, sizeof v);
        const V8 diff = obs[j] - m;
        const V8 sq = diff * diff;
        d = d - sq * v;
        mean += kLanes;
        var += kLanes;
      }
      std::memcpy(out + group * kLanes, &d, sizeof d);
    }
  }

  static int32 toScore(float d) { return d < static_cast<float>(INT_MIN) ? INT_MIN : static_cast<int32>(d); }

  void rescoreTopN(int cb, int f, const mfcc_t* obs) {
    Ptm& s = *ptm_;
    const Gauden& g = *s.g;
    TopN* topn = s.f->topn[cb][f];
    const int len = g.featlen[f];
    for (int i = 0; i < s.maxTopn; ++i) {
      const int cw = topn[i].cw;
      const int32 d = toScore(logLikelihood(g.det[cb][f][cw], obs, g.mean[cb][f][0] + cw * len,
                                            g.var[cb][f][0] + cw * len, len));
      // Re-sorted as each is rescored; the ones not yet rescored keep their places below.
      TopN moved{cw, d};
      int j = i - 1;
      for (; j >= 0 && d > topn[j].score; --j) topn[j + 1] = topn[j];
      topn[j + 1] = moved;
    }
  }

  void searchCodebook(int cb, int f, const mfcc_t* obs) {
    Ptm& s = *ptm_;
    const Gauden& g = *s.g;
    const Block& b = blocks_[static_cast<std::size_t>(cb) * g.nFeat + f];
    distances(b.mean.data(), b.var.data(), b.det.data(), obs, g.featlen[f], g.nDensity / kLanes, dist_.data());
    // In Gaussian order, each against the current worst of the top N: ties and the bar rising as
    // Gaussians enter decide the same as one at a time.
    TopN* best = s.f->topn[cb][f];
    TopN* worst = best + (s.maxTopn - 1);
    const float* dist = dist_.data();
    for (int cw = 0; cw < g.nDensity; ++cw) {
      const float d = dist[cw];
      if (!(d >= static_cast<float>(worst->score))) continue;
      int i = 0;
      while (i < s.maxTopn && best[i].cw != cw) ++i;
      if (i < s.maxTopn) continue;  // already among the best, from the rescoring
      const int32 score = toScore(d);
      TopN* cur = worst - 1;
      for (; cur >= best && score >= cur->score; --cur) cur[1] = cur[0];
      ++cur;
      cur->cw = cw;
      cur->score = score;
    }
  }

  // Scores become small non-negative distances from the frame's best, per stream, capped.
  void normalise() {
    Ptm& s = *ptm_;
    const Gauden& g = *s.g;
    for (int f = 0; f < g.nFeat; ++f) {
      int32 norm = kWorstScore;
      for (int cb = 0; cb < g.nMgau; ++cb) {
        if (bitvec_is_clear(s.f->mgauActive, cb)) continue;
        norm = std::max(norm, s.f->topn[cb][f][0].score >> kSenscrShift);
      }
      for (int cb = 0; cb < g.nMgau; ++cb) {
        if (bitvec_is_clear(s.f->mgauActive, cb)) continue;
        TopN* topn = s.f->topn[cb][f];
        for (int k = 0; k < s.maxTopn; ++k)
          topn[k].score = std::min(norm - (topn[k].score >> kSenscrShift), kMaxNegAscr);
      }
    }
  }

  void scoreSenones(int16* senoneScores, const uint8* senoneActive, int32 nActive, int32 compallsen) {
    Ptm& s = *ptm_;
    const int nFeat = s.g->nFeat;
    const int nMgau = s.g->nMgau;
    const int topN = s.maxTopn;
    const int nSen = s.nSen;
    const int perCodebook = nFeat * topN;
    TopN* top = s.f->topn[0][0];  // [codebook][stream][rank], one block
    const bitvec_t* active = s.f->mgauActive;
    // A senone whose codebook was not searched for this frame (the search may ask for senones the
    // phone loop did not) gets the worst scores, as the library gives it.
    auto worstIfUnsearched = [&](int cb) {
      if (bitvec_is_clear(active, cb))
        for (int r = 0; r < perCodebook; ++r) top[cb * perCodebook + r].score = kMaxNegAscr;
    };
    if (compallsen) {
      for (int cb = 0; cb < nMgau; ++cb) worstIfUnsearched(cb);
    } else {
      for (int i = 0, sen = 0; i < nActive; ++i) {
        sen += senoneActive[i];
        worstIfUnsearched(s.sen2cb[sen]);
      }
    }
    // Each codebook's top N as the weight row of its Gaussian and the Gaussian's score.
    rows_.resize(static_cast<std::size_t>(nMgau) * perCodebook);
    scores_.resize(rows_.size());
    for (int cb = 0; cb < nMgau; ++cb)
      for (int f = 0; f < nFeat; ++f)
        for (int k = 0; k < topN; ++k) {
          const int r = (cb * nFeat + f) * topN + k;
          rows_[r] = weightRows_[static_cast<std::size_t>(f) * s.g->nDensity + top[r].cw];
          scores_[r] = top[r].score;
        }
    const uint8* table = static_cast<const uint8*>(LOGMATH_TABLE(s.lmath8b)->table);
    // Adds two negated logs by table, without a branch on which is larger.
    auto logAdd = [table](int x, int y) {
      const int lo = std::min(x, y);
      return lo - table[std::max(x, y) - lo];
    };
    std::memset(senoneScores, 0, static_cast<std::size_t>(nSen) * sizeof(*senoneScores));
    const int n = compallsen ? nSen : nActive;
    const uint8* sen2cb = s.sen2cb;
    const uint8* const* rows = rows_.data();
    const int* scores = scores_.data();
    int best = 0x7fffffff;
    for (int i = 0, sen = 0; i < n; ++i) {
      sen = compallsen ? i : sen + senoneActive[i];
      const int first = sen2cb[sen] * perCodebook;
      int ascore = 0;
      for (int f = 0; f < nFeat; ++f) {
        const int at = first + f * topN;
        int fden = rows[at][sen] + scores[at];
        for (int k = 1; k < topN; ++k) fden = logAdd(fden, rows[at + k][sen] + scores[at + k]);
        ascore += fden;
      }
      best = std::min(best, ascore);
      senoneScores[sen] = static_cast<int16>(ascore);
    }
    for (int i = 0; i < nSen; ++i) senoneScores[i] = static_cast<int16>(senoneScores[i] - best);
  }

  // One codebook and stream: [group of eight Gaussians][dimension][lane], and det per Gaussian.
  struct Block {
    std::vector<float> mean;
    std::vector<float> var;
    std::vector<float> det;
  };

  Ptm* ptm_;
  MgauFuncs* stock_;
  MgauFuncs vt_{};
  Shim shim_{};
  std::vector<Block> blocks_;
  std::vector<float> dist_;
  std::vector<const uint8*> weightRows_;  // [stream][Gaussian] -> a weight per senone
  std::vector<uint8> unpacked_;
  std::vector<const uint8*> rows_;  // this frame's [codebook][stream][rank] -> weight row
  std::vector<int> scores_;         // and the Gaussian's score
};

}  // namespace

bool useFastTiedScoring(ps_decoder_t* decoder) {
  static void* const stockEval = dlsym(RTLD_DEFAULT, "ptm_mgau_frame_eval");
  if (!decoder || !stockEval) return false;
  auto* d = reinterpret_cast<Decoder*>(decoder);
  cmd_ln_t* config = ps_get_config(decoder);
  if (d->config != config || !d->acmod) return false;
  Acmod* acmod = d->acmod;
  if (acmod->config != config || acmod->lmath != ps_get_logmath(decoder) || !acmod->mgau) return false;
  MgauFuncs* vt = acmod->mgau->vt;
  if (!vt || reinterpret_cast<void*>(vt->frameEval) != stockEval || !vt->name || std::strcmp(vt->name, "ptm") != 0)
    return false;
  auto* ptm = reinterpret_cast<Ptm*>(acmod->mgau);
  const Gauden* g = ptm->g;
  if (ptm->config != config || !g || !ptm->mixw || !ptm->sen2cb || !ptm->hist || ptm->nSen <= 0) return false;
  if (g->nMgau <= 0 || g->nFeat <= 0 || g->nDensity <= 0 || g->nDensity % kLanes != 0) return false;
  if (ptm->maxTopn < 1 || ptm->maxTopn > g->nDensity || ptm->dsRatio < 1 || ptm->nFastHist < 1) return false;
  if (cmd_ln_int32_r(config, "-topn") != ptm->maxTopn || cmd_ln_int32_r(config, "-ds") != ptm->dsRatio) return false;
  if (!ptm->lmath8b || logmath_get_width(ptm->lmath8b) != 1) return false;
  for (int f = 0; f < g->nFeat; ++f)
    if (g->featlen[f] <= 0) return false;
  auto* scorer = new Scorer(ptm, vt);
  acmod->mgau = scorer->mgau();
  return true;
}

}  // namespace rastik
