"""Generation, streaming, finish reasons, the engine lock and tokenize, end to end on the
generated fixture packages and the committed demo model."""

import json
import os
import shutil
import subprocess
import sys
import threading

import pytest

import corvane
from conftest import (DEMO, PROMPT, fixture_reference, package, reference_greedy,
                      reference_tokenizer)

BUSY = ("engine is in use by another thread \u2014 corvane Engine is not re-entrant; serialize "
        "calls or use one Engine per thread")
GENERATION_FAILED = ("text generation failed: {}. Verify the prompt fits the model context, "
                     "generation parameters are valid, and the model directory contains matching "
                     "ONNX graphs, metadata/config, and tokenizer files.")
NEVER = "@@ never generated @@"
# Found by searching prompts: its greedy continuation on the tiny packages ends with EOS.
EOS_PROMPT = "oldest han"
DEMO_CASES = json.loads((DEMO / "reference" / "greedy.json").read_text(encoding="utf-8"))


def quoted(text):
    """The quoted form results and messages show text in."""
    escapes = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    return '"' + "".join(escapes.get(c) or (c if c.isprintable() else f"\\u{{{ord(c):x}}}")
                         for c in text) + '"'


class Recorder:
    """A stream callback that keeps every call's arguments."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        assert kwargs == {}
        self.calls.append(args)

    @property
    def text(self):
        return "".join(c[0] for c in self.calls)

    @property
    def ids(self):
        return [c[1] for c in self.calls]

    @property
    def reasons(self):
        return [c[2] for c in self.calls]


def stream(engine, prompt=PROMPT, **kwargs):
    rec = Recorder()
    result = engine.generate_stream(prompt, rec, **kwargs)
    return result, rec


# ---------------------------------------------------------------------------------------------
# Greedy decoding against the numpy references

@pytest.mark.parametrize("name", ["standard", "contrib", "genai_contrib", "shared_buffer",
                                  "hidden_state", "loop_state"])
def test_greedy_matches_numpy_reference(engines, name):
    prompt_ids, want = fixture_reference(name)
    engine = engines(name)
    assert engine.tokenize(PROMPT) == prompt_ids
    result = engine.generate(PROMPT, max_tokens=len(want), temperature=0)
    assert result.token_ids == want
    assert result.finish_reason == "max_tokens"
    assert type(result) is corvane.GenerateResult


@pytest.mark.parametrize("case", DEMO_CASES, ids=[c["prompt"] for c in DEMO_CASES])
def test_greedy_matches_trained_demo_model(engines, case):
    engine = engines("demo")
    assert engine.tokenize(case["prompt"]) == case["prompt_ids"]
    result = engine.generate(case["prompt"], max_tokens=len(case["greedy_ids"]), temperature=0)
    assert result.token_ids == case["greedy_ids"]
    # The reference text decodes prompt and continuation together.
    assert case["text"].endswith(result.text)


@pytest.mark.parametrize("options", [{"top_k": 1}, {"top_p": 1e-9}, {"top_k": 1, "seed": 3}],
                         ids=["top_k=1", "tiny top_p", "top_k=1 seeded"])
def test_sampling_cut_to_one_token_is_greedy(engine, options):
    _, want = fixture_reference("standard")
    result = engine.generate(PROMPT, max_tokens=len(want), temperature=1.0, **options)
    assert result.token_ids == want


@pytest.mark.parametrize("temperature", [1e-30, 1e-40, 1e-45])
def test_near_zero_temperature_is_greedy(engines, temperature):
    # 1e-40 and 1e-45 survive narrowing to 32 bits as subnormals; dividing a logit by them
    # overflows.
    case = DEMO_CASES[0]
    result = engines("demo").generate(case["prompt"], max_tokens=len(case["greedy_ids"]),
                                      temperature=temperature, seed=5)
    assert result.token_ids == case["greedy_ids"]


# ---------------------------------------------------------------------------------------------
# Seeded sampling

def test_seeded_sampling_repeats_exactly(engine):
    runs = [engine.generate(PROMPT, max_tokens=16, temperature=1.5, seed=seed)
            for seed in (11, 11, 12, 13, 14)]
    assert runs[0].token_ids == runs[1].token_ids and runs[0].text == runs[1].text
    assert len(runs[0].token_ids) == 16
    # The seed must reach the sampler: other seeds give other continuations.
    assert any(r.token_ids != runs[0].token_ids for r in runs[2:])
    streamed, rec = stream(engine, max_tokens=16, temperature=1.5, seed=11)
    assert streamed.token_ids == rec.ids == runs[0].token_ids


# ---------------------------------------------------------------------------------------------
# Streaming

@pytest.mark.parametrize("options", [{"temperature": 0}, {"temperature": 2.0, "seed": 5},
                                     {"temperature": 0.8, "top_k": 50, "top_p": 0.9, "seed": 9}],
                         ids=["greedy", "hot", "top-k top-p"])
def test_stream_pieces_concatenate_to_text(engine, options):
    result, rec = stream(engine, max_tokens=40, **options)
    assert rec.ids == result.token_ids
    assert rec.text == result.text
    assert all(type(t) is str and type(i) is int for t, i, _ in rec.calls)
    # A max_tokens finish is reported only in the result.
    assert result.finish_reason == "max_tokens"
    assert rec.reasons == [None] * 40


@pytest.mark.parametrize("returned", [False, 0, "stop", object()])
def test_callback_return_value_is_ignored(engine, returned):
    calls = []
    result = engine.generate_stream(PROMPT, lambda *a: calls.append(a) or returned,
                                    max_tokens=5, temperature=0)
    assert len(calls) == 5 and len(result.token_ids) == 5


def test_callback_exception_is_reraised_as_the_same_object(engine):
    raised = KeyError("third token")
    calls = []

    def callback(*args):
        calls.append(args)
        if len(calls) == 3:
            raise raised

    with pytest.raises(KeyError) as e:
        engine.generate_stream(PROMPT, callback, max_tokens=10, temperature=0)
    assert e.value is raised
    assert len(calls) == 3
    # The engine is free and healthy afterwards.
    assert len(engine.generate(PROMPT, max_tokens=2).token_ids) == 2


def test_callback_gets_exactly_three_positional_arguments(engine):
    calls = []
    with pytest.raises(TypeError) as e:
        engine.generate_stream(PROMPT, lambda text, token_id: calls.append(1), max_tokens=4)
    assert "3 were given" in str(e.value)
    assert calls == []


# ---------------------------------------------------------------------------------------------
# Finish reasons

@pytest.fixture(scope="module")
def greedy_pieces(engine):
    """The standard package's greedy continuation, token by token."""
    _, rec = stream(engine, max_tokens=6, temperature=0)
    return rec


