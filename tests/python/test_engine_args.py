"""Argument conversion and the checks of from_dir, generate, generate_stream and tokenize: which
error comes first, its type and its exact text."""

import math
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import corvane
from conftest import fixture_reference, package

NOT_FOUND = ("genai model directory not found: {}. Pass a directory containing the model ONNX "
             "graph(s), tokenizer.json, and model metadata/config.")
NOT_A_DIR = ("genai model path is not a directory: {}. Engine.from_dir expects a model directory, "
             "not an individual .onnx file.")
LOAD_FAILED = ("failed to load genai model from {}: {}. Verify the directory contains compatible "
               "ONNX graph(s), tokenizer.json, and inference_metadata.yaml or genai_config.json.")
PATH_TYPE = "Engine.from_dir(model_dir): expected a filesystem path (str/os.PathLike)"
PAGE_SIZE = "page_size must be greater than zero when provided"
CALLBACK = "callback must be callable and accept (text, token_id, finish_reason)"
EMPTY_PROMPT = "prompt must not be empty; pass text containing at least one model token"
MAX_TOKENS = "max_tokens must be greater than zero; choose the maximum number of new tokens"
TEMPERATURE = "temperature must be finite and non-negative; use 0 for greedy decoding"
TOP_P = "top_p must be finite and between 0 and 1 inclusive"


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 0.5


def noted(excinfo, name):
    """Whether the exception carries a note naming the parameter."""
    return any(f"'{name}'" in note for note in getattr(excinfo.value, "__notes__", []))


# ---------------------------------------------------------------------------------------------
# from_dir


def test_path_checks_in_order(tmp_path):
    missing = tmp_path / "missing"
    a_file = tmp_path / "decoder.onnx"
    a_file.write_bytes(b"")
    q = lambda p: '"' + str(p) + '"'  # noqa: E731 (these paths need no escaping)

    with pytest.raises(TypeError) as e:
        corvane.Engine.from_dir(Unprintable())
    assert str(e.value) == PATH_TYPE
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(str(missing))
    assert str(e.value) == NOT_FOUND.format(q(missing))
    # The path checks come before the page size check.
    with pytest.raises(FileNotFoundError):
        corvane.Engine.from_dir(missing, page_size=0)
    with pytest.raises(ValueError) as e:
        corvane.Engine.from_dir(a_file, page_size=0)
    assert str(e.value) == NOT_A_DIR.format(q(a_file))
    with pytest.raises(ValueError) as e:
        corvane.Engine.from_dir(tmp_path, page_size=0)
    assert str(e.value) == PAGE_SIZE
    # A bytes path is taken by its str() form, b'...', which names no directory.
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(os.fsencode(tmp_path))
    assert str(e.value) == NOT_FOUND.format(f"\"b'{tmp_path}'\"")
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(None)
    assert str(e.value) == NOT_FOUND.format('"None"')


def test_path_in_messages_is_quoted_with_escapes(tmp_path):
    name = 'a"b\\c\nd\te\rf\x01g\x7fh\u00e9i\u200bj'
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(tmp_path / name)
    want = f'"{tmp_path}/a\\"b\\\\c\\nd\\te\\rf\\u{{1}}g\\u{{7f}}h\u00e9i\\u{{200b}}j"'
    assert str(e.value) == NOT_FOUND.format(want)
    # A lone surrogate cannot be UTF-8: it becomes U+FFFD, a printable character.
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(str(tmp_path / "x\udc80y"))
    assert str(e.value) == NOT_FOUND.format(f'"{tmp_path}/x\ufffdy"')
    # An embedded NUL names no file (and does not cut the path short).
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(str(tmp_path) + "\0")
    assert str(e.value) == NOT_FOUND.format(f'"{tmp_path}\\0"')


def test_path_in_messages_is_whole_up_to_the_longest_a_system_opens_and_cut_beyond(tmp_path):
    # 4095 bytes, the longest path Linux takes, is quoted whole.
    longest = str(tmp_path) + "/" + "d" * (4094 - len(str(tmp_path)))
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(longest)
    assert str(e.value) == NOT_FOUND.format(f'"{longest}"')
    # 10 MB is cut to an excerpt that says how much is left out (never inside a character).
    absurd = str(tmp_path) + "/" + "\u00e9" * 5_000_000
    with pytest.raises(FileNotFoundError) as e:
        corvane.Engine.from_dir(absurd)
    shown = absurd.encode()[:4096].decode(errors="ignore")
    left = len(absurd.encode()) - len(shown.encode())
    assert str(e.value) == NOT_FOUND.format(f'"{shown}\u2026 ({left} more bytes)"')


