#!/usr/bin/env python3
"""Writes ops_cases.txt: one small ONNX graph per case with its inputs and the outputs ONNX Runtime
computes for them, for ops_test.cpp. Run by hand, once, where the onnx and onnxruntime wheels are
installed (a virtual environment of its own; nothing the build or the tests install):

    python3 -m venv /tmp/ort && /tmp/ort/bin/pip install onnx onnxruntime numpy
    /tmp/ort/bin/python common/nn/testdata/make_ops_cases.py > common/nn/testdata/ops_cases.txt

Format, one item a line: `case NAME ATOL RTOL`, `model HEX`, then `input`/`output NAME TYPE SHAPE
VALUES...` (SHAPE as d0,d1,... or - for a scalar; floats with nine digits, nan and inf as such),
and `end`."""
import sys

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

OPSET = 14
TYPES = {np.dtype(np.float32): ("f32", TensorProto.FLOAT), np.dtype(np.int64): ("i64", TensorProto.INT64),
         np.dtype(np.uint8): ("u8", TensorProto.UINT8), np.dtype(np.int8): ("i8", TensorProto.INT8),
         np.dtype(np.int32): ("i32", TensorProto.INT32), np.dtype(np.bool_): ("bool", TensorProto.BOOL)}
rng = np.random.default_rng(100)


def f32(*shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def run_case(name, nodes, inputs, outputs, inits=(), atol=1e-6, rtol=1e-6, exact=None):
    """inputs: [(name, array)], outputs: [(name, numpy dtype)]; `exact` gives the outputs where
    ONNX Runtime's own are not the operator's (it is checked that they differ only there)."""
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info(n, TYPES[a.dtype][1], list(a.shape)) for n, a in inputs],
        [helper.make_tensor_value_info(n, TYPES[np.dtype(t)][1], None) for n, t in outputs],
        list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    data = model.SerializeToString()
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_DISABLE_ALL
    options.intra_op_num_threads = 1
    sess = ort.InferenceSession(data, options, providers=["CPUExecutionProvider"])
    got = sess.run([n for n, _ in outputs], {n: a for n, a in inputs})
    if exact is not None:
        got = exact()
    print(f"case {name} {atol:g} {rtol:g}")
    print("model " + data.hex())
    for kind, items in (("input", inputs), ("output", [(n, g) for (n, _), g in zip(outputs, got)])):
        for n, a in items:
            a = np.asarray(a)
            shape = ",".join(str(d) for d in a.shape) if a.ndim else "-"
            if a.dtype == np.float32:
                vals = [("nan" if np.isnan(v) else ("inf" if v > 0 else "-inf") if np.isinf(v) else f"{v:.9g}")
                        for v in a.ravel().tolist()]
            else:
                vals = [str(int(v)) for v in a.ravel().tolist()]
            print(f"{kind} {n} {TYPES[a.dtype][0]} {shape} {' '.join(vals)}".rstrip())
    print("end")


def unary(op, values, atol=1e-6, rtol=1e-6, name=None, **attrs):
    run_case(name or op, [helper.make_node(op, ["x"], ["y"], **attrs)], [("x", values)], [("y", np.float32)],
             atol=atol, rtol=rtol)


def binary(op, a, b, out=np.float32, name=None, atol=1e-6, rtol=1e-6):
    run_case(name or op, [helper.make_node(op, ["a", "b"], ["y"])], [("a", a), ("b", b)], [("y", out)],
             atol=atol, rtol=rtol)


