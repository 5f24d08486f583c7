#!/usr/bin/env python3
"""The voice encoder's published reference on the windows that follow the turns, for
bench/voice_encoder_speed: resemblyzer's own mel front end and PyTorch model, one thread.

usage: resemblyzer_windows.py WEIGHTS WINDOW HOP BATCH OUT WAV...

Every WAV (16 kHz mono 16-bit) is cut into windows as vemblo cuts a stretch of speech: WINDOW mel
frames from every HOP-th frame, as many as fit (one of the whole stretch when it is shorter); a
window quieter than -30 dBFS is raised to it, one of digital silence is left out (a row of zeros).
The windows run through the model BATCH at a time. Prints one line of JSON: the CPU seconds of
the front end and the model (loading not counted) and the number of windows; writes the
embeddings, one row of 256 little-endian floats per window, to OUT.

The weights are those of the package's checkpoint, read from vemblo's converted file (WEIGHTS)
by tools/voice-encoder's reader and handed to the model as a plain tensor dictionary, so no
pickle of the checkpoint is run.
"""
import importlib.machinery
import importlib.util
import json
import os
import sys
import tempfile
import time
import wave


def voice_encoder_tools():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "voice-encoder")
    loader = importlib.machinery.SourceFileLoader("voice_encoder_tools", path)
    spec = importlib.util.spec_from_loader("voice_encoder_tools", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def read_wav(np, path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != 16000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16 kHz mono 16-bit")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return
    if len(sys.argv) < 7:
        print(__doc__, file=sys.stderr)
        return 2
    weights, window, hop, batch, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    wavs = sys.argv[6:]
    import numpy as np
    import torch
    from resemblyzer import VoiceEncoder
    from resemblyzer.audio import wav_to_mel_spectrogram

    torch.set_num_threads(1)
    state = {k: torch.from_numpy(v.astype(np.float32)) for k, v in voice_encoder_tools().read_weights(weights).items()}
    with tempfile.TemporaryDirectory() as tmp:
        checkpoint = os.path.join(tmp, "weights.pt")
        torch.save({"model_state": state}, checkpoint)
        encoder = VoiceEncoder("cpu", verbose=False, weights_fpath=checkpoint)
    recordings = [read_wav(np, p) for p in wavs]

    hop_samples, target = 160, 10 ** (-30 / 10)
    start = time.process_time()
    rows, pending = [], []

    def run():
        if pending:
            with torch.no_grad():
                e = encoder(torch.from_numpy(np.stack([m for _, m in pending]).astype(np.float32))).numpy()
            for (at, _), row in zip(pending, e):
                rows[at] = row
            pending.clear()

    for wav in recordings:
        mel = wav_to_mel_spectrogram(wav)
        frames = min(len(mel), 1 + len(wav) // hop_samples)
        steps = max(1, min(window, frames))
        windows = 1 if frames <= window else 1 + (frames - window) // hop
        # The energy each frame stands for: the samples nearest its centre.
        power = np.concatenate([np.zeros(hop_samples // 2), wav.astype(np.float64) ** 2, np.zeros(hop_samples)])
        energy = np.add.reduceat(power[:frames * hop_samples], np.arange(frames) * hop_samples)
        for w in range(windows):
            first = w * hop
            e = energy[first:first + steps].sum()
            spanned = min(len(wav), (first + steps) * hop_samples) - min(len(wav), first * hop_samples)
            rows.append(np.zeros(256, dtype=np.float32))
            if not e > 0 or spanned == 0:
                continue  # digital silence: no voice
            gain = max(1.0, target / (e / spanned))
            pending.append((len(rows) - 1, mel[first:first + steps] * gain))
            if len(pending) == batch:
                run()
    run()
    seconds = time.process_time() - start
    np.asarray(rows, dtype="<f4").tofile(out)
    print(json.dumps({"cpu_seconds": seconds, "windows": len(rows)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