@pytest.mark.parametrize("kwargs,exc,param", [
    ({"num_gpu_pages": -1}, OverflowError, "num_gpu_pages"),
    ({"num_gpu_pages": 1.0}, TypeError, "num_gpu_pages"),
    ({"page_size": -1}, OverflowError, "page_size"),
    ({"page_size": "16"}, TypeError, "page_size"),
    ({"num_gpu_pages": 2 ** 64}, OverflowError, "num_gpu_pages"),
])
def test_from_dir_converts_numbers_before_looking_at_the_path(kwargs, exc, param):
    # The path would fail too; the conversion error must win.
    with pytest.raises(exc) as e:
        corvane.Engine.from_dir(Unprintable(), **kwargs)
    assert noted(e, param)


@pytest.mark.parametrize("call", [
    lambda: corvane.Engine.from_dir(),
    lambda: corvane.Engine.from_dir("x", 16),
    lambda: corvane.Engine.from_dir("x", pages=16),
    lambda: corvane.Engine.from_dir("x", model_dir="y"),
])
def test_from_dir_binding_errors(call):
    with pytest.raises(TypeError):
        call()


def corrupt_graph(pkg):
    shutil.copytree(package("standard"), pkg, ignore=shutil.ignore_patterns("reference"))
    (pkg / "decoder.onnx").write_bytes(b"\x08\x07\x12\x03not an onnx model")


@pytest.mark.parametrize("make,causes", [
    (lambda pkg: pkg.mkdir(), ["tokenizer.json not found"]),
    # The runtime's own words, with no hint to a backend this build refuses.
    (corrupt_graph, ["Failed to load ORT session", "Protobuf parsing failed"]),
], ids=["empty directory", "corrupt graph"])
def test_load_failure_carries_its_causes(tmp_path, make, causes):
    pkg = tmp_path / "pkg"
    make(pkg)
    with pytest.raises(ValueError) as e:
        corvane.Engine.from_dir(pkg)
    head, tail = LOAD_FAILED.split("{}: {}")
    head += f'"{pkg}": '
    message = str(e.value)
    assert message.startswith(head) and message.endswith(tail), message
    cause = message[len(head):-len(tail)]
    positions = [cause.find(c) for c in causes]
    assert -1 not in positions and positions == sorted(positions), message
    assert "native" not in cause, message


@pytest.mark.parametrize("pages,cause", [
    (0, "num_gpu_pages must be greater than zero"),
    (2 ** 32 + 1, "num_gpu_pages 4294967297 exceeds the 32-bit page id space"),
])
def test_page_counts_a_cache_cannot_use_are_load_errors(pages, cause):
    with pytest.raises(ValueError) as e:
        corvane.Engine.from_dir(package("standard"), num_gpu_pages=pages)
    head, _ = LOAD_FAILED.split("{}: {}")
    assert str(e.value).startswith(head + f'"{package("standard")}": {cause}'), str(e.value)


def test_a_request_longer_than_the_context_ends_at_it():
    # The demo's context is 256 tokens: whatever max_tokens asks, no more can be generated, and
    # admission reserves no more than that.
    engine = corvane.Engine.from_dir(package("demo"), page_size=65536)
    prompt = "The president said that"
    out = engine.generate(prompt, max_tokens=10 ** 7, temperature=0)
    assert out.finish_reason == "length"
    assert len(engine.tokenize(prompt)) + len(out.token_ids) == 256


@pytest.mark.parametrize("kwargs", [{}, {"num_gpu_pages": None, "page_size": None},
                                    {"num_gpu_pages": Index(64), "page_size": True}])
def test_from_dir_accepts_path_objects_and_optional_numbers(kwargs):
    engine = corvane.Engine.from_dir(pathlib.Path(package("standard")), **kwargs)
    assert type(engine) is corvane.Engine
    _, want = fixture_reference("standard")
    assert engine.generate("Once upon a time", max_tokens=len(want), temperature=0).token_ids == want


# ---------------------------------------------------------------------------------------------
# generate and generate_stream

CHECKS = [
    # (kwargs, exception, message); the first failing check in order is reported.
    ({"prompt": ""}, ValueError, EMPTY_PROMPT),
    ({"prompt": "", "max_tokens": 0, "temperature": -1.0}, ValueError, EMPTY_PROMPT),
    ({"max_tokens": 0}, ValueError, MAX_TOKENS),
    ({"max_tokens": 0, "temperature": -1.0, "top_p": 2.0}, ValueError, MAX_TOKENS),
    ({"temperature": -1.0}, ValueError, TEMPERATURE),
    ({"temperature": math.nan}, ValueError, TEMPERATURE),
    ({"temperature": math.inf}, ValueError, TEMPERATURE),
    # Finite as a double, infinite once narrowed to 32 bits.
    ({"temperature": 1e39}, ValueError, TEMPERATURE),
    ({"temperature": -1e-30, "top_p": 2.0}, ValueError, TEMPERATURE),
    ({"top_p": 1.0000001}, ValueError, TOP_P),
    ({"top_p": -0.5}, ValueError, TOP_P),
    ({"top_p": math.nan}, ValueError, TOP_P),
    ({"top_p": -math.inf}, ValueError, TOP_P),
]