def main():
    # Arithmetic with broadcasting, and the empty and one-element cases.
    binary("Add", f32(2, 3, 4), f32(4), name="Add_row")
    binary("Add", f32(2, 1, 4), f32(3, 1), name="Add_both_ways")
    binary("Add", np.zeros((0, 3), np.float32), f32(3), name="Add_empty")
    binary("Add", f32(1), f32(1), name="Add_one_element")
    binary("Add", np.array([[1, -2, 3]], np.int64), np.array([[10], [20]], np.int64), out=np.int64, name="Add_int64")
    binary("Sub", f32(3, 4), f32(1, 4))
    binary("Mul", f32(2, 5), np.array(3.5, np.float32), name="Mul_scalar")
    binary("Div", f32(4, 3), (np.abs(f32(3)) + 0.1).astype(np.float32))
    binary("Div", np.array([7, -7, 9], np.int64), np.array([2, 2, -4], np.int64), out=np.int64, name="Div_int64")
    binary("Pow", f32(6), np.array(2.0, np.float32), name="Pow_square")
    binary("Pow", np.abs(f32(6)), np.array(0.5, np.float32), name="Pow_root")
    binary("Pow", (np.abs(f32(6)) + 0.5).astype(np.float32), np.array(1.7, np.float32), name="Pow_other", rtol=2e-6)
    binary("Equal", np.array([1, 2, 3, 4], np.int64), np.array([1, 0, 3, 5], np.int64), out=np.bool_)
    binary("Equal", np.array([0.5, -0.0, 2.0], np.float32), np.array([0.5, 0.0, 2.5], np.float32), out=np.bool_,
           name="Equal_float")
    binary("Greater", f32(2, 3), f32(3), out=np.bool_)
    binary("Greater", np.array([[1], [5]], np.int64), np.array([2, 4, 6], np.int64), out=np.bool_, name="Greater_int64")
    run_case("Where", [helper.make_node("Where", ["c", "x", "y"], ["z"])],
             [("c", np.array([[True], [False]])), ("x", f32(2, 3)), ("y", f32(3))], [("z", np.float32)])

    # Element-wise functions at ordinary and edge values.
    edges = np.array([-100, -89, -30, -10, -3, -1, -0.5, -1e-3, -1e-7, 0, 1e-7, 1e-3, 0.5, 1, 3, 10, 30, 89, 100],
                     np.float32)
    unary("Sigmoid", edges, atol=1e-7, rtol=1e-6)
    unary("Tanh", edges, atol=1e-7, rtol=1e-6)
    unary("Erf", np.concatenate([edges, np.array([-6, -4, -2.5, -1.2, 0.9, 1.1, 2.5, 4, 6], np.float32)]),
          atol=2e-7, rtol=1e-6)
    unary("Sigmoid", np.zeros((0,), np.float32), name="Sigmoid_empty")
    unary("Tanh", np.array([0.25], np.float32), name="Tanh_one_element")
    unary("Cos", f32(3, 5, scale=4.0), atol=1e-6)
    unary("Sin", f32(3, 5, scale=4.0), atol=1e-6)
    unary("Sqrt", np.abs(f32(7)) * 10)
    unary("Neg", f32(2, 2))
    run_case("Neg_int64", [helper.make_node("Neg", ["x"], ["y"])], [("x", np.array([3, -4, 0], np.int64))],
             [("y", np.int64)])
    for to, t in ((TensorProto.INT64, np.int64), (TensorProto.FLOAT, np.float32), (TensorProto.BOOL, np.bool_)):
        src = np.array([-2.0, 0.0, 3.0, 7.0], np.float32) if to != TensorProto.FLOAT else np.array([4, -1, 0], np.int64)
        run_case(f"Cast_to_{TYPES[np.dtype(t)][0]}", [helper.make_node("Cast", ["x"], ["y"], to=to)], [("x", src)], [("y", t)])

    # Shapes and indexing.
    x = f32(2, 3, 4)
    run_case("Shape", [helper.make_node("Shape", ["x"], ["y"])], [("x", x)], [("y", np.int64)])
    run_case("Reshape", [helper.make_node("Reshape", ["x", "s"], ["y"])], [("x", x)], [("y", np.float32)],
             [const("s", np.array([0, -1, 2], np.int64))])
    run_case("Unsqueeze", [helper.make_node("Unsqueeze", ["x", "a"], ["y"])], [("x", f32(3, 2))], [("y", np.float32)],
             [const("a", np.array([0, -1], np.int64))])
    run_case("Transpose", [helper.make_node("Transpose", ["x"], ["y"], perm=[2, 0, 1])], [("x", x)], [("y", np.float32)])
    run_case("Slice", [helper.make_node("Slice", ["x", "st", "en", "ax", "sp"], ["y"])], [("x", x)], [("y", np.float32)],
             [const("st", np.array([1, -1], np.int64)), const("en", np.array([3, -100], np.int64)),
              const("ax", np.array([1, 2], np.int64)), const("sp", np.array([1, -2], np.int64))])
    run_case("Slice_past_the_end", [helper.make_node("Slice", ["x", "st", "en"], ["y"])], [("x", x)],
             [("y", np.float32)], [const("st", np.array([1, 2, 0], np.int64)),
                                   const("en", np.array([9, 9, 2], np.int64))])
    run_case("Concat", [helper.make_node("Concat", ["a", "b", "c"], ["y"], axis=-1)],
             [("a", f32(2, 1)), ("b", np.zeros((2, 0), np.float32)), ("c", f32(2, 3))], [("y", np.float32)])
    run_case("Gather", [helper.make_node("Gather", ["x", "i"], ["y"], axis=0)],
             [("x", f32(5, 3)), ("i", np.array([[4, -1], [0, 2]], np.int64))], [("y", np.float32)])
    run_case("Gather_axis1", [helper.make_node("Gather", ["x", "i"], ["y"], axis=1)],
             [("x", x), ("i", np.array(2, np.int64))], [("y", np.float32)])
    run_case("Expand", [helper.make_node("Expand", ["x", "s"], ["y"])], [("x", f32(3, 1))], [("y", np.float32)],
             [const("s", np.array([2, 3, 4], np.int64))])
    run_case("ConstantOfShape", [helper.make_node("ConstantOfShape", ["s"], ["y"],
                                                  value=numpy_helper.from_array(np.array([1.5], np.float32)))],
             [("s", np.array([2, 3], np.int64))], [("y", np.float32)])
    run_case("Constant", [helper.make_node("Constant", [], ["c"], value=numpy_helper.from_array(f32(3))),
                          helper.make_node("Add", ["x", "c"], ["y"])], [("x", f32(2, 3))], [("y", np.float32)])
    run_case("Range", [helper.make_node("Range", ["a", "b", "d"], ["y"])],
             [("a", np.array(2, np.int64)), ("b", np.array(11, np.int64)), ("d", np.array(3, np.int64))],
             [("y", np.int64)])
    run_case("Range_float", [helper.make_node("Range", ["a", "b", "d"], ["y"])],
             [("a", np.array(1.0, np.float32)), ("b", np.array(-1.0, np.float32)), ("d", np.array(-0.5, np.float32))],
             [("y", np.float32)])
    run_case("Trilu_upper", [helper.make_node("Trilu", ["x", "k"], ["y"], upper=1)], [("x", f32(2, 3, 4))],
             [("y", np.float32)], [const("k", np.array(1, np.int64))])
    run_case("Trilu_lower", [helper.make_node("Trilu", ["x"], ["y"], upper=0)], [("x", f32(4, 3))], [("y", np.float32)])

    # Reductions and normalisation.
    run_case("ReduceMean_last", [helper.make_node("ReduceMean", ["x"], ["y"], axes=[-1])], [("x", x)],
             [("y", np.float32)])
    run_case("ReduceMean_middle", [helper.make_node("ReduceMean", ["x"], ["y"], axes=[1], keepdims=0)], [("x", x)],
             [("y", np.float32)])
    run_case("ReduceMean_one_element", [helper.make_node("ReduceMean", ["x"], ["y"], axes=[0])],
             [("x", np.array([2.5], np.float32))], [("y", np.float32)])
    big = np.array([[1e4, 1e4 - 1, -1e4, 0], [88, 89, 90, 91], [-3e38, 3e38, 0, 1], [0, 0, 0, 0]], np.float32)
    run_case("Softmax_large_logits", [helper.make_node("Softmax", ["x"], ["y"], axis=-1)], [("x", big)],
             [("y", np.float32)], atol=1e-7, rtol=1e-5)
    run_case("Softmax_axis1", [helper.make_node("Softmax", ["x"], ["y"], axis=1)], [("x", f32(2, 3, 4, scale=5))],
             [("y", np.float32)], atol=1e-7, rtol=1e-5)
    run_case("Softmax_one_element", [helper.make_node("Softmax", ["x"], ["y"], axis=-1)], [("x", f32(3, 1))],
             [("y", np.float32)])
    run_case("InstanceNormalization", [helper.make_node("InstanceNormalization", ["x", "s", "b"], ["y"],
                                                        epsilon=1e-5)],
             [("x", f32(2, 3, 7, scale=3))], [("y", np.float32)], [const("s", f32(3)), const("b", f32(3))],
             atol=1e-5, rtol=1e-5)

    # Products.
    run_case("MatMul", [helper.make_node("MatMul", ["a", "b"], ["y"])], [("a", f32(5, 19)), ("b", f32(19, 11))],
             [("y", np.float32)], atol=1e-5, rtol=1e-5)
    run_case("MatMul_batch_broadcast", [helper.make_node("MatMul", ["a", "b"], ["y"])],
             [("a", f32(2, 1, 3, 8)), ("b", f32(3, 8, 2))], [("y", np.float32)], atol=1e-5, rtol=1e-5)
    run_case("MatMul_vector", [helper.make_node("MatMul", ["a", "b"], ["y"])], [("a", f32(6)), ("b", f32(6, 4))],
             [("y", np.float32)], atol=1e-5, rtol=1e-5)
    run_case("MatMul_empty", [helper.make_node("MatMul", ["a", "b"], ["y"])],
             [("a", np.zeros((0, 4), np.float32)), ("b", f32(4, 2))], [("y", np.float32)])
    run_case("MatMul_weights", [helper.make_node("MatMul", ["a", "w"], ["y"])], [("a", f32(1, 20))],
             [("y", np.float32)], [const("w", f32(20, 13))], atol=1e-5, rtol=1e-5)
    # The attention the session fuses: MatMul, Softmax over the last axis, MatMul (more rows than
    # one block of its kernel).
    run_case("Attention", [helper.make_node("MatMul", ["q", "k"], ["s"]),
                           helper.make_node("Softmax", ["s"], ["p"], axis=-1),
                           helper.make_node("MatMul", ["p", "v"], ["y"])],
             [("q", f32(1, 34, 3)), ("k", f32(1, 3, 20)), ("v", f32(1, 20, 3))], [("y", np.float32)],
             atol=1e-5, rtol=1e-5)
    ua = rng.integers(0, 256, (3, 20), dtype=np.uint8)
    sw = rng.integers(-128, 128, (20, 40), dtype=np.int8)
    # Unsigned times signed bytes: ONNX Runtime's AVX2 kernel adds pairs of products in 16 bits
    # with saturation, so some of its sums are not the operator's; the exact sums are stored.
    run_case("MatMulInteger", [helper.make_node("MatMulInteger", ["a", "w", "za", "zw"], ["y"])], [("a", ua)],
             [("y", np.int32)], [const("w", sw), const("za", np.array(131, np.uint8)), const("zw", np.array(-3, np.int8))],
             exact=lambda: [((ua.astype(np.int64) - 131) @ (sw.astype(np.int64) + 3)).astype(np.int32)])
    run_case("MatMulInteger_unsigned", [helper.make_node("MatMulInteger", ["a", "w", "za", "zw"], ["y"])],
             [("a", ua), ("w", rng.integers(0, 256, (20, 9), dtype=np.uint8))], [("y", np.int32)],
             [const("za", np.array(7, np.uint8)), const("zw", np.array(250, np.uint8))])
    run_case("DynamicQuantizeLinear", [helper.make_node("DynamicQuantizeLinear", ["x"], ["q", "s", "z"])],
             [("x", f32(4, 6))], [("q", np.uint8), ("s", np.float32), ("z", np.uint8)])
    run_case("DequantizeLinear", [helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"])],
             [("q", rng.integers(-128, 128, (3, 4), dtype=np.int8))], [("y", np.float32)],
             [const("s", np.array(0.02, np.float32)), const("z", np.array(5, np.int8))])
    run_case("DequantizeLinear_per_axis", [helper.make_node("DequantizeLinear", ["q", "s", "z"], ["y"], axis=1)],
             [("q", rng.integers(0, 256, (2, 3, 2), dtype=np.uint8))], [("y", np.float32)],
             [const("s", np.array([0.5, 0.25, 2.0], np.float32)), const("z", np.array([128, 0, 3], np.uint8))])
    # The product the session folds: a fixed 8-bit matrix dequantised, then multiplied.
    for rows in (1, 12):
        run_case(f"MatMul_dequantized_{rows}_rows",
                 [helper.make_node("DequantizeLinear", ["w", "s", "z"], ["wf"]),
                  helper.make_node("MatMul", ["x", "wf"], ["y"])],
                 [("x", f32(rows, 10))], [("y", np.float32)],
                 [const("w", rng.integers(0, 256, (10, 35), dtype=np.uint8)), const("s", np.array(0.01, np.float32)),
                  const("z", np.array(120, np.uint8))], atol=1e-5, rtol=1e-5)
    run_case("Conv", [helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[2, 1], strides=[2], dilations=[2])],
             [("x", f32(2, 3, 17))], [("y", np.float32)], [const("w", f32(4, 3, 3)), const("b", f32(4))],
             atol=1e-5, rtol=1e-5)
    run_case("Conv_no_bias", [helper.make_node("Conv", ["x", "w"], ["y"])], [("x", f32(1, 2, 9))],
             [("y", np.float32)], [const("w", f32(3, 2, 9))], atol=1e-5, rtol=1e-5)
    # A branch chosen at run time.
    then_g = helper.make_graph([helper.make_node("Add", ["x", "x"], ["t"])], "then", [],
                               [helper.make_tensor_value_info("t", TensorProto.FLOAT, None)])
    else_g = helper.make_graph([helper.make_node("Neg", ["x"], ["e"])], "else", [],
                               [helper.make_tensor_value_info("e", TensorProto.FLOAT, None)])
    for c in (True, False):
        run_case(f"If_{str(c).lower()}", [helper.make_node("If", ["c"], ["y"], then_branch=then_g, else_branch=else_g)],
                 [("c", np.array(c)), ("x", f32(3))], [("y", np.float32)])


if __name__ == "__main__":
    main()