def stop_cuts(pieces):
    # A whole piece keeps its leading space; the second straddles a token boundary. Both end
    # where a token ends: a match is looked for only at the end of the text.
    return {"piece with leading space": pieces[2],
            "across tokens": pieces[1][-2:] + pieces[2]}


@pytest.mark.parametrize("cut", ["piece with leading space", "across tokens"])
@pytest.mark.parametrize("stops,reason", [
    (lambda s: [NEVER, s], "stop_sequence:1"),
    (lambda s: [s, NEVER, s], "stop_sequence:0"),
    (lambda s: (s,), "stop_sequence:0"),
])
def test_stop_sequence_finish(engine, greedy_pieces, cut, stops, reason):
    pieces = [c[0] for c in greedy_pieces.calls]
    stop = stop_cuts(pieces)[cut]
    assert cut != "piece with leading space" or stop.startswith(" ")
    # The token whose text completes the stop sequence ends the generation.
    end = next(i for i in range(len(pieces)) if "".join(pieces[:i + 1]).endswith(stop))
    assert end >= 1

    result, rec = stream(engine, max_tokens=6, temperature=0, stop=stops(stop))
    assert result.finish_reason == reason
    assert result.token_ids == greedy_pieces.ids[:end + 1]
    assert result.text == "".join(pieces[:end + 1]) == rec.text
    assert stop in result.text
    assert rec.reasons == [None] * end + [reason]