def call(engine, stream, kwargs, callback=lambda *a: None):
    kwargs = dict(kwargs)
    prompt = kwargs.pop("prompt", "Once upon a time")
    if stream:
        return engine.generate_stream(prompt, callback, **kwargs)
    return engine.generate(prompt, **kwargs)


@pytest.mark.parametrize("stream", [False, True], ids=["generate", "generate_stream"])
@pytest.mark.parametrize("kwargs,exc,message", CHECKS)
def test_request_checks(engine, stream, kwargs, exc, message):
    calls = []
    with pytest.raises(exc) as e:
        call(engine, stream, kwargs, callback=lambda *a: calls.append(a))
    assert str(e.value) == message
    assert calls == []


CONVERSIONS = [
    # (kwargs, exception, parameter); conversion runs in signature order, before any check.
    ({"prompt": None}, TypeError, "prompt"),
    ({"prompt": b"Once"}, TypeError, "prompt"),
    ({"prompt": "\ud800"}, UnicodeEncodeError, "prompt"),
    ({"prompt": 5, "max_tokens": -1}, TypeError, "prompt"),
    ({"prompt": "", "max_tokens": None}, TypeError, "max_tokens"),
    ({"max_tokens": -1, "temperature": "hot"}, OverflowError, "max_tokens"),
    ({"max_tokens": 2 ** 64}, OverflowError, "max_tokens"),
    ({"max_tokens": 1.0}, TypeError, "max_tokens"),
    ({"temperature": None}, TypeError, "temperature"),
    ({"temperature": "0"}, TypeError, "temperature"),
    ({"top_p": None}, TypeError, "top_p"),
    ({"top_k": -1}, OverflowError, "top_k"),
    ({"top_k": 1.5}, TypeError, "top_k"),
    ({"seed": -1}, OverflowError, "seed"),
    ({"seed": "7"}, TypeError, "seed"),
    ({"stop": "x"}, TypeError, "stop"),
    ({"stop": ["x", 1]}, TypeError, "stop"),
    ({"stop": {"x"}}, TypeError, "stop"),
    ({"stop": 5}, TypeError, "stop"),
    ({"stop": ["\udc80"]}, UnicodeEncodeError, "stop"),
]


@pytest.mark.parametrize("stream", [False, True], ids=["generate", "generate_stream"])
@pytest.mark.parametrize("kwargs,exc,param", CONVERSIONS)
def test_conversion_errors_name_the_parameter(engine, stream, kwargs, exc, param):
    with pytest.raises(exc) as e:
        call(engine, stream, kwargs)
    assert noted(e, param), getattr(e.value, "__notes__", None)


@pytest.mark.parametrize("kwargs", [
    {"prompt": " "},
    {"temperature": -0.0},
    {"temperature": 0, "top_p": -0.0},
    {"temperature": Float(), "top_p": Index(1), "top_k": Index(3), "max_tokens": Index(2)},
    {"temperature": 0.0001, "top_p": 1, "top_k": True},
    {"seed": None, "stop": None},
    {"seed": 2 ** 64 - 1, "stop": []},
    {"stop": ("zzz", "")},
    {"stop": ["x", "x", ""]},
])
def test_accepted_arguments(engine, kwargs):
    kwargs = {"max_tokens": 2, **kwargs}
    result = call(engine, False, kwargs)
    assert 1 <= len(result.token_ids) <= 2


def test_callback_check_comes_after_conversion_and_before_request_checks(engine):
    with pytest.raises(TypeError) as e:
        engine.generate_stream("", 5)
    assert str(e.value) == CALLBACK
    with pytest.raises(TypeError) as e:
        engine.generate_stream("x", None, max_tokens=0)
    assert str(e.value) == CALLBACK
    with pytest.raises(OverflowError) as e:
        engine.generate_stream("x", 5, max_tokens=-1)
    assert noted(e, "max_tokens")
    with pytest.raises(TypeError) as e:
        engine.generate_stream(5, 5)
    assert noted(e, "prompt")


