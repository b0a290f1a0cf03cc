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


# ---------------------------------------------------------------------------------------------
# Proposer heads. Each toy computes small, checkable numbers from its inputs so that a test can
# read positions, attention-mask lengths, the positions held in its own KV and KV contents back
# from the outputs. The "step" toys also pick a token t in [0, 8): their logits are -(v - t)^2
# over v = 0..7 (argmax t), t = (sum of chosen inputs) mod 8.


class _Nodes:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def op(self, op_type, inputs, out=None, **attrs):
        self.count += 1
        out = out or f"{op_type.lower()}_{self.count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def const(self, values, dtype=TensorProto.FLOAT, dims=None):
        self.count += 1
        name = f"c_{self.count}"
        if isinstance(values, (list, tuple)):
            values, shape = list(values), [len(values)]
        else:
            values, shape = [values], []
        self.inits.append(helper.make_tensor(name, dtype, dims if dims is not None else shape, values))
        return name

    def channel(self, x, index, axis=-1):
        """x[..., index:index+1] along `axis` (kept)."""
        return self.op("Slice", [x, self.const([index], TensorProto.INT64),
                                 self.const([index + 1], TensorProto.INT64),
                                 self.const([axis], TensorProto.INT64)])

    def like(self, x, scalar):
        """`scalar` (any shape that broadcasts) broadcast to the shape of x [b, s, 1]."""
        return self.op("Add", [self.op("Mul", [x, self.const(0.0)]), scalar])

    def total(self, x):
        return self.op("ReduceSum", [x], keepdims=0)

    def peak(self, t):
        """-(v - t)^2 for v in 0..7 from t [b, s, 1]: logits [b, s, 8] whose argmax is t."""
        diff = self.op("Sub", [self.const([float(v) for v in range(8)]), t])
        return self.op("Neg", [self.op("Mul", [diff, diff])])

    def mod8(self, x):
        return self.op("Mod", [x, self.const(8.0)], fmod=1)


def _probe_common(g, positions_in, mask_in, present_key):
    """[pos, mask_len, T, sum(present_key)] as four [b, s, 1] tensors."""
    pos = g.op("Unsqueeze", [g.op("Cast", [positions_in], to=_F), g.const([2], TensorProto.INT64)])
    mask_len = g.like(pos, g.op("Cast", [g.op("ReduceSum", [mask_in], keepdims=0)], to=_F))
    kv_len = g.like(pos, g.op("Cast", [g.op("Gather", [g.op("Shape", [present_key]),
                                                       g.const(2, TensorProto.INT64)])], to=_F))
    return pos, mask_len, kv_len, g.like(pos, g.total(present_key))


def eagle3_head(kv=True):
    """hidden 5, fused 15, vocab 8. present.0.key/value append inputs_embeds / recycled_hidden;
    next_hidden = [pos, mask_len, T, sum(present.0.key), sum of the row's position ids] with T
    the positions in present.0.key (mask_len and 0 without KV); draft_logits peak at
    t = (inputs_embeds[0] + fused_hidden[0] + recycled_hidden[0] + T) mod 8."""
    g = _Nodes()
    embeds, fused, recycled = "Model.Inputs_Embeds", "fused_hidden", "head.recycled_hidden"
    inputs = [value(embeds, _F, ["b", "s", 5]), value(fused, _F, ["b", "s", 15]),
              value(recycled, _F, ["b", "s", 5]), value("attention_mask", _I64, ["b", "t"]),
              value("position_ids", _I64, ["b", "s"])]
    outputs = [value("draft_logits", _F, ["b", "s", 8]), value("next_hidden", _F, ["b", "s", 5])]
    if kv:
        for kind in ("key", "value"):
            inputs.append(value(f"past_key_values.0.{kind}", _F, ["b", 1, "p", 5]))
            outputs.append(value(f"present.0.{kind}", _F, ["b", 1, "t", 5]))
        for kind, src in (("key", embeds), ("value", recycled)):
            g.op("Concat", [f"past_key_values.0.{kind}", g.op("Unsqueeze", [src, g.const([1], TensorProto.INT64)])],
                 out=f"present.0.{kind}", axis=2)
        pos, mask_len, kv_len, kv_sum = _probe_common(g, "position_ids", "attention_mask", "present.0.key")
    else:
        pos, mask_len, _, _ = _probe_common(g, "position_ids", "attention_mask", embeds)
        kv_len = kv_sum = g.like(pos, g.const(0.0))
    pos_sum = g.like(pos, g.op("ReduceSum", [pos, g.const([1], TensorProto.INT64)], keepdims=1))
    g.op("Concat", [pos, mask_len, kv_len, kv_sum, pos_sum], out="next_hidden", axis=-1)
    t = g.mod8(g.op("Sum", [g.channel(embeds, 0), g.channel(fused, 0), g.channel(recycled, 0), kv_len]))
    g.op("Identity", [g.peak(t)], out="draft_logits")
    return make("eagle3_head", g.nodes, inputs, outputs, g.inits)


