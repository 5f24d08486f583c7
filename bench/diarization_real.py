#!/usr/bin/env python3
"""Who spoke when, and known voices, on real people's recordings.

Conversations are built from the recordings of real people in /work/shared/real-speech (or
QUORVANE_REAL_SPEECH): six speakers (lv0870 and lv0880 are one reader, the spk2_* files another;
digits and lv0870 are cut in two at their longest pause, so every turn of a conversation is
different audio). Ten conversations of two to five speakers, each once with pauses of 0.6 s and
once with the next turn starting 0.5 s before the last one ends, go through
`mordane-pipeline diarize` exactly as a meeting does. Reported per conversation and over all:
the frame-level diarization error (missed speech plus speech given to the wrong speaker, over
the speech, with the best one-to-one map of found speakers to true ones; false alarms are shown
beside it), the number of speakers found, and the diarizer's speed (audio seconds per second of
wall time, the whole child included).

The clustering threshold is then swept: each found stretch of speech is embedded by vemblo
(`--batch`, the same encoder) and clustered here with the same centroid linkage, and the
threshold is chosen leave-one-conversation-out (the best threshold on nine conversations judged
on the tenth), so the figure is not one fitted to the conversation it is scored on.

Known voices: for each recording of an enrolled speaker (digits, lv, spk2: the three with more
than one piece of audio), a voiceprint is made from that one piece and a meeting is built from
the speaker's other pieces and the three strangers (goforward, stars, timit-sa), each once; the
meeting's speakers are named as processing names them (best print at or above the threshold).
Miss rate: meetings where the enrolled speaker is not named; false matches: strangers named.

Last, flite's voices (slt, rms, awb and kal at two rates, one voice), in ten conversations of two
to four of them, through the same diarizer with the voice encoder and with the statistics model
it replaced (MORDANE_VOICE_ENCODER pointed at no file), in the same run.

First, real conversations: every recording of /work/shared/real-conversation (or
QUORVANE_REAL_CONVERSATION; real meetings and a televised debate with their reference turns) goes
through the same diarizer, its turns are written as the meeting's segments.rttm is (one line per
turn, a speaker's neighbouring turns less than 0.5 s apart joined) and scored with that folder's
der.py, each on its own and pooled over the reference speech frames of all of them: diarization
error, confusion, missed speech, speakers found against the reference (right when the RTTM's
labels number der.py's speakers_in_ref, or the reference RTTM's own count where the two differ),
and the diarizer child's CPU time; the same again as a telephone line carries them (8 kHz) and
20 dB fainter. Then two checks: every recording of real-speech of 5 s or more,
imported whole, must be one speaker, and two flite voices with no pause between them two.

    bench/diarization_real.py build/standins/mordane/mordane-pipeline build/sidecars/vemblo/vemblo

The set is small (six speakers, 35 s of audio, conversations that share audio): read the
figures as a check that the encoder tells real voices apart, not as a population estimate.
"""
import itertools
import json
import math
import os
import random
import resource
import struct
import subprocess
import sys
import tempfile
import time
import wave


RATE = 16000
FRAME = 160  # 10 ms scoring frames


def load(path):
    with wave.open(path, "rb") as w:
        data = w.readframes(w.getnframes())
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0


def split_at_pause(x):
    """Two pieces, cut in the quietest 0.2 s between 35% and 65% of the recording."""
    win = 3200
    best, at = None, len(x) // 2
    for s in range(int(len(x) * 0.35), int(len(x) * 0.65) - win, 160):
        e = float(np.mean(x[s:s + win] ** 2))
        if best is None or e < best:
            best, at = e, s + win // 2
    return [x[:at], x[at:]]


def speakers(folder):
    f = lambda n: load(os.path.join(folder, n + ".wav"))
    return {
        "digits": split_at_pause(f("digits")),
        "lv": split_at_pause(f("lv0870")) + [f("lv0880")],
        "spk2": [f("spk2_snt1"), f("spk2_snt2"), f("spk2_snt4")],
        "goforward": [f("goforward")],
        "stars": [f("stars")],
        "timit": [f("timit-sa")],
    }


def trim(x):
    """Leading and trailing quiet (below 1/30 of the loudest 10 ms) cut, so pauses are as built."""
    frames = len(x) // FRAME
    e = np.array([np.mean(x[i * FRAME:(i + 1) * FRAME] ** 2) for i in range(frames)])
    loud = np.flatnonzero(e > e.max() / 1000.0)
    return x[loud[0] * FRAME:(loud[-1] + 1) * FRAME]


