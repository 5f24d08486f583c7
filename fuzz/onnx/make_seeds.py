#!/usr/bin/python3
"""Writes the seed models of the ONNX fuzz target into seeds/: small graphs over the operators the
runtime has (weights in raw bytes and as number lists, a merged-decoder If, quantised products,
shape arithmetic that runs at load), so that mutations start from files the reader accepts.

usage: fuzz/onnx/make_seeds.py   (needs python3-onnx; the seeds are kept in the repository)
"""
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F32, I64, U8 = TensorProto.FLOAT, TensorProto.INT64, TensorProto.UINT8
HERE = os.path.dirname(os.path.abspath(__file__))


def save(name, nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, name, inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    # Not held to the checker: outputs without a declared shape are what the runtime takes too.
    with open(os.path.join(HERE, "seeds", name + ".onnx"), "wb") as f:
        f.write(model.SerializeToString())


def vi(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


save("arith",
     [helper.make_node("Add", ["x", "row"], ["s"]),
      helper.make_node("Transpose", ["s"], ["t"], perm=[1, 0]),
      helper.make_node("Mul", ["t", "two"], ["y"]),
      helper.make_node("Softmax", ["y"], ["p"], axis=-1)],
     [vi("x", F32, [2, 3])], [vi("p", F32, [3, 2])],
     [numpy_helper.from_array(np.array([1, 2, 3], np.float32), "row"),
      helper.make_tensor("two", F32, [], [2.0])])

save("quantised",
     [helper.make_node("DynamicQuantizeLinear", ["x"], ["q", "s", "z"]),
      helper.make_node("MatMulInteger", ["q", "w", "z", "wz"], ["acc"]),
      helper.make_node("Cast", ["acc"], ["accf"], to=F32),
      helper.make_node("DequantizeLinear", ["w", "ws", "wz"], ["wf"]),
      helper.make_node("MatMul", ["x", "wf"], ["m"]),
      helper.make_node("Add", ["accf", "m"], ["y"])],
     [vi("x", F32, [2, 2])], [vi("y", F32, [2, 2])],
     [numpy_helper.from_array(np.array([[138, 118], [128, 148]], np.uint8), "w"),
      numpy_helper.from_array(np.array(128, np.uint8), "wz"),
      numpy_helper.from_array(np.array(0.1, np.float32), "ws")])


def branch(op, name):
    return helper.make_graph([helper.make_node(op, ["x", "k"], ["r"])], name, [], [vi("r", F32, None)])


save("branches",
     [helper.make_node("Greater", ["x", "zero"], ["gt"]),
      helper.make_node("Cast", ["gt"], ["gt_f"], to=F32),
      helper.make_node("ReduceMean", ["gt_f"], ["mean"], keepdims=0),
      helper.make_node("Greater", ["mean", "half"], ["c"]),
      helper.make_node("If", ["c"], ["y"], then_branch=branch("Add", "then"), else_branch=branch("Mul", "else"))],
     [vi("x", F32, [4])], [vi("y", F32, [4])],
     [helper.make_tensor("zero", F32, [], [0.0]), helper.make_tensor("half", F32, [], [0.5]),
      helper.make_tensor("k", F32, [4], [1, 2, 3, 4])])

save("shapes",
     [helper.make_node("Shape", ["x"], ["sh"]),
      helper.make_node("Gather", ["sh", "zero_i"], ["n"], axis=0),
      helper.make_node("Unsqueeze", ["n", "axes"], ["n1"]),
      helper.make_node("Concat", ["n1", "minus1"], ["to"], axis=0),
      helper.make_node("Reshape", ["x", "to"], ["r"]),
      helper.make_node("Slice", ["r", "starts", "ends", "axes1", "steps"], ["sl"]),
      helper.make_node("ConstantOfShape", ["cshape"], ["ones"], value=helper.make_tensor("v", F32, [1], [1.0])),
      helper.make_node("Range", ["r0", "r5", "r1"], ["rng"]),
      helper.make_node("Cast", ["rng"], ["rngf"], to=F32),
      helper.make_node("Expand", ["rngf", "eshape"], ["ex"]),
      helper.make_node("Trilu", ["ex"], ["tri"], upper=1),
      helper.make_node("Where", ["cond", "ones", "tri"], ["w"]),
      helper.make_node("Constant", [], ["c3"], value=helper.make_tensor("c", F32, [1], [3.0])),
      helper.make_node("Pow", ["w", "c3"], ["pw"]),
      helper.make_node("Sqrt", ["pw"], ["sq"]),
      helper.make_node("Tanh", ["sq"], ["th"]),
      helper.make_node("Erf", ["th"], ["er"]),
      helper.make_node("Sigmoid", ["er"], ["sg"]),
      helper.make_node("Neg", ["sg"], ["ng"]),
      helper.make_node("Cos", ["ng"], ["cs"]),
      helper.make_node("Sin", ["cs"], ["sn"]),
      helper.make_node("Sub", ["sn", "sl"], ["d"]),
      helper.make_node("Div", ["d", "c3"], ["y"]),
      helper.make_node("Equal", ["rng", "r1"], ["eq"])],
     [vi("x", F32, [2, 5])], [vi("y", F32, None), vi("eq", TensorProto.BOOL, None)],
     [helper.make_tensor("zero_i", I64, [], [0]), helper.make_tensor("axes", I64, [1], [0]),
      helper.make_tensor("minus1", I64, [1], [-1]), helper.make_tensor("starts", I64, [1], [-1]),
      helper.make_tensor("ends", I64, [1], [-100]), helper.make_tensor("axes1", I64, [1], [-1]),
      helper.make_tensor("steps", I64, [1], [-2]), helper.make_tensor("cshape", I64, [2], [5, 5]),
      helper.make_tensor("r0", I64, [], [0]), helper.make_tensor("r5", I64, [], [5]),
      helper.make_tensor("r1", I64, [], [1]), helper.make_tensor("eshape", I64, [2], [5, 5]),
      helper.make_tensor("cond", TensorProto.BOOL, [5, 5], [i % 3 == 0 for i in range(25)])])

save("conv",
     [helper.make_node("Conv", ["x", "w", "b"], ["c"], pads=[1, 1], strides=[1], group=1),
      helper.make_node("InstanceNormalization", ["c", "scale", "bias"], ["y"], epsilon=1e-5)],
     [vi("x", F32, [1, 2, 8])], [vi("y", F32, None)],
     [numpy_helper.from_array(np.arange(12, dtype=np.float32).reshape(2, 2, 3) / 10, "w"),
      numpy_helper.from_array(np.array([0.5, -0.5], np.float32), "b"),
      numpy_helper.from_array(np.ones(2, np.float32), "scale"),
      numpy_helper.from_array(np.zeros(2, np.float32), "bias")])
