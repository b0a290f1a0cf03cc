#!/usr/bin/python3
"""Writes the tiny ONNX models the ONNX Runtime layer's tests open.

Usage: make_models.py OUT_DIR [NAME ...]  (all models when no name is given)

Each function decorated with @model returns a ModelProto and is written as OUT_DIR/<name>.onnx.
To add a model, add one such function.
"""
import pathlib
import sys

import onnx
from onnx import TensorProto, helper

MODELS = {}


def model(fn):
    MODELS[fn.__name__] = fn
    return fn


def value(name, elem_type, shape):
    return helper.make_tensor_value_info(name, elem_type, shape)


def make(name, nodes, inputs, outputs, initializers=(), opset=17, metadata=None):
    graph = helper.make_graph(nodes, name, inputs, outputs, list(initializers))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)],
                          producer_name="corvane-tests")
    m.ir_version = 8
    for key, val in (metadata or {}).items():
        entry = m.metadata_props.add()
        entry.key, entry.value = key, val
    onnx.checker.check_model(m)
    return m


@model
def add_mul():
    """sum = a + b, prod = a * b, diff = a - b over float vectors of any length n."""
    f = TensorProto.FLOAT
    return make("add_mul",
                [helper.make_node("Add", ["a", "b"], ["sum"]),
                 helper.make_node("Mul", ["a", "b"], ["prod"]),
                 helper.make_node("Sub", ["a", "b"], ["diff"])],
                [value("a", f, ["n"]), value("b", f, ["n"])],
                [value("sum", f, ["n"]), value("prod", f, ["n"]), value("diff", f, ["n"])])


@model
def casts():
    """x (float [b, n]) cast to half (x_f16) and bfloat16 (x_bf16); ids (int64 [b, n]) + 1."""
    f = TensorProto.FLOAT
    one = helper.make_tensor("one", TensorProto.INT64, [], [1])
    return make("casts",
                [helper.make_node("Cast", ["x"], ["x_f16"], to=TensorProto.FLOAT16),
                 helper.make_node("Cast", ["x"], ["x_bf16"], to=TensorProto.BFLOAT16),
                 helper.make_node("Add", ["ids", "one"], ["ids_next"])],
                [value("x", f, ["b", "n"]), value("ids", TensorProto.INT64, ["b", "n"])],
                [value("x_f16", TensorProto.FLOAT16, ["b", "n"]),
                 value("x_bf16", TensorProto.BFLOAT16, ["b", "n"]),
                 value("ids_next", TensorProto.INT64, ["b", "n"])],
                initializers=[one])


@model
def int_outputs():
    """x (int32 [n]) as y, and cast to double (an element type tensors do not take over)."""
    return make("int_outputs",
                [helper.make_node("Identity", ["x"], ["y"]),
                 helper.make_node("Cast", ["x"], ["as_double"], to=TensorProto.DOUBLE)],
                [value("x", TensorProto.INT32, ["n"])],
                [value("y", TensorProto.INT32, ["n"]), value("as_double", TensorProto.DOUBLE, ["n"])])


# Identity models whose custom metadata drives the share-buffer flag: (name, metadata).
SHARE_BUFFER_CASES = [
    ("share_buffer_upper_true", {"past_present_share_buffer": "TRUE"}),
    ("share_buffer_mixed_on", {"past_present_share_buffer": "On"}),
    ("share_buffer_blank_one", {"past_present_share_buffer": " 1"}),
    ("share_buffer_two", {"past_present_share_buffer": "2"}),
    ("share_buffer_dotted_yes", {"past.present.share_buffer": "yes"}),
    ("share_buffer_zero_then_on", {"past_present_share_buffer": "0",
                                   "past.present.share_buffer": "on"}),
    ("share_buffer_other_key", {"producer_note": "true"}),
]


def identity(name, metadata):
    f = TensorProto.FLOAT
    return make(name, [helper.make_node("Identity", ["x"], ["y"])],
                [value("x", f, ["n"])], [value("y", f, ["n"])], metadata=metadata)


for _name, _metadata in SHARE_BUFFER_CASES:
    MODELS[_name] = lambda n=_name, m=_metadata: identity(n, m)


@model
def sequence_input():
    """seq (a sequence of float tensors) -> its length: an input that is not a tensor."""
    seq = helper.make_tensor_sequence_value_info("seq", TensorProto.FLOAT, None)
    return make("sequence_input", [helper.make_node("SequenceLength", ["seq"], ["len"])],
                [seq], [value("len", TensorProto.INT64, [])])


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    out = pathlib.Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    names = argv[2:] or sorted(MODELS)
    for name in names:
        if name not in MODELS:
            sys.exit(f"unknown model {name!r}; known: {', '.join(sorted(MODELS))}")
        onnx.save(MODELS[name](), str(out / f"{name}.onnx"))


if __name__ == "__main__":
    main(sys.argv)
