"""Checks of the numpy reference that the fixture packages are compared against."""

import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))
import make_fixtures  # noqa: E402
import reference  # noqa: E402

CFG = make_fixtures.TINY


@pytest.fixture(scope="module")
def weights():
    return make_fixtures.make_weights(CFG, 1234)[0]


def test_cached_runs_equal_one_uncached_run(weights):
    ids = np.random.default_rng(7).integers(0, CFG.vocab_size, size=9)
    full, _ = reference.forward(CFG, weights, ids)
    steps = reference.prefill_then_steps(CFG, weights, ids, prefill_len=4)
    cache = reference.KvCache(CFG)
    chunked = np.concatenate([reference.forward(CFG, weights, ids[a:b], cache)[0]
                              for a, b in ((0, 3), (3, 7), (7, 9))])
    assert cache.length == 9
    np.testing.assert_allclose(steps, full, rtol=0, atol=1e-9)
    np.testing.assert_allclose(chunked, full, rtol=0, atol=1e-9)
    # A wrong position in the cached path would shift rotary angles and change the logits.
    assert not np.allclose(reference.forward(CFG, weights, ids[4:5])[0], steps[4:5], atol=1e-3)


@pytest.mark.parametrize("heads,kv_heads", [(4, 2), (4, 4), (8, 1)])
def test_grouped_attention_equals_per_head_attention(heads, kv_heads):
    rng = np.random.default_rng(heads * 10 + kv_heads)
    s, t, d = 3, 7, 16
    q = rng.standard_normal((s, heads, d))
    k = rng.standard_normal((t, kv_heads, d))
    v = rng.standard_normal((t, kv_heads, d))
    positions = np.arange(t - s, t)
    got = reference.grouped_attention(q, k, v, positions)

    want = np.zeros_like(got)
    group = heads // kv_heads
    for h in range(heads):
        kv = h // group
        for i, p in enumerate(positions):
            scores = np.array([q[i, h] @ k[j, kv] for j in range(p + 1)]) / np.sqrt(d)
            probs = np.exp(scores - scores.max())
            probs /= probs.sum()
            want[i, h] = sum(probs[j] * v[j, kv] for j in range(p + 1))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
