#!/usr/bin/env python3
"""Writes one tiny ONNX model with the tensor names and shapes of a vemblo model contract.

usage: make_test_model.py KIND OUT.onnx
       make_test_model.py --all DIR      (every kind, as DIR/KIND.onnx)

The models carry no learned weights: they compute plain statistics of their input, so tests get
real, input-dependent outputs through the real runtime without shipping or downloading a model.
Only operations that OpenCV's dnn importer understands are used.
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F32 = TensorProto.FLOAT


def const(name, array):
    return numpy_helper.from_array(np.asarray(array, dtype=np.float32), name)


def save(nodes, inputs, outputs, inits, path):
    graph = helper.make_graph(nodes, "vemblo_test", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, path)


def wespeaker_stats(path, fbank_frames=998, out_name="embed_b", dim=256):
    """Per mel bin, the weighted log standard deviation over the frames, centred across bins,
    padded to `dim` values by a fixed matrix. Frame weights come from the "weights" input."""
    pad = np.zeros((80, dim), dtype=np.float32)
    pad[:, :80] = np.eye(80, dtype=np.float32)[:, : min(80, dim)]
    nodes = [
        helper.make_node("Reshape", ["weights", "w_shape"], ["w3"]),            # [8,1,T]
        helper.make_node("MatMul", ["w3", "fbank"], ["sum_wx"]),                # [8,1,80]
        helper.make_node("Mul", ["fbank", "fbank"], ["x2"]),                     # [8,T,80]
        helper.make_node("MatMul", ["w3", "x2"], ["sum_wx2"]),                  # [8,1,80]
        helper.make_node("MatMul", ["w3", "ones_t"], ["sum_w0"]),               # [8,1,1]
        helper.make_node("Add", ["sum_w0", "eps"], ["sum_w"]),
        helper.make_node("Div", ["sum_wx", "sum_w"], ["mean"]),
        helper.make_node("Div", ["sum_wx2", "sum_w"], ["mean_sq"]),
        helper.make_node("Mul", ["mean", "mean"], ["mean2"]),
        helper.make_node("Sub", ["mean_sq", "mean2"], ["var0"]),
        helper.make_node("Mul", ["var0", "var0"], ["var_sq"]),                  # |var|, safe under rounding
        helper.make_node("Sqrt", ["var_sq"], ["var_abs"]),
        helper.make_node("Add", ["var_abs", "eps"], ["var"]),
        helper.make_node("Log", ["var"], ["log_var"]),
        helper.make_node("Mul", ["log_var", "half"], ["log_std"]),              # [8,1,80]
        helper.make_node("Reshape", ["log_std", "flat_shape"], ["log_std2"]),   # [8,80]
        helper.make_node("MatMul", ["log_std2", "centre"], ["centred"]),        # [8,80]
        helper.make_node("MatMul", ["centred", "pad"], [out_name]),             # [8,dim]
    ]
    centre = np.eye(80, dtype=np.float32) - np.full((80, 80), 1.0 / 80, dtype=np.float32)
    inits = [
        numpy_helper.from_array(np.array([8, 1, fbank_frames], dtype=np.int64), "w_shape"),
        numpy_helper.from_array(np.array([8, 80], dtype=np.int64), "flat_shape"),
        const("ones_t", np.ones((fbank_frames, 1))),
        const("eps", [1e-6]),
        const("half", [0.5]),
        const("centre", centre),
        const("pad", pad),
    ]
    inputs = [
        helper.make_tensor_value_info("fbank", F32, [8, fbank_frames, 80]),
        helper.make_tensor_value_info("weights", F32, [8, fbank_frames]),
    ]
    outputs = [helper.make_tensor_value_info(out_name, F32, [8, dim])]
    save(nodes, inputs, outputs, inits, path)


def ecapa_mean(path, out_name="embedding", dim=192, frames=1001):
    """The mean square of every mel bin over the frames (the features are mean-normalised, so
    this is their variance), spread over `dim` values by a fixed matrix."""
    rng = np.random.default_rng(7)
    proj = rng.standard_normal((80, dim)).astype(np.float32)
    nodes = [
        helper.make_node("Mul", ["fbank", "fbank"], ["fbank_sq"]),
        helper.make_node("Transpose", ["fbank_sq"], ["fbank_t"], perm=[0, 2, 1]),  # [8,80,T]
        helper.make_node("MatMul", ["fbank_t", "avg_col"], ["mean"]),           # [8,80,1]
        helper.make_node("Reshape", ["mean", "flat_shape"], ["mean2"]),         # [8,80]
        helper.make_node("MatMul", ["mean2", "proj"], [out_name]),              # [8,dim]
    ]
    inits = [
        const("avg_col", np.full((frames, 1), 1.0 / frames)),
        numpy_helper.from_array(np.array([8, 80], dtype=np.int64), "flat_shape"),
        const("proj", proj),
    ]
    inputs = [helper.make_tensor_value_info("fbank", F32, [8, frames, 80])]
    outputs = [helper.make_tensor_value_info(out_name, F32, [8, dim])]
    save(nodes, inputs, outputs, inits, path)


def segmentation_energy(path, batch=32, out_name="scores", frames=589):
    """Frame energy against a fixed level: loud frames score class 1 (local speaker 0), quiet ones
    class 0 (nobody); the other classes never win. 400-sample frames every 271 samples give
    exactly 589 frames over 160000 samples."""
    level = np.log(1e-4)  # mean square of about -40 dBFS
    w = np.zeros((7, 1, 1), dtype=np.float32)
    b = np.full((7,), -100.0, dtype=np.float32)
    w[0, 0, 0], b[0] = -4.0, 4.0 * level
    w[1, 0, 0], b[1] = 4.0, -4.0 * level
    nodes = [
        helper.make_node("Mul", ["waveform", "waveform"], ["sq"]),
        helper.make_node("Conv", ["sq", "frame_avg"], ["energy"], kernel_shape=[400], strides=[271]),
        helper.make_node("Add", ["energy", "floor"], ["energy_f"]),
        helper.make_node("Log", ["energy_f"], ["log_e"]),                        # [B,1,589]
        helper.make_node("Conv", ["log_e", "cls_w", "cls_b"], ["cls"], kernel_shape=[1]),  # [B,7,589]
        helper.make_node("Transpose", ["cls"], [out_name], perm=[0, 2, 1]),     # [B,589,7]
    ]
    inits = [
        const("frame_avg", np.full((1, 1, 400), 1.0 / 400)),
        const("floor", [1e-10]),
        const("cls_w", w),
        const("cls_b", b),
    ]
    inputs = [helper.make_tensor_value_info("waveform", F32, [batch, 1, 160000])]
    outputs = [helper.make_tensor_value_info(out_name, F32, [batch, frames, 7])]
    save(nodes, inputs, outputs, inits, path)


KINDS = {
    "wespeaker": lambda p: wespeaker_stats(p),
    "wespeaker-1536": lambda p: wespeaker_stats(p, dim=192),
    "wespeaker-missing-output": lambda p: wespeaker_stats(p, out_name="embedding"),
    "wespeaker-wrong-input": lambda p: wespeaker_stats(p, fbank_frames=500),
    "ecapa": lambda p: ecapa_mean(p),
    "ecapa-2048": lambda p: ecapa_mean(p, dim=256),
    "ecapa-missing-output": lambda p: ecapa_mean(p, out_name="embed_b"),
    "segmentation": lambda p: segmentation_energy(p),
    "segmentation-4123": lambda p: segmentation_energy(p, batch=1),
    "segmentation-missing-output": lambda p: segmentation_energy(p, out_name="logits"),
}

if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--all":
        for kind, make in KINDS.items():
            make("%s/%s.onnx" % (sys.argv[2], kind))
        sys.exit(0)
    if len(sys.argv) != 3 or sys.argv[1] not in KINDS:
        sys.exit("usage: make_test_model.py {%s} OUT.onnx" % "|".join(KINDS))
    KINDS[sys.argv[1]](sys.argv[2])