def test_unmatched_stop_sequences_run_to_max_tokens(engine, greedy_pieces):
    result, rec = stream(engine, max_tokens=6, temperature=0, stop=[NEVER, "zzzz"])
    assert result.token_ids == greedy_pieces.ids
    assert result.finish_reason == "max_tokens"
    assert rec.reasons == [None] * 6


def test_eos_finish_arrives_on_the_last_token(engine):
    # The tiny model's greedy path from this prompt ends in the end-of-sequence token.
    want = reference_greedy(engine.tokenize(EOS_PROMPT), 40)
    assert want[-1] == 2 and len(want) > 1
    result, rec = stream(engine, EOS_PROMPT, max_tokens=40, temperature=0)
    assert result.finish_reason == "eos_token"
    assert result.token_ids == rec.ids == want
    assert rec.reasons == [None] * (len(want) - 1) + ["eos_token"]
    assert rec.text == result.text


@pytest.mark.parametrize("name", ["hidden_state", "shared_buffer"])
def test_context_limit_finishes_with_length(engines, name):
    # Both packages declare max_sequence_length 256.
    prompt_ids, _ = fixture_reference(name)
    result, rec = stream(engines(name), max_tokens=1000, temperature=0)
    assert result.finish_reason == "length"
    assert len(prompt_ids) + len(result.token_ids) == 256
    assert rec.reasons == [None] * len(result.token_ids)


@pytest.mark.parametrize("load,options", [
    # Without metadata nothing limits the context, and the graph's 256 rotary positions run out.
    ({}, {"max_tokens": 300}),
], ids=["past the graph's positions"])
def test_engine_failure_is_runtime_error(load, options):
    engine = corvane.Engine.from_dir(package("standard"), **load)
    with pytest.raises(RuntimeError) as e:
        engine.generate(PROMPT, temperature=0, **options)
    prefix, suffix = GENERATION_FAILED.split("{}")
    message = str(e.value)
    assert message.startswith(prefix) and message.endswith(suffix)
    assert len(message) > len(prefix) + len(suffix)
    # A failed generation leaves the engine usable.
    assert engine.tokenize(PROMPT) == fixture_reference("standard")[0]


# ---------------------------------------------------------------------------------------------
# Prefix reuse

@pytest.mark.parametrize("name", ["standard", "contrib"])
def test_repeated_prompts_reuse_prefix_with_identical_tokens(name):
    warm = corvane.Engine.from_dir(package(name))
    prompt_ids, want = fixture_reference(name)
    first = warm.generate(PROMPT, max_tokens=len(want), temperature=0)
    second = warm.generate(PROMPT, max_tokens=len(want), temperature=0)
    assert first.prefix_cache_hit_len == 0
    assert 0 < second.prefix_cache_hit_len <= len(prompt_ids)
    assert first.token_ids == second.token_ids == want
    # A prompt that extends a cached one decodes exactly as on a cold engine.
    longer = PROMPT + ", there was"
    reused = warm.generate(longer, max_tokens=12, temperature=0)
    cold = corvane.Engine.from_dir(package(name)).generate(longer, max_tokens=12, temperature=0)
    assert reused.prefix_cache_hit_len >= len(prompt_ids) - 1 and cold.prefix_cache_hit_len == 0
    assert reused.token_ids == cold.token_ids


# ---------------------------------------------------------------------------------------------
# One call at a time

def test_second_thread_is_refused_while_a_call_runs():
    engine = corvane.Engine.from_dir(package("standard"))
    inside, release = threading.Event(), threading.Event()
    outcome = {}

    def blocking_callback(*args):
        inside.set()
        # Bounded, so that a test that got the lock wrong fails instead of hanging.
        release.wait(30)

    def first_call():
        try:
            outcome["result"] = engine.generate_stream(PROMPT, blocking_callback, max_tokens=3,
                                                       temperature=0)
        except BaseException as e:  # noqa: BLE001 (reported by the main thread)
            outcome["error"] = e

    worker = threading.Thread(target=first_call)
    worker.start()
    try:
        assert inside.wait(30)
        for second_call in (lambda: engine.generate(PROMPT),
                            lambda: engine.generate_stream(PROMPT, print),
                            lambda: engine.tokenize(PROMPT)):
            with pytest.raises(RuntimeError) as e:
                second_call()
            assert str(e.value) == BUSY
        # Refused at once: the first call is still waiting inside its callback.
        assert worker.is_alive() and not release.is_set()
    finally:
        release.set()
        worker.join(60)
    assert "error" not in outcome, outcome.get("error")
    assert outcome["result"].token_ids == fixture_reference("standard")[1][:3]
    assert engine.tokenize(PROMPT) == fixture_reference("standard")[0]