def build(turns, gap):
    """turns: [(speaker, samples)]; gap > 0 is a pause, < 0 an overlap, in seconds."""
    starts, pos = [], 0
    for i, (_, x) in enumerate(turns):
        if i > 0:
            pos = max(0, prev_end + int(gap * RATE))
        starts.append(pos)
        prev_end = pos + len(x)
    total = max(s + len(x) for s, (_, x) in zip(starts, turns)) + RATE // 2
    audio = np.zeros(total + RATE // 2, dtype=np.float32)
    truth = []
    for s, (spk, x) in zip(starts, turns):
        audio[RATE // 2 + s:RATE // 2 + s + len(x)] += x
        truth.append((spk, (RATE // 2 + s) / RATE, (RATE // 2 + s + len(x)) / RATE))
    return np.clip(audio, -1, 1), truth


def write_scratch(path, audio):
    """The meeting run's scratch file: 32-bit float mono 16 kHz WAV."""
    data = audio.astype("<f4").tobytes()
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 3, 1, RATE, RATE * 4, 4, 32)
    with open(path, "wb") as f:
        f.write(head + b"data" + struct.pack("<I", len(data)) + data)


def write_wav16(path, audio):
    with wave.open(path, "wb") as w:
        w.setnchannels(1), w.setsampwidth(2), w.setframerate(RATE)
        w.writeframes((np.clip(audio, -1, 32767 / 32768) * 32768).round().astype("<i2").tobytes())


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def diarize(pipeline, scratch, cpu=None):
    t, c = time.perf_counter(), child_cpu()
    out = subprocess.run([pipeline, "diarize", scratch], check=True, capture_output=True).stdout.decode()
    wall = time.perf_counter() - t
    if cpu is not None:
        cpu.append(child_cpu() - c)
    turns, voices, model = [], {}, None
    for line in out.splitlines():
        v = json.loads(line)
        if "error" in v:
            raise RuntimeError(v["error"])
        if "model" in v:
            model = v["model"]
        elif "voice" in v:
            voices[v["speaker"]] = np.array(v["voice"])
        else:
            turns.append((v["speaker"], v["start"], v["end"]))
    return turns, voices, model, wall


def der(truth, hyp, seconds):
    n = int(seconds * 100) + 1
    ref_labels = sorted({s for s, _, _ in truth})
    hyp_labels = sorted({s for s, _, _ in hyp})
    R = np.zeros((n, len(ref_labels)), bool)
    H = np.zeros((n, len(hyp_labels)), bool)
    for s, a, b in truth:
        R[int(a * 100):int(b * 100), ref_labels.index(s)] = True
    for s, a, b in hyp:
        H[int(a * 100):int(b * 100), hyp_labels.index(s)] = True
    nr, nh = R.sum(1), H.sum(1)
    speech = nr.sum()
    miss = np.maximum(0, nr - nh).sum()
    fa = np.maximum(0, nh - nr).sum()
    # Best one-to-one map of found speakers onto true ones: the most frames in agreement.
    overlap = R.T.astype(int) @ H.astype(int)  # ref x hyp
    best = 0
    k = min(len(ref_labels), len(hyp_labels))
    for refs in itertools.permutations(range(len(ref_labels)), k) if len(ref_labels) <= len(hyp_labels) else [None]:
        pass
    if len(hyp_labels) >= len(ref_labels):
        for hs in itertools.permutations(range(len(hyp_labels)), len(ref_labels)):
            best = max(best, sum(overlap[r, h] for r, h in enumerate(hs)))
    else:
        for rs in itertools.permutations(range(len(ref_labels)), len(hyp_labels)):
            best = max(best, sum(overlap[r, h] for h, r in enumerate(rs)))
    correct_total = np.minimum(nr, nh).sum()
    confusion = correct_total - best
    return (miss + confusion) / speech, fa / speech


def conversations(spk, seed=7, counts=(2, 2, 3, 3, 3, 4, 4, 4, 5, 5)):
    rng = random.Random(seed)
    names = sorted(spk)
    out = []
    for c in counts:
        # Speakers with more audio are drawn more often, so the conversations have several turns each.
        chosen = rng.sample(names, c)
        pool = [(s, x) for s in chosen for x in spk[s]]
        rng.shuffle(pool)
        # No speaker twice in a row where that can be helped.
        order = []
        while pool:
            pick = next((i for i, (s, _) in enumerate(pool) if not order or s != order[-1][0]), 0)
            order.append(pool.pop(pick))
        out.append(order)
    return out


def linkage_labels(E, threshold, min_size=12):
    """Centroid linkage over unit embeddings cut at `threshold`, small clusters folded into the
    nearest large one (the diarizer's own rule, minimum size min(12, round(n/10)) at least 1)."""
    n = len(E)
    if n == 1:
        return [0]
    X = [e / max(np.linalg.norm(e), 1e-9) for e in E]
    clusters = {i: ([i], X[i]) for i in range(n)}
    while len(clusters) > 1:
        keys = sorted(clusters)
        d, a, b = min((np.linalg.norm(clusters[a][1] - clusters[b][1]), a, b) for a, b in itertools.combinations(keys, 2))
        if d > threshold:
            break
        ma, ca = clusters[a]
        mb, cb = clusters.pop(b)
        clusters[a] = (ma + mb, (ca * len(ma) + cb * len(mb)) / (len(ma) + len(mb)))
    labels = [0] * n
    for lab, (members, _) in enumerate(clusters.values()):
        for m in members:
            labels[m] = lab
    eff = min(min_size, max(1, round(n * 0.1)))
    sizes = {l: labels.count(l) for l in set(labels)}
    large = [l for l, c in sizes.items() if c >= eff]
    if not large:
        return [0] * n
    cent = {l: np.mean([X[i] for i in range(n) if labels[i] == l], 0) for l in large}
    for i in range(n):
        if sizes[labels[i]] < eff:
            labels[i] = max(large, key=lambda l: np.dot(X[i], cent[l]) / max(np.linalg.norm(cent[l]), 1e-9))
    return labels


def embed_windows(vemblo, model, wav, windows):
    req = json.dumps({"audio_path": wav, "windows": [{"start_ms": int(a * 1000), "end_ms": int(b * 1000)} for a, b in windows]})
    out = subprocess.run([vemblo, "--model", model, "--batch"], input=req.encode(), check=True, capture_output=True).stdout
    doc = json.loads(out)
    return [np.array(e) for e in doc["embeddings"]]


def rttm_lines(hyp):
    """The turns as the meeting's segments.rttm holds them: a speaker's turns less than 0.5 s apart joined."""
    joined = []
    for spk, a, b in hyp:
        if joined and joined[-1][0] == spk and a - joined[-1][2] < 0.5:
            joined[-1][2] = max(joined[-1][2], b)
        else:
            joined.append([spk, a, b])
    return "".join(f"SPEAKER audio 1 {a:.3f} {b - a:.3f} <NA> <NA> SPEAKER_{spk:02d} <NA> <NA>\n" for spk, a, b in joined)


def reference_frames(turns_path):
    """The 10 ms frames der.py scores (those with reference speech), counted as der.py counts them."""
    ref = [(float(a), float(a) + float(d)) for a, d, _, _ in (l.split() for l in open(turns_path) if l.strip())]
    end, t, n = max(e for _, e in ref), 0.0, 0
    while t < end:
        n += any(s <= t < e for s, e in ref)
        t += 0.01
    return n


def telephone(path, out):
    """The recording as a telephone line carries it: 8 kHz (band-limited to 4 kHz), back at 16 kHz."""
    narrow = out + ".8k.wav"
    subprocess.run(["sox", path, "-r", "8000", narrow], check=True)
    subprocess.run(["sox", narrow, "-r", "16000", out], check=True)
    return out


def real_conversations(pipeline, folder, d, variant="as recorded"):
    """Each recording scored with der.py on its own, and pooled."""
    names = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".wav") and os.path.exists(os.path.join(folder, f[:-4] + ".turns")))
    print(f"== real conversations ({folder}), {variant}")
    print("  recording        seconds   DER    conf   missed  speakers ref/found  cpu s  x real time (one core)")
    pooled = [0.0, 0.0, 0.0, 0]
    right, worst, audio_s, cpu_s = 0, 0.0, 0.0, 0.0
    for name in names:
        wav = os.path.join(folder, name + ".wav")
        if variant == "telephone":
            wav = telephone(wav, os.path.join(d, f"phone-{name}.wav"))
        audio = load(wav)
        if variant == "quiet":
            audio = audio * 0.1  # 20 dB fainter
        scratch = os.path.join(d, f"real-{name}.scratch")
        write_scratch(scratch, audio)
        cpu = []
        hyp, _, _, _ = diarize(pipeline, scratch, cpu)
        rttm = os.path.join(d, f"real-{name}.rttm")
        with open(rttm, "w") as f:
            f.write(rttm_lines(hyp))
        turns = os.path.join(folder, name + ".turns")
        out = subprocess.run([sys.executable, os.path.join(folder, "der.py"), turns, rttm], check=True, capture_output=True, text=True).stdout.split()
        e, conf, miss, n_ref = float(out[0]), float(out[1]), float(out[2]), int(out[3])
        labels = len({spk for spk, _, _ in hyp})
        own = os.path.join(folder, name + ".rttm")
        n_rttm = len({l.split()[7] for l in open(own) if l.startswith("SPEAKER")}) if os.path.exists(own) else n_ref
        ok = labels in (n_ref, n_rttm)
        right += ok
        worst = max(worst, e)
        n = reference_frames(turns)
        pooled = [pooled[0] + e * n, pooled[1] + conf * n, pooled[2] + miss * n, pooled[3] + n]
        seconds = len(audio) / RATE
        audio_s += seconds
        cpu_s += cpu[0]
        ref_text = f"{n_ref}" if n_rttm == n_ref else f"{n_ref} ({n_rttm} in RTTM)"
        print(f"  {name:15s} {seconds:7.1f}  {e:5.3f}  {conf:5.3f}  {miss:5.3f}   {ref_text:>12s} / {labels}{' ' if ok else '!'}  "
              f"{cpu[0]:6.2f}  {seconds / cpu[0]:6.1f}")
    total = pooled[3]
    print(f"  pooled over {total / 100:.1f} s of reference speech: DER {pooled[0] / total:.3f} (confusion {pooled[1] / total:.3f}, "
          f"missed {pooled[2] / total:.3f}); worst {worst:.3f}; right number of speakers in {right} of {len(names)}; "
          f"{audio_s / cpu_s:.1f}x real time on one core (CPU time of the diarizer child, start and model load included)")
    print(f"  goals: pooled at most 0.20 {'met' if pooled[0] / total <= 0.20 else 'NOT met'}; none above 0.30 "
          f"{'met' if worst <= 0.30 else 'NOT met'}; right count in at least 4 of 5 {'met' if right >= 4 else 'NOT met'}; "
          f"at least 30x real time {'met' if audio_s / cpu_s >= 30 else 'NOT met'}")


def one_and_two_voices(pipeline, folder, d):
    """Every real recording of 5 s or more is one speaker; two flite voices with no pause are two."""
    print("== one voice, one speaker (every recording of real speech of 5 s or more, whole)")
    ones = 0
    clips = sorted(f[:-4] for f in os.listdir(folder) if f.endswith(".wav"))
    long_clips = []
    for name in clips:
        x = load(os.path.join(folder, name + ".wav"))
        if len(x) < 5 * RATE:
            continue
        long_clips.append(name)
        p = os.path.join(d, f"one-{name}.scratch")
        write_scratch(p, x)
        hyp, _, _, _ = diarize(pipeline, p)
        found = len({s for s, _, _ in hyp})
        ones += found == 1
        print(f"  {name:15s} {len(x) / RATE:5.1f} s  speakers found {found}")
    print(f"  one speaker in {ones} of {len(long_clips)} (goal: all)")
    print("== two flite voices with no pause between them")
    parts = []
    for voice, text in (("slt", "The shipment from the northern warehouse arrived two days late this week."),
                        ("rms", "I will call the supplier before Friday and ask for a new date.")):
        w = os.path.join(d, f"nopause-{voice}.wav")
        subprocess.run(["flite", "-voice", voice, "-t", text, "-o", w + ".raw.wav"], check=True)
        subprocess.run(["sox", w + ".raw.wav", "-r", "16000", "-c", "1", "-b", "16", w], check=True)
        parts.append(trim(load(w)))
    audio = np.concatenate([np.zeros(RATE // 2, np.float32), parts[0], parts[1], np.zeros(RATE // 2, np.float32)])
    change = (RATE // 2 + len(parts[0])) / RATE
    truth = [("slt", 0.5, change), ("rms", change, change + len(parts[1]) / RATE)]
    p = os.path.join(d, "nopause.scratch")
    write_scratch(p, audio)
    hyp, _, _, _ = diarize(pipeline, p)
    e, _ = der(truth, hyp, len(audio) / RATE)
    found = len({s for s, _, _ in hyp})
    print(f"  speakers found {found} (goal: 2), DER {e:.3f}, the voices change at {change:.2f} s")


def main():
    usage = "usage: bench/diarization_real.py MORDANE_PIPELINE VEMBLO\n\n" + __doc__
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        print(usage)
        return 0
    if len(sys.argv) != 3:
        sys.stderr.write(usage)
        return 2
    # numpy is needed only for the measuring, not for the usage.
    global np
    import numpy as np
    pipeline, vemblo = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    folder = os.environ.get("QUORVANE_REAL_SPEECH", "/work/shared/real-speech")
    encoder = os.environ.get("MORDANE_VOICE_ENCODER", os.path.join(os.path.dirname(pipeline), "mordane-models", "voice-encoder.qvenc"))
    spk = {k: [trim(x) for x in v] for k, v in speakers(folder).items()}
    convs = conversations(spk)
    thresholds = [round(0.50 + 0.02 * i, 2) for i in range(21)]
    conversations_folder = os.environ.get("QUORVANE_REAL_CONVERSATION", "/work/shared/real-conversation")
    with tempfile.TemporaryDirectory() as d:
        if os.path.isdir(conversations_folder):
            for variant in ("as recorded", "telephone", "quiet"):
                real_conversations(pipeline, conversations_folder, d, variant)
        one_and_two_voices(pipeline, folder, d)
        for label, gap in (("pauses of 0.6 s", 0.6), ("overlap of 0.5 s", -0.5)):
            print(f"== conversations with {label}")
            print("  conv  speakers  found   DER    FA   audio s  x real time")
            ders, right, audio_s, wall_s, sweep = [], 0, 0.0, 0.0, []
            for i, turns in enumerate(convs):
                audio, truth = build(turns, gap)
                scratch = os.path.join(d, f"c{i}.scratch")
                wav = os.path.join(d, f"c{i}.wav")
                write_scratch(scratch, audio)
                write_wav16(wav, audio)
                hyp, _, model, wall = diarize(pipeline, scratch)
                seconds = len(audio) / RATE
                e, fa = der(truth, hyp, seconds)
                n_true, n_found = len({s for s, _, _ in truth}), len({s for s, _, _ in hyp})
                ders.append(e)
                right += n_true == n_found
                audio_s += seconds
                wall_s += wall
                print(f"  {i:4d}  {n_true:8d}  {n_found:5d}  {e:5.3f}  {fa:5.3f}  {seconds:7.1f}  {seconds / wall:8.1f}")
                # The threshold sweep on the same stretches, clustered here.
                if os.path.exists(encoder) and hyp:
                    E = embed_windows(vemblo, encoder, wav, [(a, b) for _, a, b in hyp])
                    row = []
                    for t in thresholds:
                        labels = linkage_labels(E, t)
                        h = [(labels[j], a, b) for j, (_, a, b) in enumerate(hyp)]
                        row.append((der(truth, h, seconds)[0], len(set(labels)) == n_true))
                    sweep.append(row)
            print(f"  model {model}: DER {np.mean(ders):.3f} (mean over conversations), right number of speakers "
                  f"in {right} of {len(convs)}, {audio_s / wall_s:.1f}x real time for the whole diarizer child")
            if sweep:
                print("  threshold sweep (stretches re-clustered here): threshold, mean DER, right count")
                for j, t in enumerate(thresholds):
                    print(f"    {t:.2f}  {np.mean([r[j][0] for r in sweep]):.3f}  {sum(r[j][1] for r in sweep)}")
                loo = []
                for k in range(len(sweep)):
                    rest = [r for m, r in enumerate(sweep) if m != k]
                    # The middle of the best thresholds on the other nine: the plateau's centre,
                    # not its edge.
                    score = [(round(float(np.mean([r[j][0] for r in rest])), 9), -sum(r[j][1] for r in rest)) for j in range(len(thresholds))]
                    best = [j for j in range(len(thresholds)) if score[j] == min(score)]
                    j = best[len(best) // 2]
                    loo.append((thresholds[j], sweep[k][j][0], sweep[k][j][1]))
                print(f"  leave-one-out (the middle of the best thresholds on the other nine): chosen {sorted({t for t, _, _ in loo})}, held-out DER "
                      f"{np.mean([e for _, e, _ in loo]):.3f}, right count {sum(c for _, _, c in loo)} of {len(loo)}")

        print("== known voices")
        strangers = [x for s in ("goforward", "stars", "timit") for x in spk[s]]
        names = ["goforward", "stars", "timit"]
        genuine, impostor, meetings = [], [], []
        for s in ("digits", "lv", "spk2"):
            for k, piece in enumerate(spk[s]):
                a, _ = build([(s, piece)], 0.6)
                p = os.path.join(d, f"print-{s}{k}.scratch")
                write_scratch(p, a)
                _, voices, _, _ = diarize(pipeline, p)
                # The enrolment: the mean voice of the contact's turns, of unit length.
                print_v = sum(voices.values())
                print_v = print_v / np.linalg.norm(print_v)
                others = [(s, x) for m, x in enumerate(spk[s]) if m != k]
                turns = []
                for j, st in enumerate(strangers):
                    turns.append((names[j], st))
                    if others:
                        turns.append(others.pop(0))
                turns += others
                audio, truth = build(turns, 0.6)
                m = os.path.join(d, f"meet-{s}{k}.scratch")
                write_scratch(m, audio)
                hyp, voices, _, _ = diarize(pipeline, m)
                # Which found speaker holds most of the enrolled one's speech, and the strangers'.
                owner = {}
                for sp, a0, b0 in hyp:
                    for ts, ta, tb in truth:
                        ov = max(0.0, min(b0, tb) - max(a0, ta))
                        owner.setdefault(sp, {}).setdefault(ts, 0.0)
                        owner[sp][ts] += ov
                sims = {sp: float(np.dot(v, print_v)) for sp, v in voices.items()}
                for sp, sim in sims.items():
                    true = max(owner.get(sp, {"?": 1}), key=lambda t: owner.get(sp, {"?": 1})[t])
                    (genuine if true == s else impostor).append(sim)
                meetings.append((s, sims, owner))
        print(f"  genuine (enrolled speaker's own voice in a meeting): {', '.join(f'{g:.3f}' for g in sorted(genuine))}")
        print(f"  impostor (any other found speaker): max {max(impostor):.3f}, "
              f"top five {', '.join(f'{g:.3f}' for g in sorted(impostor)[-5:])}")
        print("  threshold  named/meetings  strangers named")
        for t in [0.70, 0.72, 0.74, 0.76, 0.78, 0.80, 0.82, 0.84, 0.86, 0.88]:
            named = wrong = 0
            for s, sims, owner in meetings:
                best = max(sims, key=sims.get)
                if sims[best] < t:
                    continue
                true = max(owner[best], key=owner[best].get)
                named += true == s
                wrong += true != s
            print(f"    {t:.2f}     {named}/{len(meetings)}            {wrong}")

        print("== flite voices: the voice encoder against the statistics model")
        sentences = ["The quarterly numbers came in this morning.", "We should talk about the budget for next year.",
                     "Please send the draft to the whole team by Friday.", "I spoke with the supplier yesterday.",
                     "Our customers keep asking for a simpler export.", "Let us move the launch by two weeks."]
        fl = {}
        for k, (voice, name) in enumerate([("slt", "slt"), ("rms", "rms"), ("awb", "awb"), ("kal16", "kal"), ("kal", "kal")]):
            for j in range(2 if name == "kal" else 3):
                w = os.path.join(d, f"flite-{voice}{j}.wav")
                subprocess.run(["flite", "-voice", voice, "-t", sentences[(k + j) % 6], "-o", w + ".raw.wav"], check=True)
                subprocess.run(["sox", w + ".raw.wav", "-r", "16000", "-c", "1", "-b", "16", w], check=True)
                fl.setdefault(name, []).append(trim(load(w)))
        fconvs = conversations(fl, seed=3, counts=(2, 2, 3, 3, 3, 4, 4, 4, 4, 4))
        for label, env in (("voice encoder", None), ("statistics model", "/nonexistent")):
            saved = os.environ.get("MORDANE_VOICE_ENCODER")
            if env:
                os.environ["MORDANE_VOICE_ENCODER"] = env
            ders, right = [], 0
            for i, turns in enumerate(fconvs):
                audio, truth = build(turns, 0.6)
                p = os.path.join(d, f"f{i}.scratch")
                write_scratch(p, audio)
                hyp, _, model, _ = diarize(pipeline, p)
                ders.append(der(truth, hyp, len(audio) / RATE)[0])
                right += len({s for s, _, _ in truth}) == len({s for s, _, _ in hyp})
            if env:
                os.environ.pop("MORDANE_VOICE_ENCODER")
                if saved:
                    os.environ["MORDANE_VOICE_ENCODER"] = saved
            print(f"  {label} ({model}): DER {np.mean(ders):.3f}, right number of speakers in {right} of {len(fconvs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