def mtp_head(hc=1, elem=_F):
    """hidden 6. mtp_hidden = [t, 1, pos, mask_len, T, sum(present.0.key)] with
    t = (inputs_embeds[0] + h + T) mod 8, h = hidden_states[2] (hc 1) or hidden_states[1][0]
    (hc 2, layout [b, s, 2, 6]); with hc 2 also mtp_state = hidden_states + 1. present.0.key /
    value append inputs_embeds / hidden_states (the first copy). `elem` is the element type of
    the activations and the KV; the arithmetic runs in float."""
    g = _Nodes()
    hs_dims = ["b", "s", 6] if hc == 1 else ["b", "s", hc, 6]
    inputs = [value("inputs_embeds", elem, ["b", "s", 6]), value("hidden_states", elem, hs_dims),
              value("attention_mask", _I64, ["b", "t"]), value("position_ids", _I64, ["b", "s"]),
              value("past_key_values.0.key", elem, ["b", 1, "p", 6]),
              value("past_key_values.0.value", elem, ["b", 1, "p", 6])]
    outputs = [value("mtp_hidden", elem, ["b", "s", 6]),
               value("present.0.key", elem, ["b", 1, "t", 6]), value("present.0.value", elem, ["b", 1, "t", 6])]
    f32 = (lambda x: x) if elem == _F else (lambda x: g.op("Cast", [x], to=_F))
    back = (lambda x, out: g.op("Identity", [x], out=out)) if elem == _F else (
        lambda x, out: g.op("Cast", [x], out=out, to=elem))
    embeds, states = f32("inputs_embeds"), f32("hidden_states")
    first = states if hc == 1 else g.op("Squeeze", [g.channel(states, 0, axis=2), g.const([2], TensorProto.INT64)])
    for kind, src in (("key", "inputs_embeds"), ("value", None)):
        src = src or (first if elem == _F else g.op("Cast", [first], to=elem))
        g.op("Concat", [f"past_key_values.0.{kind}", g.op("Unsqueeze", [src, g.const([1], TensorProto.INT64)])],
             out=f"present.0.{kind}", axis=2)
    pos, mask_len, kv_len, kv_sum = _probe_common(g, "position_ids", "attention_mask", f32("present.0.key"))
    h = g.channel(states, 2) if hc == 1 else g.op("Squeeze", [g.channel(g.channel(states, 1, axis=2), 0),
                                                              g.const([2], TensorProto.INT64)])
    t = g.mod8(g.op("Sum", [g.channel(embeds, 0), h, kv_len]))
    back(g.op("Concat", [t, g.like(pos, g.const(1.0)), pos, mask_len, kv_len, kv_sum], axis=-1), "mtp_hidden")
    if hc != 1:
        outputs.append(value("mtp_state", elem, hs_dims))
        back(g.op("Add", [states, g.const(1.0)]), "mtp_state")
    return make("mtp_head", g.nodes, inputs, outputs, g.inits)