def test_callback_calling_its_own_engine_gets_busy_error(engine):
    seen = []

    def callback(*args):
        try:
            engine.tokenize("x")
        except RuntimeError as e:
            seen.append(e)
            raise

    with pytest.raises(RuntimeError) as e:
        engine.generate_stream(PROMPT, callback, max_tokens=4)
    assert len(seen) == 1 and e.value is seen[0]
    assert str(e.value) == BUSY


# A daemon thread loops one entry point while the main thread lets the interpreter exit: the
# interpreter ends the thread mid-call, when it next takes the interpreter lock.
EXIT_CHILD = r"""
import sys, threading, time
import corvane

entry, model = sys.argv[1], sys.argv[2]
engine = corvane.Engine.from_dir(model)
text = "Once upon a time " * 20000
inside = threading.Event()

def callback(*args):
    sum(range(100))

calls = {
    "generate": lambda: engine.generate("Once upon a time", max_tokens=240, temperature=0),
    "generate_stream": lambda: engine.generate_stream("Once upon a time", callback,
                                                      max_tokens=240, temperature=0),
    "tokenize": lambda: engine.tokenize(text),
    "from_dir": lambda: corvane.Engine.from_dir(model),
}

def loop(call):
    while True:
        inside.set()
        call()

threading.Thread(target=loop, args=(calls[entry],), daemon=True).start()
inside.wait()
time.sleep(float(sys.argv[3]))
"""


