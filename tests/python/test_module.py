import inspect
import subprocess
import sys

import pytest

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
        cwd=tmp_path, capture_output=True, text=True, check=True, timeout=120)
    assert out.stdout.strip() == "0.1.0-dev.4"


def test_module_reimport_in_subinterpreter_safe():
    # Multi-phase initialisation: a fresh module object per import of the spec.
    import importlib.util
    spec = importlib.util.find_spec("corvane._corvane")
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    assert m is not _corvane
    assert m.__version__ == "0.1.0-dev.4"


SIGNATURES = {
    "from_dir": "(model_dir, *, num_gpu_pages=None, page_size=None)",
    "generate": "($self, prompt, *, max_tokens=128, temperature=1.0, top_p=1.0, top_k=0, "
                "seed=None, stop=None)",
    "generate_stream": "($self, prompt, callback, *, max_tokens=128, temperature=1.0, top_p=1.0, "
                       "top_k=0, seed=None, stop=None)",
    "tokenize": "($self, text)",
}


@pytest.mark.parametrize("cls,name", [(_corvane.Engine, "Engine"),
                                      (_corvane.GenerateResult, "GenerateResult")])
def test_classes_are_named_in_package_and_cannot_be_constructed(cls, name):
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("corvane", name, name)
    assert repr(cls) == f"<class 'corvane.{name}'>"
    assert getattr(corvane, name) is cls
    assert cls.__doc__ == ""
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("method", sorted(SIGNATURES))
def test_method_text_signatures(method):
    fn = getattr(_corvane.Engine, method)
    assert fn.__text_signature__ == SIGNATURES[method]
    assert fn.__qualname__ == f"Engine.{method}"
    # The signature is the whole docstring.
    assert fn.__doc__ is None
    # The interpreter can parse it into a signature.
    assert str(inspect.signature(fn)) == SIGNATURES[method].replace("$self", "self, /")
