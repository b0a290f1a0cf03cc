import subprocess
import sys

import corvane
from corvane import _corvane

DOC = ("corvane \u2014 ONNX Runtime-backed text generation. Same API as zelm.genai, "
       "implemented on ONNX Runtime.")


def test_module_attributes():
    assert _corvane.__version__ == "0.1.0-dev.4"
    assert _corvane.__doc__ == DOC
    assert corvane.__version__ == _corvane.__version__
    assert _corvane.__name__ == "_corvane" or _corvane.__name__.endswith("._corvane")


def test_import_from_any_working_directory(tmp_path):
    # The extension finds libonnxruntime.so.1 beside itself, not through the working directory.
    out = subprocess.run(
        [sys.executable, "-c", "import corvane; print(corvane.__version__)"],
        cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0.1.0-dev.4"


def test_module_reimport_in_subinterpreter_safe():
    # Multi-phase initialisation: a fresh module object per import of the spec.
    import importlib.util
    spec = importlib.util.find_spec("corvane._corvane")
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    assert m is not _corvane
    assert m.__version__ == "0.1.0-dev.4"
