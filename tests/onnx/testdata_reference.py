"""Describes the main graph of every ONNX backend test model as Python's onnx package decodes it,
one line per item, for the loader's decoding test to compare against.

usage: testdata_reference.py DATA_DIR OUT
"""
import os
import struct
import sys

import onnx
from onnx import numpy_helper


def fnv(data: bytes) -> str:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def tensor(t) -> str:
    if t.data_type == onnx.TensorProto.STRING:
        payload = b"\0".join(t.string_data)
    else:
        arr = numpy_helper.to_array(t)
        payload = arr.astype(arr.dtype.newbyteorder("<")).tobytes()
    return f"{t.data_type}:{','.join(str(d) for d in t.dims)}:{fnv(payload)}"


def f32(v: float) -> str:
    return struct.pack("<f", v).hex()


def attribute(a) -> str:
    A = onnx.AttributeProto
    value = {
        A.INT: lambda: str(a.i),
        A.INTS: lambda: ",".join(str(i) for i in a.ints),
        A.FLOAT: lambda: f32(a.f),
        A.FLOATS: lambda: ",".join(f32(f) for f in a.floats),
        A.STRING: lambda: a.s.hex(),
        A.STRINGS: lambda: ",".join(s.hex() for s in a.strings),
        A.TENSOR: lambda: tensor(a.t),
        A.GRAPH: lambda: f"graph:{len(a.g.node)}",
        A.GRAPHS: lambda: ",".join(f"graph:{len(g.node)}" for g in a.graphs),
    }.get(a.type, lambda: "-")()
    return f"attr {a.name} {a.type} {value}"


def describe(model) -> list:
    g = model.graph
    lines = []
    inits = {t.name for t in g.initializer}
    for t in g.initializer:
        lines.append(f"init {t.name} {tensor(t)}")
    for v in g.input:
        if v.name and v.name not in inits:
            elem = v.type.tensor_type.elem_type if v.type.HasField("tensor_type") else "-"
            lines.append(f"input {v.name} {elem}")
    for v in g.output:
        lines.append(f"output {v.name}")
    for n in g.node:
        domain = "" if n.domain == "ai.onnx" else n.domain
        lines.append(f"node {n.op_type} {domain}|{','.join(n.input)}|{','.join(n.output)}")
        for a in sorted(n.attribute, key=lambda a: a.name):
            lines.append(attribute(a))
    return lines


def main() -> None:
    data, out = sys.argv[1], sys.argv[2]
    with open(out, "w", encoding="utf-8") as f:
        for root, _, files in sorted(os.walk(data)):
            if "model.onnx" not in files:
                continue
            path = os.path.join(root, "model.onnx")
            model = onnx.load(path, load_external_data=False)
            f.write(f"model {os.path.relpath(root, data)}\n")
            for line in describe(model):
                f.write(line + "\n")


if __name__ == "__main__":
    main()
