"""Reference harness of shape inference: compares the element types and shapes that corvane
infers (printed by the corvane-shape-infer tool) with ONNX's own shape inference, run here in
this separate process, over a corpus of small per-operator models; and, for Debian's ONNX
backend test models, with the shapes of their expected output tensors.

The corpus models also run through ONNX Runtime (the corvane-ort-shapes tool), twice, each
time with every symbol of the model's inputs given its own size (two different assignments),
and with every value the main graph computes exposed as an output. Each shape the runtime
produces must fit the inferred one: known dimensions equal, a model's named symbol equal to its
size, and one inferred symbol one size throughout a run. A value corvane leaves untyped claims
nothing; a graph output it leaves untyped fails. Grids of Resize scales and float Range bounds
are checked the same way.

usage: shape_inference_harness.py --tool PATH [--ort-tool PATH] [--testdata DIR] [--work DIR]
The models are written to DIR, or to a folder in the temporary folder removed at the end.
Ends with the line "N passed, N failed"; exits 1 when anything failed.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

F, I64, I32, B, F16 = TensorProto.FLOAT, TensorProto.INT64, TensorProto.INT32, TensorProto.BOOL, TensorProto.FLOAT16

# Where our result differs from ONNX's on purpose: (model, value) -> reason.
KNOWN_DIVERGENCES = {
    # The backend test data stores these expected bfloat16 results as uint16 tensors.
    ("node/test_cast_FLOAT_to_BFLOAT16", "output"): "expected tensor stored as uint16",
    ("node/test_castlike_FLOAT_to_BFLOAT16", "output"): "expected tensor stored as uint16",
    ("node/test_castlike_FLOAT_to_BFLOAT16_expanded", "output"): "expected tensor stored as uint16",
}

# Where ONNX's own inference differs from what ONNX Runtime does, which corvane follows; the
# runtime comparison still applies to these values.
ONNX_DIFFERS = {
    ("squeeze_empty_axes", "y"): "ONNX keeps every dimension for an empty axes tensor; the runtime squeezes unit ones",
}


def inp(name, elem, dims):
    return helper.make_tensor_value_info(name, elem, dims)


def out(name):
    return helper.make_empty_tensor_value_info(name)


def model(nodes, inputs, outputs, inits=(), opset=17, extra_opsets=(), ir_version=8):
    graph = helper.make_graph(nodes, "g", inputs, [out(o) for o in outputs], initializer=list(inits))
    opsets = [helper.make_opsetid("", opset)] + [helper.make_opsetid(d, v) for d, v in extra_opsets]
    return helper.make_model(graph, opset_imports=opsets, ir_version=ir_version)


def n(op, ins, outs, **attrs):
    return helper.make_node(op, ins, outs, **attrs)


def i64(name, values, dims=None):
    arr = np.array(values, dtype=np.int64)
    if dims is not None:
        arr = arr.reshape(dims)
    return numpy_helper.from_array(arr, name)


def corpus():
    xs = [inp("x", F, ["batch", 4])]
    models = {}
    for op in ["Relu", "Erf", "Tanh", "Sigmoid", "Sqrt", "Exp", "Log", "Neg", "Abs", "Sin", "Cos", "Reciprocal",
               "Softplus", "Softsign", "Floor", "Ceil", "Round", "Sign", "Acos", "Asin", "Atan", "Tan", "Acosh",
               "Asinh", "Atanh", "Cosh", "Sinh", "Clip", "Elu", "HardSigmoid", "LeakyRelu"]:
        models[f"unary_{op}"] = model([n(op, ["x"], ["y"])], xs, ["y"])
    models["unary_Gelu_20"] = model([n("Gelu", ["x"], ["y"])], xs, ["y"], opset=20)
    for op in ["Add", "Sub", "Mul", "Div", "Pow"]:
        models[f"binary_{op}"] = model([n(op, ["a", "b"], ["y"])],
                                       [inp("a", F, ["batch", 1, 3]), inp("b", F, [5, 1])], ["y"])
    models["binary_Mod"] = model([n("Mod", ["a", "b"], ["y"])], [inp("a", I64, [2, 3]), inp("b", I64, [3])], ["y"])
    for op in ["Less", "Greater", "Equal", "LessOrEqual", "GreaterOrEqual"]:
        models[f"compare_{op}"] = model([n(op, ["a", "b"], ["y"])],
                                        [inp("a", I64, [4]), inp("b", I64, ["n", 1, 4])], ["y"])
    for op in ["And", "Or", "Xor"]:
        models[f"logic_{op}"] = model([n(op, ["a", "b"], ["y"])], [inp("a", B, [2, 3]), inp("b", B, [3])], ["y"])
    models["not"] = model([n("Not", ["a"], ["y"])], [inp("a", B, ["n", 2])], ["y"])
    for op in ["Min", "Max", "Sum", "Mean"]:
        models[f"variadic_{op}"] = model([n(op, ["a", "b", "c"], ["y"])],
                                         [inp("a", F, [3, 1]), inp("b", F, [1]), inp("c", F, [2, 1, 4])], ["y"])
    models["where"] = model([n("Where", ["c", "a", "b"], ["y"])],
                            [inp("c", B, [2, 1]), inp("a", F, [1, 3]), inp("b", F, [3])], ["y"])
    x4 = [inp("x", F, ["batch", "seq", 8, 2])]
    for name, attrs in {"all": {}, "last": {"start": -1}, "empty": {"start": 2, "end": 1},
                        "clamp": {"end": 10}, "mid": {"start": 1, "end": -1}, "neg": {"start": -10}}.items():
        models[f"shape_{name}"] = model([n("Shape", ["x"], ["y"], **attrs)], x4, ["y"], opset=15)
    models["size"] = model([n("Size", ["x"], ["y"])], x4, ["y"])
    models["constant_tensor"] = model([n("Constant", [], ["y"], value=i64("v", [[1, 2, 3], [4, 5, 6]]))], [], ["y"])
    models["constant_ints"] = model([n("Constant", [], ["y"], value_ints=[3, 4])], [], ["y"])
    models["constant_int"] = model([n("Constant", [], ["y"], value_int=3)], [], ["y"])
    models["constant_floats"] = model([n("Constant", [], ["y"], value_floats=[1.0, 2.0, 3.0])], [], ["y"])
    fill = numpy_helper.from_array(np.array([7], dtype=np.int32), "fill")
    models["constant_of_shape"] = model(
        [n("Constant", [], ["s"], value_ints=[2, 3]), n("ConstantOfShape", ["s"], ["y"], value=fill)], [], ["y"])
    models["shape_chain"] = model(
        [n("Shape", ["x"], ["s"]), n("Mul", ["s", "two"], ["s2"]), n("ConstantOfShape", ["s2"], ["y"]),
         n("Sub", ["s2", "one"], ["s3"]), n("ConstantOfShape", ["s3"], ["z"]),
         n("Div", ["s2", "two"], ["s4"]), n("ConstantOfShape", ["s4"], ["w"])],
        [inp("x", F, [3, 4])], ["y", "z", "w"], inits=[i64("two", [2]), i64("one", [1])])
    models["cast_data"] = model(
        [n("Shape", ["x"], ["s"]), n("Cast", ["s"], ["c"], to=I32), n("Cast", ["c"], ["c2"], to=TensorProto.INT64),
         n("ConstantOfShape", ["c2"], ["y"])], [inp("x", F, [2, 5])], ["y", "c"])
    models["cast_like"] = model([n("CastLike", ["x", "t"], ["y"])], [xs[0], inp("t", F16, [])], ["y"])
    models["identity"] = model([n("Identity", ["x"], ["y"])], xs, ["y"])
    then_g = helper.make_graph([n("Relu", ["x"], ["t"])], "then", [], [out("t")])
    else_g = helper.make_graph([n("Neg", ["x"], ["e"])], "else", [], [out("e")])
    then_s = helper.make_graph([n("Relu", ["x"], ["t"])], "then", [], [out("t")])
    else_s = helper.make_graph([n("Sigmoid", ["x"], ["e"])], "else", [], [out("e")])
    models["if_symbolic"] = model([n("If", ["c"], ["y"], then_branch=then_s, else_branch=else_s),
                                   n("Add", ["y", "x"], ["z"])],
                                  [inp("c", B, []), inp("x", F, ["batch", 4])], ["y", "z"])
    for op in ["Gelu", "FastGelu", "QuickGelu"]:
        models[f"ms_{op}"] = model([n(op, ["x"], ["y"], domain="com.microsoft")], xs, ["y"],
                                   extra_opsets=[("com.microsoft", 1)])
    models["if_same"] = model([n("If", ["c"], ["y"], then_branch=then_g, else_branch=else_g)],
                              [inp("c", B, []), inp("x", F, [2, 4])], ["y"])
    models.update(movement_corpus())
    models.update(linalg_norm_corpus())
    models.update(contrib_corpus())
    models.update(operator_corpus())
    models.update(runtime_corpus())
    models.update(grid_corpus())
    return models


def f32(name, values, dims=None):
    arr = np.array(values, dtype=np.float32)
    if dims is not None:
        arr = arr.reshape(dims)
    return numpy_helper.from_array(arr, name)


def operator_corpus():
    """Quantization, selection, Tile/Range/CumSum, scatter, convolution, pooling, Pad,
    DepthToSpace/SpaceToDepth and Resize."""
    models = {}
    U8, I8 = TensorProto.UINT8, TensorProto.INT8
    u8 = lambda name, v: numpy_helper.from_array(np.array(v, dtype=np.uint8), name)
    x2 = [inp("x", F, ["batch", 4])]
    models["quantize"] = model([n("QuantizeLinear", ["x", "s", "z"], ["y"])], x2, ["y"],
                               inits=[f32("s", 0.5), u8("z", 3)], opset=13)
    models["quantize_no_zero_point"] = model([n("QuantizeLinear", ["x", "s"], ["y"])], x2, ["y"],
                                             inits=[f32("s", 0.5)], opset=13)
    models["quantize_per_axis"] = model(
        [n("QuantizeLinear", ["x", "s", "z"], ["y"], axis=1)], x2, ["y"],
        inits=[f32("s", [0.5, 1, 2, 4]), numpy_helper.from_array(np.zeros(4, dtype=np.int8), "z")], opset=13)
    models["dequantize"] = model([n("DequantizeLinear", ["q", "s", "z"], ["y"])], [inp("q", U8, ["batch", 3])], ["y"],
                                 inits=[f32("s", 0.25), u8("z", 1)], opset=13)
    models["dequantize_per_axis"] = model([n("DequantizeLinear", ["q", "s"], ["y"], axis=0)], [inp("q", I8, [3, "n"])],
                                          ["y"], inits=[f32("s", [1, 2, 3])], opset=13)
    models["dynamic_quantize"] = model([n("DynamicQuantizeLinear", ["x"], ["y", "ys", "yz"])], x2, ["y", "ys", "yz"])

    x3 = [inp("x", F, ["batch", 3, 4])]
    models["argmax"] = model([n("ArgMax", ["x"], ["y"], axis=-1)], x3, ["y"], opset=13)
    models["argmin_drop"] = model([n("ArgMin", ["x"], ["y"], axis=1, keepdims=0)], x3, ["y"], opset=13)
    models["topk"] = model([n("TopK", ["x", "k"], ["v", "i"], axis=1)], x3, ["v", "i"], inits=[i64("k", [2])], opset=13)
    models["topk_computed_k"] = model([n("Shape", ["x"], ["k"], start=-1), n("TopK", ["x", "k"], ["v", "i"])],
                                      x3, ["v", "i"], opset=15)
    models["nonzero"] = model([n("NonZero", ["x"], ["y"])], x3, ["y"], opset=13)
    models["nms"] = model([n("NonMaxSuppression", ["boxes", "scores", "m"], ["y"])],
                          [inp("boxes", F, [1, 5, 4]), inp("scores", F, [1, 1, 5])], ["y"],
                          inits=[i64("m", [3])], opset=11)
    models["onehot"] = model([n("OneHot", ["idx", "depth", "vals"], ["y"])], [inp("idx", I64, ["batch", 3])], ["y"],
                             inits=[i64("depth", 5), f32("vals", [0, 1])], opset=11)
    models["onehot_axis0"] = model([n("OneHot", ["idx", "depth", "vals"], ["y"], axis=0)], [inp("idx", I64, ["batch", 3])],
                                   ["y"], inits=[i64("depth", 5), f32("vals", [0, 1])], opset=11)
    models["compress"] = model([n("Compress", ["x", "cond"], ["y"], axis=1)], [inp("x", F, ["batch", 3]), inp("cond", B, [3])],
                               ["y"], opset=11)
    models["compress_flat"] = model([n("Compress", ["x", "cond"], ["y"])], [inp("x", F, ["batch", 3]), inp("cond", B, [3])],
                                    ["y"], opset=11)

    models["tile"] = model([n("Tile", ["x", "r"], ["y"])], x2, ["y"], inits=[i64("r", [2, 3])], opset=13)
    models["range_int"] = model([n("Range", ["a", "b", "d"], ["y"])], [], ["y"],
                                inits=[i64("a", 10), i64("b", 0), i64("d", -3)], opset=11)
    models["range_float"] = model([n("Range", ["a", "b", "d"], ["y"])], [], ["y"],
                                  inits=[f32("a", 0), f32("b", 1), f32("d", 0.1)], opset=11)
    models["cumsum"] = model([n("CumSum", ["x", "ax"], ["y"])], x2, ["y"], inits=[i64("ax", 1)], opset=14)

    models["gather_elements"] = model([n("GatherElements", ["x", "i"], ["y"], axis=1)],
                                      [inp("x", F, ["batch", 4]), inp("i", I64, ["batch", 2])], ["y"], opset=13)
    models["scatter_elements"] = model([n("ScatterElements", ["x", "i", "u"], ["y"], axis=1)],
                                       [inp("x", F, ["batch", 4]), inp("i", I64, [1, 2]), inp("u", F, [1, 2])], ["y"],
                                       opset=13)
    models["scatter_nd"] = model([n("ScatterND", ["x", "i", "u"], ["y"])],
                                 [inp("x", F, [4, 5, 6]), inp("i", I64, [2, 1]), inp("u", F, [2, 5, 6])], ["y"], opset=13)

    img = [inp("x", F, ["batch", 3, 9, 10])]
    w = f32("w", np.ones((8, 3, 3, 3)))
    models["conv"] = model([n("Conv", ["x", "w"], ["y"], strides=[2, 2], pads=[1, 1, 1, 1])], img, ["y"], inits=[w])
    models["conv_same"] = model([n("Conv", ["x", "w"], ["y"], strides=[2, 3], auto_pad="SAME_UPPER")], img, ["y"],
                                inits=[w])
    models["conv_dilated"] = model([n("Conv", ["x", "w"], ["y"], dilations=[2, 1], kernel_shape=[3, 3])], img, ["y"],
                                   inits=[w])
    models["maxpool"] = model([n("MaxPool", ["x"], ["y", "idx"], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])],
                              img, ["y", "idx"])
    models["maxpool_ceil"] = model([n("MaxPool", ["x"], ["y"], kernel_shape=[2, 3], strides=[2, 2], ceil_mode=1)],
                                   img, ["y"])
    models["averagepool_valid"] = model([n("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], auto_pad="VALID")], img, ["y"])
    models["averagepool_same"] = model(
        [n("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_LOWER")], img, ["y"])
    models["global_average_pool"] = model([n("GlobalAveragePool", ["x"], ["y"])], img, ["y"])
    models["global_max_pool"] = model([n("GlobalMaxPool", ["x"], ["y"])], img, ["y"])
    models["pad"] = model([n("Pad", ["x", "p"], ["y"])], img, ["y"], inits=[i64("p", [0, 0, 1, 2, 0, 1, 3, -1])],
                          opset=13)
    models["pad_attr"] = model([n("Pad", ["x"], ["y"], pads=[0, 0, 1, 1, 0, 0, 1, 1])], img, ["y"], opset=10)
    models["pad_batch"] = model([n("Pad", ["x", "p"], ["y"])], img, ["y"], inits=[i64("p", [1, 0, 0, 0, 0, 0, 0, 0])],
                                opset=13)

    models["depth_to_space"] = model([n("DepthToSpace", ["x"], ["y"], blocksize=2, mode="CRD")],
                                     [inp("x", F, ["batch", 8, 3, 4])], ["y"], opset=13)
    models["space_to_depth"] = model([n("SpaceToDepth", ["x"], ["y"], blocksize=2)], [inp("x", F, ["batch", 3, 4, 6])],
                                     ["y"], opset=13)

    models["resize_scales"] = model([n("Resize", ["x", "", "sc"], ["y"])], img, ["y"],
                                    inits=[f32("sc", [1, 1, 2, 0.5])], opset=13)
    models["resize_sizes"] = model([n("Resize", ["x", "", "", "sz"], ["y"])], img, ["y"],
                                   inits=[i64("sz", [1, 3, 5, 7])], opset=13)
    models["resize_10"] = model([n("Resize", ["x", "sc"], ["y"])], img, ["y"], inits=[f32("sc", [1, 1, 1.5, 1.5])],
                                opset=10)
    return models


def movement_corpus():
    x3 = [inp("x", F, ["batch", 1, 4])]
    models = {
        "squeeze": model([n("Squeeze", ["x", "ax"], ["y"])], x3, ["y"], inits=[i64("ax", [1])]),
        "squeeze_v11": model([n("Squeeze", ["x"], ["y"], axes=[1])], x3, ["y"], opset=11),
        "unsqueeze": model([n("Unsqueeze", ["x", "ax"], ["y"])], x3, ["y"], inits=[i64("ax", [0, -1])]),
        "unsqueeze_v11": model([n("Unsqueeze", ["x"], ["y"], axes=[0, 3])], x3, ["y"], opset=11),
        "reshape": model([n("Reshape", ["x", "t"], ["y"])], [inp("x", F, ["batch", 8, 6])], ["y"],
                         inits=[i64("t", [0, 4, -1])]),
        "flatten": model([n("Flatten", ["x"], ["y"], axis=2)], [inp("x", F, ["batch", 3, 4, 5])], ["y"]),
        "concat": model([n("Concat", ["a", "b"], ["y"], axis=1)], [inp("a", F, ["batch", 3]), inp("b", F, ["batch", 5])],
                        ["y"]),
        "split_sizes": model([n("Split", ["x", "sp"], ["y", "z"], axis=1)], [inp("x", F, ["batch", 6])], ["y", "z"],
                             inits=[i64("sp", [2, 4])]),
        "split_even": model([n("Split", ["x"], ["y", "z", "w"], axis=1)], [inp("x", F, ["batch", 6])], ["y", "z", "w"]),
        "gather": model([n("Gather", ["x", "i"], ["y"], axis=1)], [inp("x", F, ["batch", 5, 7]), inp("i", I64, [2, 3])],
                        ["y"]),
        "gather_nd": model([n("GatherND", ["x", "i"], ["y"], batch_dims=1)],
                           [inp("x", F, ["batch", 3, 4]), inp("i", I64, ["batch", 5, 1])], ["y"]),
        "trilu": model([n("Trilu", ["x"], ["y"], upper=0)], [inp("x", F, ["batch", 3, 3])], ["y"]),
        "slice": model([n("Slice", ["x", "st", "en", "ax", "sp"], ["y"])], [inp("x", F, ["batch", 10, 6])], ["y"],
                       inits=[i64("st", [1, -1]), i64("en", [-1, -7]), i64("ax", [1, 2]), i64("sp", [1, -2])]),
        "slice_v9": model([n("Slice", ["x"], ["y"], starts=[1], ends=[100], axes=[1])], [inp("x", F, ["batch", 10])],
                          ["y"], opset=9),
        "expand": model([n("Expand", ["x", "t"], ["y"])], [inp("x", F, ["batch", 1])], ["y"], inits=[i64("t", [2, 1, 4])]),
        "transpose": model([n("Transpose", ["x"], ["y"], perm=[2, 0, 1])], [inp("x", F, ["batch", 3, 4])], ["y"]),
        "transpose_default": model([n("Transpose", ["x"], ["y"])], [inp("x", F, ["batch", 3, 4])], ["y"]),
    }
    # Attention-style head splitting: the target shape is built from the input's own shape.
    models["shape_gather_reshape"] = model(
        [n("Shape", ["x"], ["s"]), n("Gather", ["s", "zero"], ["b"], axis=0), n("Gather", ["s", "one"], ["q"], axis=0),
         n("Unsqueeze", ["b", "ax0"], ["b1"]), n("Unsqueeze", ["q", "ax0"], ["q1"]),
         n("Concat", ["b1", "q1", "heads"], ["t"], axis=0), n("Reshape", ["x", "t"], ["y"]),
         n("Transpose", ["y"], ["z"], perm=[0, 2, 1, 3])],
        [inp("x", F, ["batch", "seq", 64])], ["y", "z"],
        inits=[i64("zero", 0), i64("one", 1), i64("ax0", [0]), i64("heads", [4, -1])])
    models["shape_slice_reshape"] = model(
        [n("Shape", ["x"], ["s"]), n("Slice", ["s", "st", "en"], ["s2"]), n("Concat", ["s2", "last"], ["t"], axis=0),
         n("Reshape", ["x", "t"], ["y"]), n("Expand", ["x", "s"], ["e"])],
        [inp("x", F, ["batch", "seq", 64])], ["y", "e"],
        inits=[i64("st", [0]), i64("en", [-1]), i64("last", [8, 8])])
    return models


def linalg_norm_corpus():
    x3 = [inp("x", F, ["batch", 3, 4])]
    models = {
        "matmul": model([n("MatMul", ["a", "b"], ["y"])], [inp("a", F, ["batch", 3, 4]), inp("b", F, [4, 5])], ["y"]),
        "matmul_vec": model([n("MatMul", ["a", "b"], ["y"])], [inp("a", F, [4]), inp("b", F, ["batch", 4, 5])], ["y"]),
        "matmul_batch": model([n("MatMul", ["a", "b"], ["y"])],
                              [inp("a", F, [2, 1, 3, 4]), inp("b", F, ["batch", 4, 6])], ["y"]),
        "gemm": model([n("Gemm", ["a", "b", "c"], ["y"], transA=1, transB=1)],
                      [inp("a", F, [4, "batch"]), inp("b", F, [5, 4]), inp("c", F, [5])], ["y"]),
        "layer_norm": model([n("LayerNormalization", ["x", "s", "b"], ["y", "m", "r"], axis=1)],
                            [inp("x", F, ["batch", 3, 4]), inp("s", F, [3, 4]), inp("b", F, [3, 4])], ["y", "m", "r"]),
        "softmax": model([n("Softmax", ["x"], ["y"])], x3, ["y"]),
        "log_softmax": model([n("LogSoftmax", ["x"], ["y"])], x3, ["y"]),
        "instance_norm": model([n("InstanceNormalization", ["x", "s", "b"], ["y"])],
                               [inp("x", F, ["batch", 3, 4]), inp("s", F, [3]), inp("b", F, [3])], ["y"]),
        "reduce_sum_input": model([n("ReduceSum", ["x", "ax"], ["y"])], x3, ["y"], inits=[i64("ax", [-1])]),
        "reduce_sum_all": model([n("ReduceSum", ["x"], ["y"], keepdims=0)], x3, ["y"]),
    }
    for op in ["ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum",
               "ReduceLogSumExp", "ReduceSumSquare"]:
        models[f"reduce_{op}"] = model([n(op, ["x"], ["y"], axes=[0, 2], keepdims=0)], x3, ["y"])
    # Opset 23, which ONNX's inference here does not know: compared with ONNX Runtime only.
    models["attention_23_4d"] = model(
        [n("Attention", ["q", "k", "v", "", "pk", "pv"], ["y", "k2", "v2"])],
        [inp("q", F, ["batch", 4, "seq", 16]), inp("k", F, ["batch", 2, "seq", 16]), inp("v", F, ["batch", 2, "seq", 16]),
         inp("pk", F, ["batch", 2, 5, 16]), inp("pv", F, ["batch", 2, 5, 16])], ["y", "k2", "v2"], opset=23, ir_version=10)
    models["attention_23_3d"] = model(
        [n("Attention", ["q", "k", "v"], ["y"], q_num_heads=4, kv_num_heads=2)],
        [inp("q", F, ["batch", "seq", 64]), inp("k", F, ["batch", "seq", 32]), inp("v", F, ["batch", "seq", 32])], ["y"],
        opset=23, ir_version=10)
    models["rms_norm_23"] = model([n("RMSNormalization", ["x", "s"], ["y"])],
                                  [inp("x", F, ["batch", "seq", 8]), inp("s", F, [8])], ["y"], opset=23, ir_version=10)
    return models


def contrib_corpus():
    """Operators of the com.microsoft domain, checked against the shapes ONNX Runtime produces."""
    ms = [("com.microsoft", 1)]
    qweight = numpy_helper.from_array(np.full((8, 1, 16), 0x88, dtype=np.uint8), "qw")
    scales = numpy_helper.from_array(np.full((8,), 0.5, dtype=np.float32), "sc")
    return {
        "ms_fused_matmul": model([n("FusedMatMul", ["a", "b"], ["y"], domain="com.microsoft", transA=1)],
                                 [inp("a", F, ["batch", 4, 3]), inp("b", F, [4, 5])], ["y"], extra_opsets=ms),
        "ms_matmul_nbits": model([n("MatMulNBits", ["a", "qw", "sc"], ["y"], domain="com.microsoft", K=32, N=8, bits=4,
                                    block_size=32)],
                                 [inp("a", F, ["batch", "seq", 32])], ["y"], inits=[qweight, scales], extra_opsets=ms),
        "ms_simplified_norm": model([n("SimplifiedLayerNormalization", ["x", "g"], ["y"], axis=-1, epsilon=1e-5)],
                                    [inp("x", F, ["batch", "seq", 8]), inp("g", F, [8])], ["y"], extra_opsets=ms),
        "ms_skip_simplified_norm": model(
            [n("SkipSimplifiedLayerNormalization", ["x", "skip", "g"], ["y", "", "", "sum"], domain="com.microsoft",
               epsilon=1e-5)],
            [inp("x", F, ["batch", "seq", 8]), inp("skip", F, ["batch", "seq", 8]), inp("g", F, [8])], ["y", "sum"],
            extra_opsets=ms),
        "ms_skip_norm": model(
            [n("SkipLayerNormalization", ["x", "skip", "g", "b"], ["y"], domain="com.microsoft", epsilon=1e-5)],
            [inp("x", F, ["batch", "seq", 8]), inp("skip", F, ["batch", "seq", 8]), inp("g", F, [8]), inp("b", F, [8])],
            ["y"], extra_opsets=ms),
        "ms_multi_head_attention": model(
            [n("MultiHeadAttention", ["q", "k", "v"], ["y"], domain="com.microsoft", num_heads=4)],
            [inp("q", F, ["batch", "seq", 64]), inp("k", F, ["batch", "kv", 64]), inp("v", F, ["batch", "kv", 64])], ["y"],
            extra_opsets=ms),
        "ms_rotary": model(
            [n("RotaryEmbedding", ["x", "pos", "cos", "sin"], ["y"], domain="com.microsoft", num_heads=2)],
            [inp("x", F, ["batch", "seq", 32]), inp("pos", I64, ["batch", "seq"]), inp("cos", F, [8, 8]),
             inp("sin", F, [8, 8])], ["y"], extra_opsets=ms),
    }


# Models compared with ONNX Runtime only, where ONNX's own inference computes otherwise.
RUNTIME_ONLY = {
    "range_float_grid": "ONNX counts float Range lengths in single precision, the runtime in double",
}

# Models whose symbols the runtime needs in particular sizes: two different symbols broadcast
# together run only when one of them is 1.
MODEL_SIZES = {
    "broadcast_two_symbols": [{"N": 1, "M": 5}, {"N": 5, "M": 1}],
    "matmul_two_batch_symbols": [{"N": 1, "M": 4}, {"N": 3, "M": 1}],
}


def int4_tensor(name, dims):
    """An Int4 tensor of ones (the ONNX package here predates the type; 22 is its code)."""
    t = TensorProto()
    t.name, t.data_type = name, 22
    t.dims.extend(dims)
    t.raw_data = bytes([0x11]) * ((int(np.prod(dims)) + 1) // 2)
    return t


def runtime_corpus():
    """Cases where corvane's answer once differed from the runtime's."""
    ms = [("com.microsoft", 1)]
    models = {
        "broadcast_two_symbols": model([n("Add", ["a", "b"], ["y"])], [inp("a", F, ["N", 4]), inp("b", F, ["M", 4])],
                                       ["y"]),
        "matmul_two_batch_symbols": model([n("MatMul", ["a", "b"], ["y"])],
                                          [inp("a", F, ["N", 2, 3]), inp("b", F, ["M", 3, 4])], ["y"]),
        "squeeze_empty_axes": model([n("Squeeze", ["x", "ax"], ["y"])], [inp("x", F, [1, 3, 1])], ["y"],
                                    inits=[numpy_helper.from_array(np.zeros(0, dtype=np.int64), "ax")]),
        "onehot_depth_vector": model([n("OneHot", ["idx", "depth", "vals"], ["y"])], [inp("idx", I64, ["batch", 3])],
                                     ["y"], inits=[i64("depth", [5]), f32("vals", [0, 1])], opset=11),
        # Float contents joined, cut and cast into a target shape; 0.5 cast to Bool is true.
        "concat_float_shape": model(
            [n("Constant", [], ["a"], value=f32("va", [2.0])), n("Constant", [], ["b"], value=f32("vb", [3.0])),
             n("Concat", ["a", "b"], ["f"], axis=0), n("Cast", ["f"], ["t"], to=I64), n("Reshape", ["x", "t"], ["y"])],
            [inp("x", F, [6])], ["y"]),
        "slice_float_shape": model(
            [n("Constant", [], ["a"], value=f32("va", [2.0, 3.0, 4.0])), n("Slice", ["a", "st", "en"], ["f"]),
             n("Cast", ["f"], ["t"], to=I64), n("Reshape", ["x", "t"], ["y"])],
            [inp("x", F, [6])], ["y"], inits=[i64("st", [0]), i64("en", [2])]),
        "cast_float_to_bool_shape": model(
            [n("Constant", [], ["a"], value=f32("va", [0.5, 2.0])), n("Cast", ["a"], ["b"], to=B),
             n("Cast", ["b"], ["t"], to=I64), n("ConstantOfShape", ["t"], ["y"])], [], ["y"]),
        "gather_block_quantized_int4": model(
            [n("GatherBlockQuantized", ["data", "idx", "sc"], ["y"], domain="com.microsoft", block_size=32)],
            [inp("idx", I64, [2, 3]), inp("sc", F, [2, 2])], ["y"], inits=[int4_tensor("data", [2, 64])],
            extra_opsets=ms, ir_version=10),
        "gather_block_quantized_uint8": model(
            [n("GatherBlockQuantized", ["data", "idx", "sc"], ["y"], domain="com.microsoft", block_size=32)],
            [inp("data", TensorProto.UINT8, [2, 32]), inp("idx", I64, [2, 3]), inp("sc", F, [2, 2])], ["y"],
            extra_opsets=ms),
    }
    return models


def grid_corpus():
    """Resize extents times float scales, and float Range bounds, each checked against the runtime."""
    models = {}
    scales = [round(0.1 * k, 1) for k in range(1, 41)] + [0.7, 1.3, 2.1, 1 / 3, 2 / 3, 0.15, 1.55]
    for extent in list(range(1, 33)) + [50, 64, 100, 127, 333, 500, 999, 1000, 1023, 1024]:
        nodes, inits, outs = [], [], []
        for k, sc in enumerate(scales):
            inits.append(f32(f"s{k}", [1, sc]))
            nodes.append(n("Resize", ["x", "", f"s{k}"], [f"y{k}"], mode="nearest"))
            outs.append(f"y{k}")
        models[f"resize_grid_{extent}"] = model(nodes, [inp("x", F, [1, extent])], outs, inits=inits, opset=13)
    nodes, inits, outs = [], [], []
    k = 0
    for start in [0.0, 0.5, -1.3, 0.1]:
        for limit in [0.3, 1.0, 2.9, 7.1, -2.0, 0.9, 10.0]:
            for delta in [0.1, 0.3, 0.7, -0.1, -0.3, 0.2, 0.01]:
                inits += [f32(f"a{k}", start), f32(f"b{k}", limit), f32(f"d{k}", delta)]
                nodes.append(n("Range", [f"a{k}", f"b{k}", f"d{k}"], [f"r{k}"]))
                outs.append(f"r{k}")
                k += 1
    models["range_float_grid"] = model(nodes, [], outs, inits=inits, opset=11)
    return models


def onnx_types(m):
    """ONNX's inferred types by value name; None when ONNX cannot type the model (operators of
    other domains), which leaves such models to the ONNX Runtime comparison."""
    try:
        inferred = onnx.shape_inference.infer_shapes(m, strict_mode=True, data_prop=True)
    except onnx.shape_inference.InferenceError:
        return None
    types = {}
    g = inferred.graph
    for vi in list(g.value_info) + list(g.output) + list(g.input):
        t = vi.type.tensor_type
        if not vi.type.HasField("tensor_type") or t.elem_type == 0:
            continue
        dims = None
        if t.HasField("shape"):
            dims = [d.dim_value if d.HasField("dim_value") else (d.dim_param or None) for d in t.shape.dim]
        types[vi.name] = (t.elem_type, dims)
    return types


def run_tool(tool, paths, prefix=()):
    result = {}
    for i in range(0, len(paths), 200):
        proc = subprocess.run([tool] + list(prefix) + paths[i:i + 200], capture_output=True, text=True, check=False)
        for line in proc.stdout.splitlines():
            entry = json.loads(line)
            result[entry["model"]] = entry
    return result


def compare_value(ours, ref):
    """None when `ours` agrees with the reference type `ref`, else the reason."""
    if ours is None or ours["dtype"] == 0:
        return "not typed by corvane"
    if ours["dtype"] != ref[0]:
        return f"element type {ours['dtype']} != {ref[0]}"
    if ref[1] is None:
        return None
    if ours["dims"] is None:
        return "no shape from corvane"
    if len(ours["dims"]) != len(ref[1]):
        return f"rank {len(ours['dims'])} != {len(ref[1])}"
    for a, b in zip(ours["dims"], ref[1]):
        if isinstance(b, int) and a != b:
            return f"dims {ours['dims']} != {ref[1]}"
        # A name ONNX made up (unk__N) is a dimension it could not compute; a known one here is
        # more precise. A name of the model's own must stay that symbol.
        if isinstance(b, str) and not b.startswith("unk__") and a != b:
            return f"dims {ours['dims']} != {ref[1]}"
    return None


def compare_real(ours, got, sizes, bound):
    """None when the shape ONNX Runtime produced fits the inferred type `ours`. `sizes` holds the
    sizes given to the model's symbols; `bound` the size each other symbol took so far in this run."""
    if ours is None or ours["dims"] is None:
        return "not typed by corvane"
    if ours["dtype"] != got["dtype"]:
        return f"element type {ours['dtype']} != {got['dtype']}"
    if len(ours["dims"]) != len(got["dims"]):
        return f"dims {ours['dims']} != {got['dims']}"
    for a, b in zip(ours["dims"], got["dims"]):
        expected = a if isinstance(a, int) else sizes[a] if a in sizes else bound.setdefault(a, b)
        if b != expected:
            return f"dims {ours['dims']} != {got['dims']} (sizes {sizes})"
    return None