def shared_kv_probe():
    """projected 2 (inputs_embeds width 4), vocab 6; groups layer0 (2 heads x 3) with inputs
    SHARED_KV.Layer0.Key / shared_kv.layer0.value, and layer1 (1 head x 2). logits = [pos,
    mask_len, sum(layer0 key), sum(layer0 value), sum(layer1 key), sum(layer1 value)];
    projected_state = inputs_embeds[2:4] + 1."""
    g = _Nodes()
    kv = [("SHARED_KV.Layer0.Key", 2, 3), ("shared_kv.layer0.value", 2, 3),
          ("shared_kv.layer1.key", 1, 2), ("shared_kv.layer1.value", 1, 2)]
    inputs = [value("inputs_embeds", _F, ["b", "s", 4]), value("attention_mask", _I64, ["b", "l"]),
              value("position_ids", _I64, ["b", "s"])] + [value(n, _F, ["b", h, "l", d]) for n, h, d in kv]
    pos = g.op("Unsqueeze", [g.op("Cast", ["position_ids"], to=_F), g.const([2], TensorProto.INT64)])
    mask_len = g.like(pos, g.op("Cast", [g.op("ReduceSum", ["attention_mask"], keepdims=0)], to=_F))
    sums = [g.like(pos, g.total(n)) for n, _, _ in kv]
    g.op("Concat", [pos, mask_len] + sums, out="logits", axis=-1)
    tail = g.op("Slice", ["inputs_embeds", g.const([2], TensorProto.INT64), g.const([4], TensorProto.INT64),
                          g.const([2], TensorProto.INT64)])
    g.op("Add", [tail, g.const(1.0)], out="projected_state")
    return make("shared_kv_probe", g.nodes, inputs,
                [value("logits", _F, ["b", "s", 6]), value("projected_state", _F, ["b", "s", 2])], g.inits)


def shared_kv_step():
    """projected 2, vocab 8, one group layer0 (1 head x 1): logits peak at
    t = (inputs_embeds[0] + inputs_embeds[2] + pos + sum(layer0 key)) mod 8, projected_state =
    [t, pos]."""
    g = _Nodes()
    inputs = [value("inputs_embeds", _F, ["b", "s", 4]), value("position_ids", _I64, ["b", "s"]),
              value("shared_kv.layer0.key", _F, ["b", 1, "l", 1]),
              value("shared_kv.layer0.value", _F, ["b", 1, "l", 1])]
    pos = g.op("Unsqueeze", [g.op("Cast", ["position_ids"], to=_F), g.const([2], TensorProto.INT64)])
    keys = g.like(pos, g.op("Add", [g.total("shared_kv.layer0.key"),
                                    g.op("Mul", [g.total("shared_kv.layer0.value"), g.const(0.0)])]))
    t = g.mod8(g.op("Sum", [g.channel("inputs_embeds", 0), g.channel("inputs_embeds", 2), pos, keys]))
    g.op("Identity", [g.peak(t)], out="logits")
    g.op("Concat", [t, pos], out="projected_state", axis=-1)
    return make("shared_kv_step", g.nodes, inputs,
                [value("logits", _F, ["b", "s", 8]), value("projected_state", _F, ["b", "s", 2])], g.inits)


MODELS.update({
    "eagle3_head": eagle3_head,
    "eagle3_head_no_kv": lambda: eagle3_head(kv=False),
    "mtp_head": mtp_head,
    "mtp_head_hc2": lambda: mtp_head(hc=2),
    "mtp_head_f16": lambda: mtp_head(elem=TensorProto.FLOAT16),
    "shared_kv_probe": shared_kv_probe,
    "shared_kv_step": shared_kv_step,
})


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
