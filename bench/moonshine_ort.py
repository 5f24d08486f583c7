#!/usr/bin/env python3
"""The reference of rastik's neural recogniser in bench/rastik_wer: the same Moonshine model run by
ONNX Runtime (the onnxruntime wheel from PyPI, in a virtual environment the benchmark makes), one
thread, greedy decoding as the model's own package does it (start token 1, end token 2, at most 6
tokens per second of audio, the cross-attention cache taken from the first step).

usage:
  moonshine_ort.py MODEL_DIR OUT_TEXT FILE.wav...
      each file whole, in windows of at most 30 s (the longest the model takes in); one transcript
      line per file in OUT_TEXT
  moonshine_ort.py --serve MODEL_DIR
      one request per line on standard input: the path of a 16 kHz mono 16-bit WAV piece; one line
      of text back on standard output for each (rastik's own pieces, cut by the benchmark)
"""
import os
import sys
import wave

import numpy as np
import onnxruntime as ort

SAMPLE_RATE = 16000
WINDOW = 30 * SAMPLE_RATE


def load(model_dir):
    opts = ort.SessionOptions()
    opts.intra_op_num_threads = 1
    opts.inter_op_num_threads = 1
    opts.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    def session(name):
        # The graphs as ONNX files, or in ONNX Runtime's own format (".ort"), as their authors ship them.
        path = next((f"{model_dir}/{name}{ext}" for ext in (".onnx", ".ort") if os.path.exists(f"{model_dir}/{name}{ext}")),
                    f"{model_dir}/{name}.onnx")
        return ort.InferenceSession(path, opts, providers=["CPUExecutionProvider"])
    encoder = session("encoder_model")
    decoder = session("decoder_model_merged")
    with open(f"{model_dir}/tokens.txt", "rb") as f:
        vocab = f.read().split(b"\n")
    # The cache's shape (layers, heads, head size) as the decoder declares it.
    past = [i for i in decoder.get_inputs() if i.name.startswith("past_key_values.")]
    heads, head_size = past[0].shape[1], past[0].shape[3]
    return encoder, decoder, vocab, past, heads, head_size


def text_of(ids, vocab):
    out = bytearray()
    for i in ids:
        t = vocab[i] if 0 <= i < len(vocab) else b""
        if len(t) == 6 and t.startswith(b"<0x") and t.endswith(b">"):
            out.append(int(t[3:5], 16))
        else:
            out += t
    return out.decode("utf-8", "replace").replace("\u2581", " ").strip()


def generate(model, audio):
    encoder, decoder, vocab, past_inputs, heads, head_size = model
    if len(audio) < 1600:
        return ""
    hidden = encoder.run(None, {"input_values": audio[np.newaxis, :].astype(np.float32)})[0]
    past = {i.name: np.zeros((0, heads, 1, head_size), dtype=np.float32) for i in past_inputs}
    names = [o.name for o in decoder.get_outputs()]
    tokens = [1]
    for step in range(int(len(audio) / SAMPLE_RATE * 6)):
        feeds = {
            "input_ids": np.array([[tokens[-1]]], dtype=np.int64),
            "encoder_hidden_states": hidden,
            "use_cache_branch": np.array([step > 0], dtype=bool),
        }
        feeds.update(past)
        out = dict(zip(names, decoder.run(None, feeds)))
        best = int(np.argmax(out["logits"][0, -1]))
        if best == 2:
            break
        tokens.append(best)
        for key in past:
            if step == 0 or ".decoder." in key:
                past[key] = out[key.replace("past_key_values", "present")]
    return text_of(tokens[1:], vocab)


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != SAMPLE_RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16 kHz mono 16-bit")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def main(argv):
    if argv and argv[0] in ("-h", "--help"):
        print(__doc__)
        return 0
    if len(argv) >= 2 and argv[0] == "--serve":
        model = load(argv[1])
        for line in sys.stdin:
            path = line.strip()
            if not path:
                continue
            # Pieces come padded as rastik pads them; each is heard in one window.
            text = " ".join(generate(model, read_wav(path)).split())
            sys.stdout.write(text + "\n")
            sys.stdout.flush()
        return 0
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    model = load(argv[0])
    lines = []
    for path in argv[2:]:
        audio = read_wav(path)
        parts = [generate(model, audio[at:at + WINDOW]) for at in range(0, len(audio), WINDOW)]
        lines.append(" ".join(" ".join(parts).split()))
    with open(argv[1], "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
