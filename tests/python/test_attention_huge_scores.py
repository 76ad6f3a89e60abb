"""Scores so large that the exponent of the common softmax form loses all
precision (|score x scale x log2 e| from about 1e9 on): the kernel takes the
exact form for such rows, and every row matches the float64 reference, where
the common form gave NaN."""

from __future__ import annotations

import math

import pytest
import torch
from attention_cases import (
    DV,
    SCALE,
    UNIT_ROUNDOFF,
    check,
    make_batch,
    reference,
    run,
    used_keys,
)

# The largest scale the entry point takes: softmax_scale x log2(e) must be a
# float32 value.
FLT_MAX = torch.finfo(torch.float32).max
LARGEST_SCALE = math.nextafter(FLT_MAX / math.log2(math.e), 0.0) * (1 - 2.0**-20)

CASES = [
    # name, softmax_scale, query factor, lengths, multiprocessors (None: the
    # device's own, which splits these sequences), element type
    ("scale 5e7", 5e7, 1.0, [700, 130], None, torch.bfloat16),
    ("scale 5e7 fp16", 5e7, 1.0, [700], None, torch.float16),
    ("scale 5e7 whole", 5e7, 1.0, [700, 130], 1, torch.bfloat16),
    ("queries 1e20", 576**-0.5, 1e20, [700, 130], None, torch.bfloat16),
    ("queries 1e20 whole", 576**-0.5, 1e20, [700], 1, torch.bfloat16),
    # The log-sum-exp passes the float32 range; the splits' partial values
    # do not (they count in units of the scale).
    ("largest scale", LARGEST_SCALE, 1.0, [700, 130], None, torch.bfloat16),
    ("largest scale whole", LARGEST_SCALE, 1.0, [700, 130], 1, torch.bfloat16),
]

# Causal: 4 query tokens of 4 heads fill the 16 rows of one warp, so that
# in the 2-token sequence the rows of tokens 0 and 1, which see no key, take
# the exact form beside the huge rows of tokens 2 and 3 (their maximum is
# -inf: nothing may be subtracted from their -inf scores). Name,
# softmax_scale, query factor, lengths, multiprocessors.
CAUSAL_CASES = [
    ("causal scale 5e7", 5e7, 1.0, [700, 2], None),
    ("causal scale 5e7 whole", 5e7, 1.0, [700, 2], 1),
    ("causal queries 1e20", 576**-0.5, 1e20, [2, 700], None),
]


@pytest.mark.parametrize(
    ("scale", "factor", "lengths", "sm_count", "dtype"),
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_rows_of_huge_scores_match_the_float64_reference(
    backend, scale, factor, lengths, sm_count, dtype
) -> None:
    batch = make_batch(lengths, heads=64, dtype=dtype, seed=23)
    check_huge(backend, batch, scale, factor, sm_count, causal=False)


@pytest.mark.parametrize(
    ("scale", "factor", "lengths", "sm_count"),
    [case[1:] for case in CAUSAL_CASES],
    ids=[case[0] for case in CAUSAL_CASES],
)
def test_causal_rows_of_huge_scores_and_rows_of_no_key(
    backend, scale, factor, lengths, sm_count
) -> None:
    batch = make_batch(lengths, heads=4, s_q=4, seed=29)
    out, lse = check_huge(backend, batch, scale, factor, sm_count, causal=True)
    short = lengths.index(2)
    # Tokens 0 and 1 of the short sequence see no key: output 0, lse +inf.
    assert (out[short, :2] == 0).all()
    assert (lse[short, :, :2] == math.inf).all()


def check_huge(backend, batch, scale: float, factor: float, sm_count, causal: bool):
    """Runs `batch` with its queries times `factor` and compares with the
    float64 reference; returns the output and lse."""
    dtype = batch.q.dtype
    batch.q = (batch.q.float() * factor).to(dtype)
    out, lse, num_splits = run(backend, batch, scale, causal=causal, sm_count=sm_count)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    assert (max(splits) > 1) == (sm_count is None), f"splits per sequence {splits}"
    want_out, want_lse = reference(batch, scale, causal=causal)
    assert torch.isfinite(want_out).all()
    assert not out.isnan().any(), "NaN rows"
    # The reference is a one-hot row here (the two largest scores of a row
    # are far apart in units of 1/scale), so the output is the value row of
    # the largest score, up to the rounding to T.
    unit = UNIT_ROUNDOFF[dtype]
    v_max = max(used_keys(batch, i)[..., :DV].abs().max().item() for i in range(len(batch.seqlens)))
    err = (out.double() - want_out).abs()
    assert (err <= 4 * unit * v_max + 2 * unit * want_out.abs()).all(), f"worst {err.max():.3g}"
    # The log-sum-exp as float32 holds it: rounded once (relative 2^-24 of
    # the row maximum times the scale, a few of them), or infinite with the
    # sign of the reference where that passes the float32 range, or for a
    # row of no key.
    representable = want_lse.abs() <= FLT_MAX
    assert torch.equal(lse[~representable], want_lse[~representable].float())
    assert torch.allclose(lse.double()[representable], want_lse[representable], rtol=1e-6)
    return out, lse


def test_flat_cache_at_the_largest_k_scale(backend) -> None:
    # 2^119: the largest codes, 448 x 2^119 (about 3e38), are still finite
    # float32 (and bf16) values, and so is the output. The queries and the
    # softmax scale are scaled down to keep the scores what they are at
    # k_scale 1.
    batch = make_batch([700, 130], heads=16, seed=31, cache_format="fp8-flat")
    batch.k_scale = 2.0**119
    batch.q = (batch.q.float() * 2.0**-100).to(batch.q.dtype)
    scale = SCALE * 2.0**-19
    out, lse, _ = run(backend, batch, scale, causal=False)
    assert out.abs().max().item() > 2.0**125, "the values near the float32 range"
    check(batch, out, lse, scale, causal=False)
