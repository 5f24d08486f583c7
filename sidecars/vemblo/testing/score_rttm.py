#!/usr/bin/env python3
"""Diarization error rate of a found RTTM against a true one (no numpy).

usage: score_rttm.py TRUE.rttm FOUND.rttm

10 ms frames, no collar; overlapping speech is not expected (one speaker per frame). The found
speakers are mapped one to one onto the true ones so that the most frames agree; the error is
(missed speech + false alarm + confused speaker) / true speech frames. Prints
"der=<rate> found=<speakers> true=<speakers>".
"""
import itertools
import sys

FRAME = 0.01


def frames(path):
    labels = {}
    for line in open(path, encoding="utf-8"):
        parts = line.split()
        if not parts or parts[0] != "SPEAKER":
            continue
        start, dur, who = float(parts[3]), float(parts[4]), parts[7]
        for f in range(int(round(start / FRAME)), int(round((start + dur) / FRAME))):
            labels[f] = who
    return labels


def main():
    truth, found = frames(sys.argv[1]), frames(sys.argv[2])
    true_speakers = sorted(set(truth.values()))
    found_speakers = sorted(set(found.values()))
    overlap = {}
    for f, who in truth.items():
        if f in found:
            key = (found[f], who)
            overlap[key] = overlap.get(key, 0) + 1
    best = 0
    k = min(len(true_speakers), len(found_speakers))
    for chosen in itertools.permutations(found_speakers, k):
        for targets in itertools.permutations(true_speakers, k):
            agree = sum(overlap.get((a, b), 0) for a, b in zip(chosen, targets))
            best = max(best, agree)
    total = len(truth)
    missed = sum(1 for f in truth if f not in found)
    false_alarm = sum(1 for f in found if f not in truth)
    both = total - missed
    confused = both - best
    der = (missed + false_alarm + confused) / total if total else 0.0
    print("der=%.4f found=%d true=%d" % (der, len(found_speakers), len(true_speakers)))


if __name__ == "__main__":
    main()