def input_symbols(m):
    names = []
    for vi in m.graph.input:
        for d in vi.type.tensor_type.shape.dim:
            if d.HasField("dim_param") and d.dim_param not in names:
                names.append(d.dim_param)
    return names


# Two assignments of distinct sizes to a model's symbols, in the order they first appear.
DEFAULT_SIZES = ([2, 3, 4, 5, 6, 7], [7, 5, 3, 11, 13, 2])


def size_assignments(name, m):
    if name in MODEL_SIZES:
        return MODEL_SIZES[name]
    symbols = input_symbols(m)
    return [dict(zip(symbols, sizes)) for sizes in DEFAULT_SIZES]


def runtime_copy(m, sizes):
    """The model with its input symbols fixed to `sizes` and every value the main graph computes
    exposed as an output, for ONNX Runtime."""
    c = onnx.ModelProto()
    c.CopyFrom(m)
    for vi in c.graph.input:
        for d in vi.type.tensor_type.shape.dim:
            if d.HasField("dim_param"):
                d.dim_value = sizes[d.dim_param]
    taken = {o.name for o in c.graph.output} | {i.name for i in c.graph.input}
    for node in c.graph.node:
        for o in node.output:
            if o and o not in taken:
                taken.add(o)
                c.graph.output.append(helper.make_empty_tensor_value_info(o))
    return c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--ort-tool")
    ap.add_argument("--testdata")
    ap.add_argument("--work")
    args = ap.parse_args()
    if args.work:
        os.makedirs(args.work, exist_ok=True)
        return check(args, args.work)
    with tempfile.TemporaryDirectory(prefix="corvane-shape-harness-") as work:
        return check(args, work)