@pytest.mark.parametrize("entry", ["generate", "generate_stream", "tokenize", "from_dir"])
def test_interpreter_exit_ends_a_thread_inside_a_call_cleanly(tmp_path, entry):
    script = tmp_path / "child.py"
    script.write_text(EXIT_CHILD)
    # Each run ends the thread at a different point of its call.
    runs = [subprocess.Popen([sys.executable, str(script), entry, str(package("standard")),
                              str(0.01 * (1 + i))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for i in range(6)]
    for run in runs:
        stdout, stderr = run.communicate(timeout=120)
        assert run.returncode == 0 and "FATAL" not in stderr, (run.returncode, stdout + stderr)


def run_child(tmp_path, source, *args, timeout=120):
    """Runs `source` as a script with `args` in a child interpreter (the timeout guards against a
    hang); it must exit with status 0."""
    script = tmp_path / "child.py"
    script.write_text(source)
    run = subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True, text=True,
                         timeout=timeout)
    assert run.returncode == 0, run.stdout + run.stderr
    return run


# A daemon thread generates in a loop, without the interpreter lock for a whole call, when the
# interpreter exits. An exit hook registered before the import runs after the module's own: by
# then no call may run on (the process's static objects are about to be destroyed under it) and
# a new one is refused.
LATE_EXIT_CHILD = r"""
import atexit, sys, threading, time
state = {"done": 0}

def late_hook():
    time.sleep(0.1)
    before = state["done"]
    time.sleep(0.3)
    after = state["done"]
    try:
        state["engine"].generate("Once upon a time", max_tokens=2, temperature=0)
        late = "ran"
    except RuntimeError as e:
        late = str(e)
    print(f"calls during exit: {after - before}; late call: {late}", flush=True)

atexit.register(late_hook)
import corvane
state["engine"] = engine = corvane.Engine.from_dir(sys.argv[1])

def loop():
    try:
        while True:
            engine.generate("Once upon a time", max_tokens=8, temperature=0)
            state["done"] += 1
    except RuntimeError:
        pass  # a call begun after the exit closed the gate

threading.Thread(target=loop, daemon=True).start()
while state["done"] < 3:
    time.sleep(0.01)
"""


def test_interpreter_exit_stops_engine_calls_before_the_process_ends(tmp_path):
    run = run_child(tmp_path, LATE_EXIT_CHILD, package("standard"))
    assert run.stdout.strip() == ("calls during exit: 0; late call: the interpreter is exiting: the engine call was "
                                  "stopped or not started"), run.stdout + run.stderr
    assert "Traceback" not in run.stderr and "onnxruntime" not in run.stderr, run.stderr


def speculative_package(tmp_path):
    """The speculative fixture with metadata that names its MTP head: greedy requests run
    speculatively."""
    source, pkg = package("speculative"), tmp_path / "mtp"
    pkg.mkdir()
    for name in ("decoder.onnx", "decoder.onnx.data"):  # external data stays beside its model
        shutil.copyfile(source / name, pkg / name)
    for name in ("tokenizer.json", "tokenizer_config.json", "mtp_head_hc.onnx"):
        (pkg / name).symlink_to(source / name)
    metadata = json.loads((source / "inference_metadata.json").read_text())
    metadata["speculative"] = {
        "proposal_type": "mtp", "model": "mtp_head_hc.onnx", "num_speculative_tokens": 3,
        "target_hidden_output": "hidden_states_hc", "target_hidden_layout": "BSHC", "target_hidden_size": 64,
        "hc_mult": 2, "mtp_hidden_output": "mtp_hidden", "mtp_state_output": "mtp_state",
        "embedding": {"source": "target_initializer", "name": "embed_tokens"},
        "lm_head": {"source": "target_initializer", "name": "lm_head"}}
    (pkg / "inference_metadata.json").write_text(json.dumps(metadata))
    return pkg


# A daemon thread streams one long generation when the interpreter exits. The hook registered
# after the import runs just before the module's own closes the gate, the one registered before
# it just after: between the two, the stream may deliver the token it was computing, no more.
STREAM_AT_EXIT_CHILD = r"""
import atexit, sys, threading, time
state = {"tokens": 0}

def after_close():
    print(f"tokens after the gate closed: {state['tokens'] - state['at_close']}", flush=True)

atexit.register(after_close)
import corvane
engine = corvane.Engine.from_dir(sys.argv[1])

def before_close():
    state["at_close"] = state["tokens"]

atexit.register(before_close)

def count(*args):
    state["tokens"] += 1

def stream():
    while True:
        engine.generate_stream("Once upon a time", count, max_tokens=100000, temperature=0)

threading.Thread(target=stream, daemon=True).start()
while state["tokens"] < 5:
    time.sleep(0.001)
"""


@pytest.mark.parametrize("name", ["standard", "mtp"])
def test_interpreter_exit_stops_a_stream_within_a_token_on_every_road(tmp_path, name):
    model = speculative_package(tmp_path) if name == "mtp" else package(name)
    run = run_child(tmp_path, STREAM_AT_EXIT_CHILD, model)
    after = int(run.stdout.strip().removeprefix("tokens after the gate closed: "))
    assert after <= 2, run.stdout
    assert "Traceback" not in run.stderr and "onnxruntime" not in run.stderr, run.stderr


# An exit handler registered before the import runs after the module's own, and flushes work on
# a thread it starts and joins: that thread's call is refused at once.
EXIT_HANDLER_THREAD_CHILD = r"""
import atexit, sys, threading
outcome = {}

def flush():
    def work():
        try:
            calls[sys.argv[2]]()
            outcome["text"] = "ran"
        except RuntimeError as e:
            outcome["text"] = str(e)
    worker = threading.Thread(target=work, daemon=sys.argv[3] == "daemon")
    worker.start()
    worker.join()
    print(outcome["text"], flush=True)

atexit.register(flush)
import corvane
engine = corvane.Engine.from_dir(sys.argv[1])
calls = {
    "generate": lambda: engine.generate("Once upon a time", max_tokens=2, temperature=0),
    "generate_stream": lambda: engine.generate_stream("Once upon a time", print, max_tokens=2, temperature=0),
    "tokenize": lambda: engine.tokenize("Once upon a time"),
}
engine.generate("Once upon a time", max_tokens=2, temperature=0)
"""


@pytest.mark.parametrize("daemon", ["daemon", "non-daemon"])
@pytest.mark.parametrize("entry", ["generate", "generate_stream", "tokenize"])
def test_a_call_from_a_thread_an_exit_handler_starts_is_refused_and_the_process_exits(tmp_path, entry, daemon):
    run = run_child(tmp_path, EXIT_HANDLER_THREAD_CHILD, package("standard"), entry, daemon, timeout=60)
    assert run.stdout.strip() == "the interpreter is exiting: the engine call was stopped or not started", run.stdout


# A thread is inside a call on one engine when the process forks. The child has only the forking
# thread: that call never finishes there. Its exit handlers run, and the child ends with
# os._exit, since ONNX Runtime itself hangs at the exit of a forked child.
FORK_CHILD = r"""
import atexit, os, sys, threading
import corvane
model = sys.argv[1]
busy, idle = corvane.Engine.from_dir(model), corvane.Engine.from_dir(model)
inside = threading.Event()

def stream():
    while True:
        busy.generate_stream("Once upon a time", lambda *a: inside.set(), max_tokens=200, temperature=0)

threading.Thread(target=stream, daemon=True).start()
inside.wait()
pid = os.fork()
if pid == 0:
    def attempt(call):
        try:
            return call()
        except RuntimeError as e:
            return str(e)
    print(attempt(lambda: busy.generate("Once upon a time", max_tokens=3, temperature=0).token_ids), flush=True)
    print(attempt(lambda: busy.tokenize("Once upon a time")), flush=True)
    print(idle.generate("Once upon a time", max_tokens=3, temperature=0).token_ids, flush=True)
    print(corvane.Engine.from_dir(model).generate("Once upon a time", max_tokens=3, temperature=0).token_ids,
          flush=True)
    atexit._run_exitfuncs()
    print("exit handlers ran", flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print(f"child status {status}", flush=True)
os._exit(0)
"""
FORKED_IN_USE = ("corvane Engine was in use by another thread when this process was forked, and that call "
                 "cannot finish here; create a new Engine in this process")


# GCC 12's address sanitizer does not lock its allocator around fork: a child forked while
# another thread allocates waits on that thread's lock for good.
@pytest.mark.skipif(os.environ.get("CORVANE_SANITIZED") == "1",
                    reason="the sanitizer's allocator is not fork-safe with other threads running")
def test_a_forked_child_refuses_the_engine_a_call_was_inside_and_uses_the_others(tmp_path):
    run = run_child(tmp_path, FORK_CHILD, package("standard"))
    ids = str(fixture_reference("standard")[1][:3])
    assert run.stdout.splitlines() == [FORKED_IN_USE, FORKED_IN_USE, ids, ids, "exit handlers ran", "child status 0"], \
        run.stdout + run.stderr


# A stream callback forks: in the child the call the forking thread was inside goes on and ends
# there, so the child's exit has nothing to wait for (the drain would otherwise sit out its 10 s
# limit; the bound below only tells the two apart). A call the callback then makes on its own
# engine is refused as busy on both sides, as it is without a fork.
FORK_IN_CALLBACK_CHILD = r"""
import atexit, os, sys, time
import corvane
engine = corvane.Engine.from_dir(sys.argv[1])
forked, refusals = [], []

def on_token(*args):
    if not forked:
        forked.append(os.fork())
        try:
            engine.tokenize("Once upon a time")
            refusals.append("not refused")
        except RuntimeError as e:
            refusals.append(str(e))

result = engine.generate_stream("Once upon a time", on_token, max_tokens=3, temperature=0)
if forked[0] == 0:
    print(refusals[0], flush=True)
    print(result.token_ids, flush=True)
    print(engine.tokenize("Once upon a time") == engine.tokenize("Once upon a time"), flush=True)
    start = time.monotonic()
    atexit._run_exitfuncs()
    print("exit handlers waited for nothing" if time.monotonic() - start < 5 else "exit handlers waited", flush=True)
    os._exit(0)
_, status = os.waitpid(forked[0], 0)
print(refusals[0], flush=True)
print(f"child status {status}", flush=True)
os._exit(0)
"""


def test_a_child_forked_inside_a_call_finishes_it_and_exits_at_once(tmp_path):
    run = run_child(tmp_path, FORK_IN_CALLBACK_CHILD, package("standard"))
    ids = str(fixture_reference("standard")[1][:3])
    assert run.stdout.splitlines() == [BUSY, ids, "True", "exit handlers waited for nothing", BUSY,
                                       "child status 0"], run.stdout + run.stderr


def test_engines_are_independent(engines):
    # One engine's running call does not block another engine.
    other = engines("contrib")
    inner = []
    result = engines("standard").generate_stream(
        PROMPT, lambda *a: inner.append(other.tokenize(PROMPT)), max_tokens=2, temperature=0)
    assert len(result.token_ids) == 2
    assert inner == [fixture_reference("contrib")[0]] * 2


# ---------------------------------------------------------------------------------------------
# GenerateResult

def test_result_repr_quotes_text(engines):
    case = DEMO_CASES[0]
    result = engines("demo").generate(case["prompt"], max_tokens=len(case["greedy_ids"]),
                                      temperature=0)
    assert '"' in result.text
    assert repr(result) == (f"GenerateResult(text={quoted(result.text)}, token_ids="
                            f"{len(case['greedy_ids'])}, finish_reason=\"max_tokens\", "
                            f"prefix_cache_hit_len={result.prefix_cache_hit_len})")
    assert '\\"' in repr(result)


def test_result_repr_escapes_control_characters(engine):
    # Hot sampling over the 32k vocabulary reaches byte tokens, newlines and quotes.
    seen = set()
    for seed in range(6):
        result = engine.generate(PROMPT, max_tokens=200, temperature=4.0, seed=seed)
        assert repr(result) == (f"GenerateResult(text={quoted(result.text)}, token_ids="
                                f"{len(result.token_ids)}, finish_reason="
                                f"{quoted(result.finish_reason)}, prefix_cache_hit_len="
                                f"{result.prefix_cache_hit_len})")
        seen |= {c for c in result.text if c in '"\\' or not c.isprintable()}
    # The samples must have exercised every kind of escape, or the comparison shows little.
    named = set("\t\r\n\0")
    assert {'"', "\\"} <= seen and seen & named and seen - named - {'"', "\\"}, seen


def test_result_fields_are_fresh_read_only_values(engine):
    result = engine.generate(PROMPT, max_tokens=3, temperature=0)
    a, b = result.token_ids, result.token_ids
    assert a == b and a is not b
    a.append(7)
    assert len(result.token_ids) == 3
    assert type(result.text) is str and type(result.finish_reason) is str
    assert type(result.prefix_cache_hit_len) is int
    for attr in ("text", "token_ids", "finish_reason", "prefix_cache_hit_len"):
        with pytest.raises(AttributeError):
            setattr(result, attr, None)


# ---------------------------------------------------------------------------------------------
# tokenize

TEXTS = [PROMPT, "", " ", "  two leading spaces", "h\u00e9llo w\u00f6rld \U0001F642",
         "line\nbreak\ttab", "<s> and </s> inside text", "\u65e5\u672c\u8a9e", "1234567 x 89"]


@pytest.mark.parametrize("name", ["standard", "demo"])
def test_tokenize_matches_reference_tokenizer(engines, name, tmp_path):
    want = reference_tokenizer("encode", package(name) / "tokenizer.json", TEXTS, tmp_path)
    assert [engines(name).tokenize(t) for t in TEXTS] == want


def test_generated_text_matches_reference_decode(engine, tmp_path):
    result = engine.generate(PROMPT, max_tokens=30, temperature=1.0, seed=21)
    [want] = reference_tokenizer("decode", package("standard") / "tokenizer.json",
                                 [result.token_ids], tmp_path)
    assert result.text == want
