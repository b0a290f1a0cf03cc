"""The committed demo model package (models/demo) against the numpy reference forward pass.

reference/greedy.json holds, per prompt, the ids the tokenizer gives (with BOS) and the greedy
continuation the trained torch model produced from the committed float16 weights. The numpy
reference recomputes that continuation from the weights stored in decoder.onnx, so the package's
weights, names and layout are the ones the graph builder and the reference agree on; an engine
running the package greedily must give `numpy_greedy` for each prompt, and the tokenizer must
give the stored prompt ids and texts (they come from the reference tokenizer library).
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import reference  # noqa: E402
from reference import Config  # noqa: E402

DEMO = ROOT / "models" / "demo"
MIN_MARGIN = 1e-2
CASES = json.loads((DEMO / "reference" / "greedy.json").read_text(encoding="utf-8"))


@pytest.fixture(scope="module")
def package():
    """(config, weights, graph) read from the package files alone."""
    graph = onnx.load(str(DEMO / "decoder.onnx")).graph
    inits = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    meta = json.loads((DEMO / "inference_metadata.json").read_text(encoding="utf-8"))["model"]
    weights = {name: a.astype(np.float32) for name, a in inits.items()
               if name in ("embed_tokens", "final_norm", "lm_head") or name.startswith("layers.")}
    weights.setdefault("lm_head", weights["embed_tokens"].T)
    layers = {int(name.split(".")[1]) for name in weights if name.startswith("layers.")}
    cfg = Config(vocab_size=meta["vocab_size"], hidden_size=weights["embed_tokens"].shape[1],
                 num_layers=len(layers), num_heads=meta["attention"]["num_attention_heads"],
                 num_kv_heads=meta["attention"]["num_kv_heads"],
                 head_dim=meta["attention"]["head_dim"],
                 intermediate_size=weights["layers.0.gate_proj"].shape[1],
                 max_positions=meta["max_sequence_length"])
    assert layers == set(range(cfg.num_layers))
    return cfg, weights, graph, inits


def numpy_greedy(cfg, weights, prompt_ids, n):
    """Greedy continuation of n tokens (stopping after EOS) and each choice's top-2 margin."""
    cache = reference.KvCache(cfg)
    logits = reference.forward(cfg, weights, prompt_ids, cache)[0][-1]
    ids, margins = [], []
    for _ in range(n):
        top2 = np.sort(logits)[-2:]
        ids.append(int(np.argmax(logits)))
        margins.append(float(top2[1] - top2[0]))
        if ids[-1] == 2:
            break
        logits = reference.forward(cfg, weights, ids[-1:], cache)[0][-1]
    return ids, margins


def test_package_files_and_graph_agree_with_metadata(package):
    cfg, weights, graph, inits = package
    names = {p.name for p in DEMO.iterdir()}
    assert {"decoder.onnx", "tokenizer.json", "tokenizer_config.json",
            "inference_metadata.json"} <= names
    assert sum(f.stat().st_size for f in DEMO.rglob("*") if f.is_file()) < 30_000_000
    # Weights are stored as float16 to keep the package small.
    assert all(inits[n].dtype == np.float16 for n in weights if n in inits)

    io = json.loads((DEMO / "inference_metadata.json").read_text())["model"]["io"]
    inputs = [i.name for i in graph.input]
    outputs = [o.name for o in graph.output]
    assert inputs == [io["token_input"], io["attention_mask_input"],
                      io["position_ids_input"]] + io["kv_inputs"]
    assert outputs == [io["logits_output"]] + io["kv_outputs"]
    assert len(io["kv_inputs"]) == 2 * cfg.num_layers
    vocab = json.loads((DEMO / "tokenizer.json").read_text(encoding="utf-8"))["model"]["vocab"]
    assert len(vocab) == cfg.vocab_size == weights["embed_tokens"].shape[0]
    # The graph's rotary table must be the reference's (theta, head size, positions).
    cos = np.cos(reference.rotary_angles(cfg, np.arange(cfg.max_positions)))
    np.testing.assert_allclose(inits["rotary_cos"][:, :cfg.head_dim // 2], cos, atol=1e-6)


@pytest.mark.parametrize("case", CASES, ids=[c["prompt"] for c in CASES])
def test_greedy_continuation_matches_trained_model(package, case):
    cfg, weights, _, _ = package
    assert case["prompt_ids"][0] == 1
    # A continuation of a few tokens would not show much of the model.
    assert len(case["greedy_ids"]) >= 8
    ids, margins = numpy_greedy(cfg, weights, case["prompt_ids"], len(case["greedy_ids"]))
    assert ids == case["greedy_ids"]
    # Clear margins: an engine computing in float32 must make the same choices.
    assert min(margins) > MIN_MARGIN


def test_project_tokenizer_agrees_with_stored_ids_and_texts():
    """The package's reduced vocabulary through corvane's own tokenizer."""
    tool = Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build")) / "tools" / "corvane-tokenize"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    tokenizer = str(DEMO / "tokenizer.json")

    def run(args, lines):
        out = subprocess.run([str(tool), "--tokenizer", tokenizer, *args], check=True,
                             input="".join(json.dumps(x) + "\n" for x in lines),
                             capture_output=True, text=True, timeout=120).stdout
        return [json.loads(line) for line in out.splitlines()]

    assert run([], [c["prompt"] for c in CASES]) == [c["prompt_ids"] for c in CASES]
    texts = run(["--decode"], [c["prompt_ids"] + c["greedy_ids"] for c in CASES])
    assert texts == [c["text"] for c in CASES]
    assert all(t.startswith(c["prompt"]) for t, c in zip(texts, CASES))