def check(args, work):
    passed, failed, more_precise = 0, [], []

    models = corpus()
    paths = {}
    for name, m in models.items():
        path = os.path.join(work, name + ".onnx")
        onnx.save(m, path)
        paths[name] = path
    ours = run_tool(args.tool, list(paths.values()))
    for name, m in models.items():
        entry = ours.get(paths[name], {})
        if "error" in entry:
            failed.append(f"{name}: load failed: {entry['error']}")
            continue
        ref_types = None if name in RUNTIME_ONLY else onnx_types(m)
        if ref_types is None:
            continue
        for value, ref in sorted(ref_types.items()):
            mine = entry["values"].get(value)
            reason = compare_value(mine, ref)
            if not reason and mine and mine["dims"] and ref[1] and any(
                    isinstance(b, str) and b.startswith("unk__") and isinstance(a, int)
                    for a, b in zip(mine["dims"], ref[1])):
                more_precise.append(f"{name}/{value}: {mine['dims']} where ONNX has {ref[1]}")
            if reason and (name, value) not in KNOWN_DIVERGENCES and (name, value) not in ONNX_DIFFERS:
                failed.append(f"{name}/{value}: {reason}")
            else:
                passed += 1

    if args.ort_tool:
        runs = []  # (model name, sizes, path of the runtime copy)
        for name, m in models.items():
            for k, sizes in enumerate(size_assignments(name, m)):
                path = os.path.join(work, f"{name}.ort{k}.onnx")
                onnx.save(runtime_copy(m, sizes), path)
                runs.append((name, sizes, path))
        real = run_tool(args.ort_tool, [r[2] for r in runs], prefix=["1"])
        for name, sizes, path in runs:
            entry, run = ours.get(paths[name], {}), real.get(path, {})
            if "outputs" not in run:
                failed.append(f"{name} at {sizes}: ONNX Runtime: {run.get('error', 'no result')}")
                continue
            graph_outputs = {o.name for o in models[name].graph.output}
            bound = {}
            for value, got in sorted(run["outputs"].items()):
                mine = entry.get("values", {}).get(value)
                if value not in graph_outputs and (mine is None or mine["dims"] is None):
                    continue  # corvane claims nothing about this value
                reason = compare_real(mine, got, sizes, bound)
                if reason and (name, value) not in KNOWN_DIVERGENCES:
                    failed.append(f"{name}/{value} at {sizes}: {reason}")
                else:
                    passed += 1

    if args.testdata and os.path.isdir(args.testdata):
        cases = []
        for root, _, files in sorted(os.walk(args.testdata)):
            if "model.onnx" in files and os.path.isdir(os.path.join(root, "test_data_set_0")):
                cases.append(root)
        # Copies without declared output and intermediate types, so every output shape compared
        # below is inferred, not read from the model.
        stripped = {}
        backend_dir = os.path.join(work, "backend")
        for case in cases:
            m = onnx.load(os.path.join(case, "model.onnx"), load_external_data=False)
            del m.graph.value_info[:]
            for o in m.graph.output:
                o.ClearField("type")
            path = os.path.join(backend_dir, os.path.relpath(case, args.testdata), "model.onnx")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            onnx.save(m, path)
            stripped[case] = path
        results = run_tool(args.tool, list(stripped.values()))
        unresolved = 0
        for case in cases:
            entry = results.get(stripped[case], {})
            if "values" not in entry:
                continue  # refused by the loader; the loader's own test covers that
            m = onnx.load(os.path.join(case, "model.onnx"), load_external_data=False)
            for k, o in enumerate(m.graph.output):
                pb = os.path.join(case, "test_data_set_0", f"output_{k}.pb")
                if not os.path.exists(pb):
                    continue
                t = TensorProto()
                try:
                    with open(pb, "rb") as f:
                        t.ParseFromString(f.read())
                except Exception:  # a sequence or optional output, not a tensor
                    continue
                if t.data_type == 0:
                    continue
                v = entry["values"].get(o.name)
                rel = os.path.relpath(case, args.testdata)
                if v is None or v["dtype"] == 0 or v["dims"] is None or any(not isinstance(d, int) for d in v["dims"]):
                    unresolved += 1
                    continue
                if (rel, o.name) in KNOWN_DIVERGENCES:
                    passed += 1
                elif v["dtype"] != t.data_type or v["dims"] != list(t.dims):
                    failed.append(f"{rel}/{o.name}: inferred {v['dtype']} {v['dims']}, expected {t.data_type} {list(t.dims)}")
                else:
                    passed += 1
        print(f"backend test models: {unresolved} outputs left without a full shape (operators not covered)")

    for line in more_precise:
        print("more precise than ONNX:", line)
    for f in failed:
        print("FAILED", f)
    print(f"{passed} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
