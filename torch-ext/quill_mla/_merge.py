"""``torch.ops.quill_mla.merge_attention_states``: the merge of attention
results of the same query rows over disjoint key sets.

Defined like the attention operators (``_registration``): a functional schema, a
kernel per device type that calls the raw operator of the build owning the
tensors, a fake kernel that gives the results' shapes and strides, and an
autograd kernel that refuses a backward.
"""

from collections.abc import Sequence
from typing import Any

import torch

from quill_mla import _ops, _registration

SCHEMA = "merge_attention_states(Tensor[] outs, Tensor[] lses) -> (Tensor out, Tensor softmax_lse)"
_DTYPES = (torch.bfloat16, torch.float16, torch.float32)

_registration.define(SCHEMA)


def _kernel(
    outs: list[torch.Tensor], lses: list[torch.Tensor]
) -> tuple[torch.Tensor, torch.Tensor]:
    torch._check(len(outs) >= 1, lambda: "merge_attention_states needs at least one part, got none")
    ops: Any = _ops.ops_for(outs[0])
    out, softmax_lse = ops.merge_attention_states(outs, lses)
    return out, softmax_lse


def _fake(outs: list[torch.Tensor], lses: list[torch.Tensor]) -> tuple[torch.Tensor, torch.Tensor]:
    torch._check(len(outs) >= 1, lambda: "merge_attention_states needs at least one part, got none")
    torch._check(
        len(outs) == len(lses),
        lambda: f"outs and lses must hold as many tensors, got {len(outs)} and {len(lses)}",
    )
    first = outs[0]
    # Mixed meta and real tensors would otherwise give uninitialised results.
    for t in (*outs, *lses):
        torch._check(
            t.device == first.device,
            lambda t=t: (
                f"all tensors must be on the device of outs[0], {first.device}, got one on "
                f"{t.device}"
            ),
        )
    torch._check(
        first.dim() == 4,
        lambda: (
            "outs[0] must have shape (batch_size, seqlen_q, num_heads, head_size), got "
            f"{tuple(first.shape)}"
        ),
    )
    torch._check(
        first.dtype in _DTYPES,
        lambda: f"outs must have dtype bfloat16, float16 or float32, got {first.dtype}",
    )
    batch_size, seqlen_q, num_heads, _ = first.shape
    # The entry point's lse is a transposed view of [batch, s_q, heads], as
    # the attention's with one key head.
    out = first.new_empty(first.shape)
    softmax_lse = first.new_empty((batch_size, seqlen_q, num_heads), dtype=torch.float32)
    return out, softmax_lse.transpose(1, 2)


def _autograd(
    outs: list[torch.Tensor], lses: list[torch.Tensor]
) -> tuple[torch.Tensor, torch.Tensor]:
    def run() -> tuple[torch.Tensor, torch.Tensor]:
        with torch._C._AutoDispatchBelowAutograd():
            return torch.ops.quill_mla.merge_attention_states.default(outs, lses)

    if torch.is_grad_enabled() and any(t.requires_grad for t in (*outs, *lses)):
        return _registration.InferenceOnly.apply("merge_attention_states", run, *outs, *lses)
    return run()


_registration.register("merge_attention_states", _kernel, _fake, _autograd)


def merge_attention_states(
    outs: Sequence[torch.Tensor], lses: Sequence[torch.Tensor]
) -> tuple[torch.Tensor, torch.Tensor]:
    """Merges attention results of the same query rows over disjoint key sets.

    Each part is the ``(out, softmax_lse)`` of one attention call over some of
    the keys (a context-parallel rank's shard, a prefix cache and the rest...).
    The merged row is ``sum_k exp(lse_k - lse) * out_k`` with
    ``lse = log(sum_k exp(lse_k))``, computed in float32 in one pass over up to
    16 parts (more are merged in rounds through float32 partial results). A part
    whose lse is ``+inf`` (its call saw no key of the row) weighs nothing; a
    row with no key in any part gets output 0 and lse ``+inf``, as the
    attention gives it.

    Args:
        outs: the parts' outputs, [batch_size, seqlen_q, num_heads, head_size]
            each, all of one dtype (bf16, fp16 or float32) and on one device,
            any strides with contiguous channels.
        lses: the parts' natural-log lse, float32 [batch_size, num_heads,
            seqlen_q], any strides (the attention's transposed views too).

    Returns:
        ``(out, softmax_lse)``: the merged output in the parts' dtype
        (contiguous), and the float32 lse [batch_size, num_heads, seqlen_q],
        a transposed view of [batch_size, seqlen_q, num_heads] like the
        attention's.

    Raises:
        ValueError: for no parts.
        RuntimeError: for parts that disagree in shape, dtype or device, and on
            backward through the results: the operator is inference-only.
    """
    if len(outs) == 0:
        raise ValueError("merge_attention_states needs at least one part, got none")
    _ops.check_runs_on(outs[0])  # refuses devices that no build runs on; meta traces
    return torch.ops.quill_mla.merge_attention_states(list(outs), list(lses))
