"""Writes pairs <name>.textproto / <name>.bin for the text-format conversion tests.

The expected binary of each pair is made without the C++ code under test:
- helper_model: built with onnx.helper, written as text by Python's text_format, and encoded by
  Python's onnx package; that encoding is then re-encoded under the schema being tested
  (proto3 packs repeated scalars, onnx 1.12's proto2 classes do not). Decoding the result with
  onnx's own ModelProto must give back the model, which checks the schema's field numbers.
- data/*.textproto: parsed by Python's pure-Python text_format into classes built from the
  schema, then encoded.
"""
import argparse
import pathlib
import subprocess
import tempfile

import numpy as np
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, text_format
from onnx import TensorProto, helper, numpy_helper


def schema_model_class(protoc, proto):
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "set.pb"
        subprocess.run([protoc, f"--proto_path={proto.parent}", f"--descriptor_set_out={out}",
                        proto.name], check=True)
        files = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return message_factory.MessageFactory(pool).GetPrototype(
        pool.FindMessageTypeByName("onnx.ModelProto"))


def helper_model():
    f32 = TensorProto.FLOAT
    then_branch = helper.make_graph(
        [helper.make_node("Identity", ["y1"], ["t_out"])], "then_body", [],
        [helper.make_tensor_value_info("t_out", f32, None)])
    else_branch = helper.make_graph(
        [helper.make_node("Neg", ["y1"], ["e_out"], name="neg \"quoted\"")], "else_body", [],
        [helper.make_tensor_value_info("e_out", f32, None)])
    nodes = [
        helper.make_node("MatMul", ["x", "w"], ["y0"], name="mm", doc_string="matmul"),
        helper.make_node("Add", ["y0", "b"], ["y1"]),
        helper.make_node("ReduceSum", ["y1", "axes"], ["r"], keepdims=0),
        helper.make_node("If", ["cond"], ["z"], then_branch=then_branch, else_branch=else_branch),
        helper.make_node(
            "Custom", ["z", ""], ["c0", "c1"], domain="com.example",
            f=0.25, i=-3, s=b"bytes\x00\x01\xff", ints=[1, -2, 1 << 40], floats=[1.0, 2.5, float("inf")],
            strings=[b"p", b"q"], t=helper.make_tensor("t", TensorProto.INT32, [3], [7, -8, 9]),
            tensors=[helper.make_tensor("d", TensorProto.DOUBLE, [1], [0.125])],
            tp=helper.make_tensor_type_proto(TensorProto.BFLOAT16, ["n", 2])),
        helper.make_node("Fn", ["c0"], ["out"], domain="com.example"),
    ]
    initializers = [
        numpy_helper.from_array(np.arange(8, dtype=np.float32).reshape(4, 2), "w"),
        helper.make_tensor("b", f32, [2], [0.5, -1.5]),
        helper.make_tensor("axes", TensorProto.INT64, [1], [-1]),
        helper.make_tensor("names", TensorProto.STRING, [2], [b"a", b"\xff\xfe"]),
        helper.make_tensor("u64", TensorProto.UINT64, [2], [1, 1 << 63]),
    ]
    sparse = helper.make_sparse_tensor(
        helper.make_tensor("sp_values", f32, [2], [1.0, 2.0]),
        helper.make_tensor("sp_indices", TensorProto.INT64, [2], [0, 5]), [8])
    graph = helper.make_graph(
        nodes, "main", [helper.make_tensor_value_info("x", f32, ["batch", 4]),
                        helper.make_tensor_value_info("cond", TensorProto.BOOL, [])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT16, ["batch", None])],
        initializer=initializers, doc_string="graph doc",
        value_info=[helper.make_tensor_value_info("y0", f32, ["batch", 2])],
        sparse_initializer=[sparse])
    function = helper.make_function(
        "com.example", "Fn", ["a"], ["b"],
        [helper.make_node("Cast", ["a"], ["b"], to=TensorProto.FLOAT16)],
        [helper.make_opsetid("", 17)], attributes=["unused"])
    model = helper.make_model(
        graph, ir_version=8, producer_name="corvane-tests", producer_version="1",
        opset_imports=[helper.make_opsetid("", 17), helper.make_opsetid("com.example", 1)],
        functions=[function], doc_string="model doc", model_version=3, domain="ai.test")
    helper.set_model_props(model, {"author": "tests", "note": "multi\nline \"q\""})
    return model


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--protoc", required=True)
    parser.add_argument("--proto", required=True, type=pathlib.Path)
    parser.add_argument("--data", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    model_class = schema_model_class(args.protoc, args.proto)

    model = helper_model()
    text = text_format.MessageToString(model)
    assert text.startswith("ir_version: 8\n")
    encoded = model_class.FromString(model.SerializeToString())
    expected = encoded.SerializeToString(deterministic=True)
    assert not encoded.UnknownFields(), "the schema lacks fields that onnx writes"
    by_name = text_format.Parse(text, model_class()).SerializeToString(deterministic=True)
    assert by_name == expected, "the schema's field names and numbers disagree with onnx's"
    (args.out / "helper_model.textproto").write_text(text, encoding="utf-8")
    (args.out / "helper_model.bin").write_bytes(expected)

    for source in sorted(args.data.glob("*.textproto")):
        message = text_format.Parse(source.read_text(encoding="utf-8"), model_class())
        (args.out / source.name).write_text(source.read_text(encoding="utf-8"), encoding="utf-8")
        (args.out / (source.stem + ".bin")).write_bytes(message.SerializeToString(deterministic=True))


if __name__ == "__main__":
    main()
