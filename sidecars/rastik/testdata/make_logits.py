#!/usr/bin/env python3
"""Writes a logits fixture for model_paths_test.cpp: a Moonshine model's greedy decoding of a few
recordings under ONNX Runtime, and at every step the logits of its ten best tokens. Run by hand
where the onnxruntime wheel is installed (a virtual environment of its own), once per model:

    /tmp/ort/bin/python sidecars/rastik/testdata/make_logits.py TINY_DIR WAV... > sidecars/rastik/testdata/moonshine_logits.txt
    /tmp/ort/bin/python sidecars/rastik/testdata/make_logits.py BASE_DIR WAV... > sidecars/rastik/testdata/moonshine_base_logits.txt

The folder's graphs are read as ONNX files or in ONNX Runtime's own format (".ort"), whichever it
holds; the decoder's cache inputs give its layers, heads and head size.

Format: `clip NAME`, then one `step TOKEN ID:LOGIT ...` line per decoded token (the end token's
step too), and `end`. Greedy decoding as rastik does it: start token 1, end token 2, at most six
tokens per second."""
import os
import sys
import wave

import numpy as np
import onnxruntime as ort

TOP = 10


def samples(path):
    with wave.open(path) as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768.0


def session(folder, name, options):
    for ext in (".onnx", ".ort"):
        path = os.path.join(folder, name + ext)
        if os.path.exists(path):
            return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])
    raise SystemExit(f"{folder}: no {name}.onnx or {name}.ort")


def main():
    folder, wavs = sys.argv[1], sys.argv[2:]
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    enc = session(folder, "encoder_model", options)
    dec = session(folder, "decoder_model_merged", options)
    past = [i for i in dec.get_inputs() if i.name.startswith("past_key_values.")]
    heads, head = past[0].shape[1], past[0].shape[3]
    for path in wavs:
        audio = samples(path)
        hidden = enc.run(None, {"input_values": audio[None, :]})[0]
        feeds = {i.name: np.zeros((0, heads, 1, head), np.float32) for i in past}
        feeds["encoder_hidden_states"] = hidden
        names = [o.name for o in dec.get_outputs()]
        print(f"clip {os.path.splitext(os.path.basename(path))[0]}")
        last = 1
        for step in range(int(len(audio) / 16000 * 6)):
            feeds["input_ids"] = np.array([[last]], np.int64)
            feeds["use_cache_branch"] = np.array([step > 0])
            out = dict(zip(names, dec.run(None, feeds)))
            row = out["logits"][0, -1]
            best = int(np.argmax(row))
            top = np.argsort(-row, kind="stable")[:TOP]
            print(f"step {best} " + " ".join(f"{int(t)}:{row[t]:.6g}" for t in top))
            if best == 2:
                break
            last = best
            for n, v in out.items():
                if n.startswith("present.") and (step == 0 or ".encoder." not in n):
                    feeds["past_key_values." + n[8:]] = v
        print("end")


if __name__ == "__main__":
    main()
