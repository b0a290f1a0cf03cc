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


def io_toy(name, inputs, outputs):
    """inputs: (name, elem_type, dims); outputs: (name, source input, dims). Each output copies
    its source: float sources times one (safe when bound in place), int64 ones cast to float,
    others through Identity."""
    types = {n: t for n, t, _ in inputs}
    one = helper.make_tensor("one", TensorProto.FLOAT, [], [1.0])
    nodes, out_infos = [], []
    for out, src, dims in outputs:
        if types[src] == TensorProto.FLOAT:
            nodes.append(helper.make_node("Mul", [src, "one"], [out]))
        elif types[src] == TensorProto.INT64:
            nodes.append(helper.make_node("Cast", [src], [out], to=TensorProto.FLOAT))
        else:
            nodes.append(helper.make_node("Identity", [src], [out]))
        out_type = TensorProto.FLOAT if types[src] == TensorProto.INT64 else types[src]
        out_infos.append(value(out, out_type, dims))
    used = any(node.op_type == "Mul" for node in nodes)
    return make(name, nodes, [value(*i) for i in inputs], out_infos, initializers=[one] if used else [])


# Decoder-shaped toys for KV pairing, binding and output-selection cases.
_F, _I64 = TensorProto.FLOAT, TensorProto.INT64
_IDS = ("input_ids", _I64, ["b", "s"])
_KV = ["b", 2, "p", 4]
_LOGITS = ("logits", "input_ids", ["b", "s"])
DECODE_TOYS = {
    "decode_kv_int8": ([_IDS, ("past_key_values.0.key", TensorProto.INT8, _KV)],
                       [_LOGITS, ("present.0.key", "past_key_values.0.key", _KV)]),
    "decode_kv_rank2": ([_IDS, ("past_key_values.0.key", _F, ["b", "p"])],
                        [_LOGITS, ("present.0.key", "past_key_values.0.key", ["b", "p"])]),
    "decode_kv_symbolic_heads": ([_IDS, ("past_key_values.0.key", _F, ["b", "h", "p", 4])],
                                 [_LOGITS, ("present.0.key", "past_key_values.0.key", ["b", "h", "p", 4])]),
    "decode_kv_pairing": ([_IDS, ("past_key_values.3.key", _F, _KV), ("past_key_values.3.value", _F, _KV)],
                          [("kv_present_key", "past_key_values.3.key", _KV),
                           ("present.3.value", "past_key_values.3.value", _KV),
                           ("present.5.key", "past_key_values.3.key", _KV), _LOGITS]),
    "decode_kv_echo": ([_IDS, ("past_key_values.0.key", _F, _KV), ("past_key_values.0.value", _F, _KV)],
                       [_LOGITS, ("present.0.key", "past_key_values.0.key", _KV),
                        ("present.0.value", "past_key_values.0.value", _KV)]),
    "decode_kv_output": ([_IDS, ("past_key_values.0.key", _F, _KV)],
                         [("present.0.key", "past_key_values.0.key", _KV), ("output", "input_ids", ["b", "s"])]),
    "decode_kv_hidden_then_logits": ([_IDS, ("past_key_values.0.key", _F, _KV)],
                                     [("hidden", "input_ids", ["b", "s"]),
                                      ("logits", "past_key_values.0.key", _KV),
                                      ("present.0.key", "past_key_values.0.key", _KV)]),
    "decode_kv_no_logits": ([_IDS, ("past_key_values.0.key", _F, _KV)],
                            [("present.0.key", "past_key_values.0.key", _KV)]),
}


def _static(layers, extra=(), outputs=None, logits=True):
    """A static-cache toy: layers are (index, key (type, dims), value (type, dims))."""
    inputs = [_IDS, ("position_ids", _I64, ["b", "s"]), ("write_indices", _I64, ["b"]),
              ("nonpad_kv_seqlen", _I64, ["b"])] + list(extra)
    outs = [_LOGITS] if logits else []
    for n, (kt, kd), (vt, vd) in layers:
        inputs += [(f"key_cache.{n}", kt, kd), (f"value_cache.{n}", vt, vd)]
        outs += [(f"updated_key_cache.{n}", f"key_cache.{n}", kd),
                 (f"updated_value_cache.{n}", f"value_cache.{n}", vd)]
    if outputs is not None:
        outs = [o for o in outs if o[0] in outputs]
    return inputs, outs


_C = (_F, ["b", 8, 4])
STATIC_TOYS = {
    "static_no_nonpad": ([i for i in _static([(0, _C, _C)])[0] if i[0] != "nonpad_kv_seqlen"],
                         _static([(0, _C, _C)])[1]),
    "static_index_01": ([_IDS, ("write_indices", _I64, ["b"]), ("nonpad_kv_seqlen", _I64, ["b"]),
                         ("key_cache.01", _F, ["b", 8, 4])], [_LOGITS]),
    "static_missing_value": ([i for i in _static([(0, _C, _C)])[0] if i[0] != "value_cache.0"],
                             [o for o in _static([(0, _C, _C)])[1] if o[0] != "updated_value_cache.0"]),
    "static_missing_output": _static([(0, _C, _C)], outputs=["logits", "updated_key_cache.0"]),
    "static_int8": _static([(0, (TensorProto.INT8, ["b", 8, 4]), _C)]),
    "static_dynamic_len": _static([(0, (_F, [1, "m", 512]), (_F, [1, "m", 512]))]),
    "static_shape_mismatch": _static([(0, _C, (_F, ["b", 8, 6]))]),
    "static_dtype_mismatch": _static([(0, _C, (TensorProto.FLOAT16, ["b", 8, 4]))]),
    "static_inconsistent_len": _static([(0, _C, _C), (1, (_F, ["b", 16, 4]), (_F, ["b", 16, 4]))]),
    "static_inconsistent_dim": _static([(0, _C, _C), (1, (_F, ["b", 8, 2]), (_F, ["b", 8, 2]))]),
    "static_inconsistent_dtype": _static([(0, _C, _C), (1, (TensorProto.FLOAT16, ["b", 8, 4]),
                                                        (TensorProto.FLOAT16, ["b", 8, 4]))]),
    "static_attention_mask": _static([(0, _C, _C)], extra=[("attention_mask", _I64, ["b", "t"])]),
    "static_no_logits": _static([(0, _C, _C)], logits=False),
    "static_huge": _static([(0, (_F, ["b", 1 << 32, 1 << 32]), (_F, ["b", 1 << 32, 1 << 32]))]),
}

for _name, (_inputs, _outputs) in {**DECODE_TOYS, **STATIC_TOYS}.items():
    MODELS[_name] = lambda n=_name, i=_inputs, o=_outputs: io_toy(n, i, o)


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