@pytest.mark.parametrize("call_it", [
    lambda e: e.generate(),
    lambda e: e.generate("x", 5),
    lambda e: e.generate("x", max_token=5),
    lambda e: e.generate_stream("x"),
    lambda e: e.generate_stream("x", print, 5),
    lambda e: e.tokenize(),
    lambda e: e.tokenize("a", "b"),
    lambda e: e.tokenize(txt="a"),
])
def test_generate_binding_errors(engine, call_it):
    with pytest.raises(TypeError):
        call_it(engine)


def test_positional_parameters_may_be_given_by_keyword(engine):
    a = engine.generate(prompt="Once upon a time", max_tokens=2, temperature=0)
    b = engine.generate_stream(callback=lambda *x: None, prompt="Once upon a time", max_tokens=2,
                               temperature=0)
    assert a.token_ids == b.token_ids
    assert engine.tokenize(text="Once") == engine.tokenize("Once")


@pytest.mark.parametrize("arg,exc", [(None, TypeError), (b"x", TypeError),
                                     ("\ud800", UnicodeEncodeError)])
def test_tokenize_conversion_errors(engine, arg, exc):
    with pytest.raises(exc) as e:
        engine.tokenize(arg)
    assert noted(e, "text")


# ---------------------------------------------------------------------------------------------
# No C++ exception reaches the interpreter, whatever the arguments

class ClaimedLength:
    """A sequence whose len() is `length` while `items` strings are really there; counts the
    items read."""

    def __init__(self, length, items):
        self.length, self.items, self.reads = length, items, 0

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        self.reads += 1
        if i >= self.items:
            raise IndexError(i)
        return "x"


@pytest.mark.parametrize("stream", [False, True], ids=["generate", "generate_stream"])
@pytest.mark.parametrize("length,exc,reads", [
    # (len(), exception, items read): a length no memory could hold is refused before reading;
    # a plausible one is read until the items end.
    (10 ** 12, ValueError, 0),
    (sys.maxsize, ValueError, 0),
    (1000, IndexError, 4),
])
def test_stop_length_is_judged_before_reading(engine, stream, length, exc, reads):
    stop = ClaimedLength(length, items=3)
    with pytest.raises(exc) as e:
        call(engine, stream, {"stop": stop})
    assert noted(e, "stop"), getattr(e.value, "__notes__", None)
    assert stop.reads == reads


# Runs in a child process: on failure the interpreter would abort, taking the test run with it.
# Each call's outcome is printed as "name: exception type, parameter notes". The arguments that
# need memory are built first; then the address space gets a little more room than in use, so
# copying them (or growing a list as long as its sequence says) must run out. ONNX Runtime's exit
# handlers can hang in a process that ran into its cap, so the child ends without them.
EXHAUSTION_CHILD = r"""
import os, resource, sys
import corvane

class Long:
    # Ten million items: far more than the room left, well within any machine's memory.
    def __len__(self):
        return 10 ** 7
    def __getitem__(self, i):
        return "x"

def report(name, call):
    try:
        call()
        print(f"{name}: returned", flush=True)
    except Exception as e:
        print(f"{name}: {type(e).__name__} {getattr(e, '__notes__', [])}", flush=True)

engine = corvane.Engine.from_dir(sys.argv[1])
big = "x" * (256 << 20)
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
report("long_stop", lambda: engine.generate("Once", max_tokens=2, stop=Long()))
report("stream_prompt", lambda: engine.generate_stream(big, lambda *a: None, max_tokens=2))
report("generate_prompt", lambda: engine.generate(big, max_tokens=2))
report("tokenize_text", lambda: engine.tokenize(big))
report("from_dir_path", lambda: corvane.Engine.from_dir(big))
sys.stdout.flush()
sys.stderr.flush()
os._exit(0)
"""


# The sanitized build's runtime reserves terabytes of address space: it cannot start under a cap.
@pytest.mark.skipif(os.environ.get("CORVANE_SANITIZED") == "1",
                    reason="an address-space cap does not work under AddressSanitizer")
def test_entry_points_turn_exhaustion_into_python_exceptions(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(EXHAUSTION_CHILD)
    try:
        out = subprocess.run([sys.executable, str(script), str(package("standard"))],
                             capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as e:
        # What it printed comes as bytes here, even in text mode.
        printed = "".join(x.decode(errors="replace") if isinstance(x, bytes) else x
                          for x in (e.stdout, e.stderr) if x)
        pytest.fail(f"the child did not end within {e.timeout} s; it printed:\n{printed}")
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.splitlines() == [
        "long_stop: MemoryError [\"while converting argument 'stop'\"]",
        "stream_prompt: MemoryError [\"while converting argument 'prompt'\"]",
        "generate_prompt: MemoryError [\"while converting argument 'prompt'\"]",
        "tokenize_text: MemoryError [\"while converting argument 'text'\"]",
        "from_dir_path: MemoryError []",
    ], out.stderr
