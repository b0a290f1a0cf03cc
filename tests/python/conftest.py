"""Shared fixtures of the engine suites: the generated model packages and engines over them."""

import functools
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import corvane

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "fixtures"))
import make_fixtures  # noqa: E402
import reference  # noqa: E402

BUILD = Path(os.environ.get("CORVANE_BUILD_DIR", ROOT / "build"))
FIXTURES = BUILD / "fixtures"
DEMO = ROOT / "models" / "demo"
DEPS = Path(os.environ.get("CORVANE_DEPS", Path.home() / ".cache" / "corvane-deps"))
# The prompt the fixture generator computed its references for.
PROMPT = "Once upon a time"

# Encodes (or decodes) with the reference tokenizer library, as the fixture generator does.
REFERENCE_JS = r"""
'use strict';
const fs = require('fs');
const [mode, bindingDir, tokenizerPath, inPath] = process.argv.slice(2);
const { Tokenizer } = require(bindingDir);
const tokenizer = Tokenizer.fromFile(tokenizerPath);
const items = JSON.parse(fs.readFileSync(inPath, 'utf8'));
(async () => {
  const out = [];
  for (const item of items) {
    if (mode === 'decode') out.push(await tokenizer.decode(item, true));
    else out.push(Array.from((await tokenizer.encode(item, null, { addSpecialTokens: true })).getIds()));
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(String(e) + '\n'); process.exit(1); });
"""


def package(name):
    path = DEMO if name == "demo" else FIXTURES / name
    if not (path / "decoder.onnx").exists():
        pytest.fail(f"{path} is missing: build the corvane_fixtures target first")
    return path


def fixture_reference(name):
    """(prompt ids, greedy continuation ids) of a generated package's numpy reference."""
    ref = package(name) / "reference"
    ids = [int(i) for i in np.load(ref / "input_ids.npy")]
    prompt_len = int(np.load(ref / "prompt_len.npy"))
    return ids[:prompt_len], ids[prompt_len:]


@functools.cache
def tiny_weights():
    """The weights every tiny package computes with."""
    return make_fixtures.make_weights(make_fixtures.TINY, 1234)[0]


def reference_greedy(prompt_ids, n):
    """The numpy reference's greedy continuation of up to n ids, ending early after EOS."""
    cfg, cache = make_fixtures.TINY, reference.KvCache(make_fixtures.TINY)
    logits = reference.forward(cfg, tiny_weights(), np.array(prompt_ids), cache)[0][-1]
    ids = []
    while len(ids) < n:
        ids.append(int(np.argmax(logits)))
        if ids[-1] == 2:
            break
        logits = reference.forward(cfg, tiny_weights(), np.array(ids[-1:]), cache)[0][-1]
    return ids


def reference_tokenizer(mode, tokenizer_json, items, tmp_path):
    """Ids (mode "encode", special tokens added) or texts (mode "decode") of the reference
    tokenizer library for each item."""
    binding = DEPS / "reference-tokenizer" / "node_modules" / "@anush008" / "tokenizers"
    if not binding.exists():
        pytest.fail(f"{binding} is missing: run scripts/bootstrap first")
    script, data = tmp_path / "reference.js", tmp_path / "items.json"
    script.write_text(REFERENCE_JS)
    data.write_text(json.dumps(items))
    out = subprocess.run(["node", str(script), mode, str(binding), str(tokenizer_json), str(data)],
                         capture_output=True, text=True, check=True, timeout=120)
    return json.loads(out.stdout)


@pytest.fixture(scope="session")
def engines():
    """One engine per package, opened on first use and shared by the session's tests."""
    opened = {}

    def get(name):
        if name not in opened:
            opened[name] = corvane.Engine.from_dir(str(package(name)))
        return opened[name]

    return get


@pytest.fixture(scope="session")
def engine(engines):
    return engines("standard")
