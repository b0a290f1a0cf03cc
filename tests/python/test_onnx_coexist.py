"""Python's onnx package and corvane in one process, imported in either order.

Both carry an ONNX schema for protobuf; corvane keeps its copy in a private descriptor pool, so
neither import may abort the process or make protobuf complain.
"""
import subprocess
import sys

import pytest

import corvane

IMPORTS = {
    "onnx_then_corvane": "import onnx\nimport corvane\n",
    "corvane_then_onnx": "import corvane\nimport onnx\n",
}

# After both imports, onnx's own message classes must still work: build, check, encode, decode.
USE_BOTH = """
from google.protobuf import text_format
from onnx import TensorProto, helper
graph = helper.make_graph(
    [helper.make_node("Relu", ["x"], ["y"])], "g",
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])])
model = helper.make_model(graph)
onnx.checker.check_model(model)
assert onnx.ModelProto.FromString(model.SerializeToString()) == model
assert "Relu" in text_format.MessageToString(model)
print(corvane.__version__)
"""


@pytest.mark.parametrize("order", sorted(IMPORTS))
def test_onnx_and_corvane_in_one_process(order):
    out = subprocess.run([sys.executable, "-c", IMPORTS[order] + USE_BOTH],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == corvane.__version__
    assert "libprotobuf" not in out.stderr, out.stderr
