#!/usr/bin/env python3
"""How well vemblo's speaker embeddings tell enrolled voices apart, for the voiceprint threshold.

Each voice speaks eight sentences with flite (`sox` makes the pitched voices). Three voices are
enrolled (slt, rms, awb) from two sentences each, the way a confirmed contact's voiceprint is the
mean of its turns' voices; every other sentence of every voice, enrolled or not (kal16, kal and
slt pitched down, which are none of them), is then diarized by `mordane-pipeline diarize` like a
new meeting and compared with each voiceprint (cosine similarity). A genuine pair is a sentence
of an enrolled voice against its own print; every other pair is an impostor. For each threshold
the script prints the miss rate (genuine pairs below it) and the false-match rate (impostor
pairs at or above it), and the same for the real recordings in /work/shared/real-speech
(spk2_* are one speaker; the rest are other people).

usage: bench/voiceprint_threshold.py MORDANE_PIPELINE
  e.g. bench/voiceprint_threshold.py build/standins/mordane/mordane-pipeline
"""
import json, math, os, struct, subprocess, sys, tempfile

SENTENCES = [
    "The quarterly numbers came in this morning and they look better than we expected.",
    "We should talk about the budget for next year before the board meets again.",
    "Please send the draft to the whole team by Friday so everyone can read it.",
    "I spoke with the supplier yesterday and they can deliver the parts next week.",
    "Our customers keep asking for a simpler way to export their reports.",
    "Let us move the launch by two weeks and use the time to fix the last problems.",
    "The new office has more room, but the commute is longer for most of us.",
    "I will call the bank tomorrow and ask about the terms of the loan.",
]
ENROLLED = ["slt", "rms", "awb"]
OTHERS = ["kal16", "kal", "slt-low"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def scratch_of(wav, out):
    raw = out + ".f32"
    run(["sox", wav, "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32", "-t", "raw", raw])
    data = open(raw, "rb").read()
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 3, 1, 16000, 64000, 4, 32)
    open(out, "wb").write(head + b"data" + struct.pack("<I", len(data)) + data)


def voice_of(pipeline, scratch):
    """The voice of the clip's main speaker (most speech), as a new meeting's cluster has it."""
    out = run([pipeline, "diarize", scratch]).stdout.decode()
    spoken, voices = {}, {}
    for line in out.splitlines():
        v = json.loads(line)
        if "voice" in v:
            voices[v["speaker"]] = v["voice"]
        elif "start" in v:
            spoken[v["speaker"]] = spoken.get(v["speaker"], 0) + v["end"] - v["start"]
    if not voices:
        return None
    return voices[max(voices, key=lambda k: spoken.get(k, 0))]


def unit(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v]


def cos(a, b):
    return sum(x * y for x, y in zip(a, b)) / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


def rates(genuine, impostor, thresholds):
    print(f"  genuine {len(genuine)} pairs: min {min(genuine):.3f} median {sorted(genuine)[len(genuine)//2]:.3f}")
    print(f"  impostor {len(impostor)} pairs: max {max(impostor):.3f} median {sorted(impostor)[len(impostor)//2]:.3f}")
    print("  threshold  miss   false-match")
    for t in thresholds:
        miss = sum(g < t for g in genuine) / len(genuine)
        fm = sum(i >= t for i in impostor) / len(impostor)
        print(f"  {t:9.2f}  {miss:5.3f}  {fm:5.3f}")


def main():
    args = sys.argv[1:]
    if any(a in ("-h", "--help") for a in args):
        print(__doc__.strip())
        return
    if len(args) != 1 or args[0].startswith("-"):
        print("voiceprint_threshold.py: usage: bench/voiceprint_threshold.py MORDANE_PIPELINE; try --help", file=sys.stderr)
        sys.exit(2)
    pipeline = os.path.abspath(args[0])
    thresholds = [0.3, 0.4, 0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9]
    with tempfile.TemporaryDirectory() as d:
        voices = {}
        for name in ENROLLED + OTHERS:
            flite_voice = "slt" if name == "slt-low" else name
            for i, text in enumerate(SENTENCES):
                wav = os.path.join(d, f"{name}{i}.wav")
                run(["flite", "-voice", flite_voice, "-t", text, "-o", wav])
                if name == "slt-low":
                    run(["sox", wav, wav + ".p.wav", "pitch", "-400"])
                    wav += ".p.wav"
                scratch_of(wav, os.path.join(d, f"{name}{i}.scratch"))
                voices[(name, i)] = voice_of(pipeline, os.path.join(d, f"{name}{i}.scratch"))
        prints = {}
        for name in ENROLLED:
            parts = [voices[(name, i)] for i in (0, 1)]
            prints[name] = unit([sum(x) for x in zip(*parts)])
        genuine, impostor, by_pair = [], [], {}
        for (name, i), v in voices.items():
            if v is None or (name in ENROLLED and i in (0, 1)):
                continue
            for p, pv in prints.items():
                s = cos(v, pv)
                (genuine if p == name else impostor).append(s)
                by_pair.setdefault((name, p), []).append(s)
        print("voice vs print: min / max similarity")
        for (name, p), ss in sorted(by_pair.items()):
            print(f"  {name:8s} vs {p:4s}: {min(ss):.3f} / {max(ss):.3f}")
        print("flite voices (enrolled slt, rms, awb from 2 sentences; 6 test sentences of each of 6 voices):")
        rates(genuine, impostor, thresholds)
        # What the meeting run decides: the most similar print, when at or above the threshold.
        print("  decisions (best print at or above the threshold): threshold, miss of enrolled voices, "
              "wrong name for any voice")
        tests = [(name, v) for (name, i), v in voices.items() if v is not None and not (name in ENROLLED and i in (0, 1))]
        for t in thresholds:
            miss = wrong = enrolled = 0
            for name, v in tests:
                best = max(prints, key=lambda p: cos(v, prints[p]))
                named = best if cos(v, prints[best]) >= t else None
                enrolled += name in ENROLLED
                miss += name in ENROLLED and named is None
                wrong += named is not None and named != name
            print(f"  {t:9.2f}  miss {miss}/{enrolled} = {miss/enrolled:.3f}  wrong {wrong}/{len(tests)} = {wrong/len(tests):.3f}")

        real = "/work/shared/real-speech"
        if os.path.isdir(real):
            rv = {}
            for f in sorted(os.listdir(real)):
                if f.endswith(".wav"):
                    scratch_of(os.path.join(real, f), os.path.join(d, f + ".scratch"))
                    rv[f[:-4]] = voice_of(pipeline, os.path.join(d, f + ".scratch"))
            print_spk2 = unit([sum(x) for x in zip(rv["spk2_snt1"])])
            g = [cos(rv[k], print_spk2) for k in ("spk2_snt2", "spk2_snt4") if rv.get(k)]
            imp = [cos(v, print_spk2) for k, v in rv.items() if v and not k.startswith("spk2")]
            print("real speech (spk2_snt1 enrolled; spk2_snt2, spk2_snt4 genuine; the other speakers impostors):")
            rates(g, imp, thresholds)


if __name__ == "__main__":
    main()
