"""Scores so large that the exponent of the common softmax form loses all
precision (|score x scale x log2 e| from about 1e9 on): the kernel takes the
exact form for such rows, and every row matches the float64 reference, where
the common form gave NaN."""

from __future__ import annotations

import math

import pytest
import torch
from test_attention import DV, UNIT_ROUNDOFF, make_batch, reference, run, used_keys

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


@pytest.mark.parametrize(
    ("scale", "factor", "lengths", "sm_count", "dtype"),
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_rows_of_huge_scores_match_the_float64_reference(
    backend, scale, factor, lengths, sm_count, dtype
) -> None:
    batch = make_batch(lengths, heads=64, dtype=dtype, seed=23)
    batch.q = (batch.q.float() * factor).to(dtype)
    out, lse, num_splits = run(backend, batch, scale, causal=False, sm_count=sm_count)
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    assert (max(splits) > 1) == (sm_count is None), f"splits per sequence {splits}"
    want_out, want_lse = reference(batch, scale, causal=False)
    assert torch.isfinite(want_out).all()
    assert not out.isnan().any(), "NaN rows"
    # The reference is a one-hot row here (the two largest scores of a row
    # are far apart in units of 1/scale), so the output is the value row of
    # the largest score, up to the rounding to T.
    unit = UNIT_ROUNDOFF[dtype]
    v_max = max(used_keys(batch, i)[..., :DV].abs().max().item() for i in range(len(lengths)))
    err = (out.double() - want_out).abs()
    assert (err <= 4 * unit * v_max + 2 * unit * want_out.abs()).all(), f"worst {err.max():.3g}"
    # The log-sum-exp as float32 holds it: rounded once (relative 2^-24 of
    # the row maximum times the scale, a few of them), or infinite with the
    # sign of the reference where that passes the float32 range.
    representable = want_lse.abs() <= FLT_MAX
    assert torch.equal(lse[~representable], want_lse[~representable].float())
    assert torch.allclose(lse.double()[representable], want_lse[representable], rtol=1e-6)
