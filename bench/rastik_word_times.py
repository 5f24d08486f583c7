#!/usr/bin/env python3
"""How far rastik's word times lie from where flite spoke each word.

flite's -psdur gives the end of every phone it speaks; each word's phones (flite -ps on the word
alone) assign the phones to words, so every word has its spoken start and end. The sentences are
spoken by the three flite voices, with a pause inside, and rastik's words are matched to the
reference words in order (same word after case and punctuation are removed). Prints the median and
the 95th percentile of the start and end errors over all matched words.

  bench/rastik_word_times.py RASTIK_BINARY [WORKDIR]
"""
import difflib, json, os, re, statistics, subprocess, sys, tempfile

SENTENCES = [
    "We will meet again next week to review the budget.",
    "Please send the updated numbers to everyone before Friday.",
    "The design team finished the new product page yesterday.",
    "Thank you, please book the large room for the review on Tuesday.",
    "The quick brown fox jumps over the lazy dog near the river bank.",
]

def norm(w):
    return re.sub(r"[^a-z0-9']", "", w.lower())

def phones(voice, text):
    out = subprocess.run(["flite", "-voice", voice, "-ps", "-t", text, "-o", "none"], capture_output=True, text=True).stdout
    return [p for p in out.split() if p != "pau"]

def spoken_words(voice, text, wav):
    out = subprocess.run(["flite", "-voice", voice, "-psdur", "-t", text, "-o", wav], capture_output=True, text=True).stdout
    segs = [(p.rsplit(":", 1)[0], float(p.rsplit(":", 1)[1])) for p in out.split()]
    words = [w for w in text.split()]
    times, k, prev = [], 0, 0.0
    flat = []
    for name, end in segs:
        flat.append((name, prev, end))
        prev = end
    flat = [f for f in flat if f[0] != "pau"]
    for w in words:
        n = len(phones(voice, w.strip(".,")))
        part = flat[k:k + n]
        k += n
        if not part:
            break
        times.append((norm(w), part[0][1], part[-1][2]))
    return times

USAGE = """usage: bench/rastik_word_times.py RASTIK_BINARY [WORKDIR]

How far rastik's word times lie from where flite spoke each word: 15 sentences by the three flite
voices, rastik's words matched to the reference in order; prints the median and the 95th
percentile of the start and end errors. WORKDIR keeps the audio (default: a new temporary folder).

Run it: bench/rastik_word_times.py build/sidecars/rastik/rastik
"""

def main():
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        print(USAGE, end="")
        return
    if not 2 <= len(sys.argv) <= 3:
        sys.stderr.write(USAGE)
        sys.exit(2)
    rastik = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp(prefix="rastik-word-times-")
    start_err, end_err = [], []
    for voice in ["slt", "rms", "awb"]:
        for i, sentence in enumerate(SENTENCES):
            raw = os.path.join(work, f"{voice}{i}.raw.wav")
            wav = os.path.join(work, f"{voice}{i}.wav")
            ref = spoken_words(voice, sentence, raw)
            # 1 s of silence before: the words' times shift by it.
            subprocess.run(["sox", "-R", raw, "-r", "16000", wav, "pad", "1", "0.5"], check=True)
            ref = [(w, s + 1.0, e + 1.0) for w, s, e in ref]
            out = os.path.join(work, f"{voice}{i}.json")
            subprocess.run([rastik, "--audio", wav, "--output-json", out], capture_output=True, check=True)
            got = [(norm(w["text"]), w["start_ms"] / 1000, w["end_ms"] / 1000)
                   for s in json.load(open(out))["segments"] for w in s["words"]]
            m = difflib.SequenceMatcher(a=[r[0] for r in ref], b=[g[0] for g in got], autojunk=False)
            for a, b, size in m.get_matching_blocks():
                for j in range(size):
                    r, g = ref[a + j], got[b + j]
                    start_err.append(abs(g[1] - r[1]))
                    end_err.append(abs(g[2] - r[2]))
    def p95(v):
        v = sorted(v)
        return v[min(len(v) - 1, int(round(0.95 * (len(v) - 1))))]
    both = start_err + end_err
    print(f"{len(start_err)} words matched; boundary error in ms: start median {statistics.median(start_err)*1000:.0f}, "
          f"p95 {p95(start_err)*1000:.0f}; end median {statistics.median(end_err)*1000:.0f}, p95 {p95(end_err)*1000:.0f}; "
          f"all boundaries median {statistics.median(both)*1000:.0f}, p95 {p95(both)*1000:.0f}")

if __name__ == "__main__":
    main()
