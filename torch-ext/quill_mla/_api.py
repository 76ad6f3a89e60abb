"""The schedule, the attention and the cache writer as Python functions, over
``torch.ops.quill_mla``."""

import torch

from quill_mla import _library, _ops  # noqa: F401  (_library defines torch.ops.quill_mla)

# The one value head size the kernels serve: the first 512 channels of
# each key row.
_HEAD_SIZE_V = 512


def get_mla_metadata(
    seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
) -> tuple[torch.Tensor, torch.Tensor]:
    """Computes the split-KV schedule of a batch on the device.

    Args:
        seqlens_k: int32 [batch_size] key lengths (tokens in the cache) per sequence.
        num_heads_per_head_k: query rows per key head of the attention calls
            (query heads per key head times query tokens).
        num_heads_k: key/value heads (1 for a 3-dimensional cache).

    Returns:
        ``(tile_scheduler_metadata, num_splits)``: the int32 schedule rows
        [num_sm_parts, 8] and the split offsets [batch_size + 1], on the device of
        ``seqlens_k``. Pass both unchanged to every attention call with these key
        lengths.
    """
    _ops.check_runs_on(seqlens_k)
    return torch.ops.quill_mla.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)


def mha_fwd_kvcache_mla(
    q: torch.Tensor,
    kcache: torch.Tensor,
    vcache: torch.Tensor | None = None,
    head_size_v: int = _HEAD_SIZE_V,
    seqlens_k: torch.Tensor | None = None,
    block_table: torch.Tensor | None = None,
    softmax_scale: float | None = None,
    is_causal: bool = False,
    tile_scheduler_metadata: torch.Tensor | None = None,
    num_splits: torch.Tensor | None = None,
    *,
    k_scale: torch.Tensor | float | None = None,
    seqlens_k_global: torch.Tensor | None = None,
    kv_shard_stride: int = 1,
    kv_shard_offset: torch.Tensor | None = None,
) -> tuple[torch.Tensor, torch.Tensor]:
    """One decode step of MLA attention over the paged cache.

    ``seqlens_k``, ``block_table``, ``softmax_scale``, ``tile_scheduler_metadata``
    and ``num_splits`` are required (None stands for an argument not passed,
    so that the optional ``vcache``, ``head_size_v`` and ``is_causal`` keep
    their places): pass them in this order or by name.

    Args:
        q: [batch_size, seqlen_q, num_heads, 576] queries, bf16 or fp16.
        kcache: [num_blocks, page_block_size, num_heads_k, 576] paged key cache, or
            [num_blocks, page_block_size, 576] for one key head (read in place, never
            copied); pages of any power of two from 1 to 256 tokens.
        vcache: the value cache, which is the first ``head_size_v`` channels of
            ``kcache`` (``kcache[..., :512]``); None (the default) stands for that.
        head_size_v: 512 (the default).
        seqlens_k: int32 [batch_size] key lengths, this step's new tokens
            included: their cache rows must be written before the call.
        block_table: int32 [batch_size, max_num_blocks_per_seq] page of each key block.
        softmax_scale: factor applied to each query-key product; for DeepSeek
            models ``(qk_nope_head_dim + qk_rope_head_dim) ** -0.5`` (192 ** -0.5),
            times the YaRN mscale squared where the model uses it, not 576 ** -0.5.
        is_causal: mask key tokens past each query position, aligned to the
            end of the sequence (query token i of s_q sees keys up to
            seqlen_k - s_q + i); at most 65 query tokens; default False.
        tile_scheduler_metadata, num_splits: the results of :func:`get_mla_metadata`
            for these key lengths.
        k_scale: the scale of a flat fp8 cache (``kcache`` of dtype
            ``torch.float8_e4m3fn`` with 576 channels: the key is code x k_scale), as a
            1-element float32 tensor on the cache's device (a captured CUDA graph or a
            compiled graph then reads its current value) or a Python float (filled
            into a device scalar on every call, by a kernel rather than a copy from
            the host, so that a CUDA graph captures it with the value fixed). None
            for 16-bit caches and for the grouped fp8
            layout (``uint8`` or ``float8_e4m3fn`` rows of 656 bytes, bf16 queries), whose
            rows carry their own scales. Under ``torch.compile`` a Python float is a
            constant of the graph (one compiled graph per value): pass the tensor.
        seqlens_k_global, kv_shard_stride, kv_shard_offset: a call over one shard of
            each sequence (context parallelism): key j of sequence b in ``kcache`` is
            token ``j * kv_shard_stride + kv_shard_offset[b]`` of a sequence of
            ``seqlens_k_global[b]`` tokens, and the causal mask aligns the queries to
            the end of that whole sequence. int32 [batch_size] tensors on the query's
            device (lengths default to ``seqlens_k``, offsets to 0) and a Python int
            of 1 or more; the defaults are a cache that holds the whole sequence.
            Merge the ranks' results with :func:`merge_attention_states`.

    Returns:
        ``(out, softmax_lse)``: [batch_size, seqlen_q, num_heads, 512] in the query's
        type, and the float32 natural-log log-sum-exp [batch_size, num_heads, seqlen_q]
        (not contiguous when seqlen_q > 1). A row with no key (seqlen_k 0, or
        every key masked) gets output 0 and lse +inf.

    Raises:
        TypeError: when one of ``seqlens_k``, ``block_table``, ``softmax_scale``,
            ``tile_scheduler_metadata`` and ``num_splits`` is not passed (or None).
        ValueError: for tensors on a device that no build runs on (neither CUDA
            nor the CPU of the emulated device).
        RuntimeError: for arguments the kernels do not serve (a shape, dtype,
            stride, alignment, device or key-cache format, or a ``softmax_scale``
            that is not a positive, finite float32 value; the message names the
            argument and what to do); for values that fail a device-side check
            (pages or key lengths out of range, a schedule made for other key
            lengths: recompute it); when the build of the tensors' device failed
            to load; and on backward through the results: the operator is
            inference-only.
    """
    required = {
        "seqlens_k": seqlens_k,
        "block_table": block_table,
        "softmax_scale": softmax_scale,
        "tile_scheduler_metadata": tile_scheduler_metadata,
        "num_splits": num_splits,
    }
    missing = [name for name, value in required.items() if value is None]
    if missing:
        raise TypeError(f"mha_fwd_kvcache_mla() missing required arguments: {', '.join(missing)}")
    _ops.check_runs_on(q)
    if isinstance(kv_shard_stride, int) and not -(2**63) <= kv_shard_stride < 2**63:
        # Past int64 the operator's parser would refuse it without naming the
        # range; the entry point's words for a stride out of range.
        raise RuntimeError(
            f"kv_shard_stride must be at least 1, got {kv_shard_stride} (and at most 2^31 - 1): "
            "key j of the cache is token j * kv_shard_stride + kv_shard_offset of the whole "
            "sequence"
        )
    if isinstance(k_scale, (int, float)):
        # A fill kernel with the value as its argument, not a copy from the
        # host: allowed while a CUDA graph is captured (the graph keeps the
        # value; pass a device tensor to change it between replays).
        k_scale = torch.full((1,), float(k_scale), dtype=torch.float32, device=kcache.device)
    return torch.ops.quill_mla.mha_fwd_kvcache_mla(
        q,
        kcache,
        vcache,
        head_size_v=head_size_v,
        is_causal=is_causal,
        k_scale=k_scale,
        seqlens_k_global=seqlens_k_global,
        kv_shard_stride=kv_shard_stride,
        kv_shard_offset=kv_shard_offset,
        **required,
    )


# Half the smallest float32 subnormal, and the largest finite float32: the
# bounds of a Python k_scale.
_FLOAT32_HALF_TINY = 2.0**-150
_FLOAT32_MAX = torch.finfo(torch.float32).max


def write_kv_cache(
    kv_latent: torch.Tensor,
    k_rope: torch.Tensor,
    kcache: torch.Tensor,
    slot_mapping: torch.Tensor,
    k_scale: torch.Tensor | float | None = None,
) -> None:
    """Writes the key rows of new tokens into their slots of the paged cache, in place.

    The row format follows from ``kcache``'s dtype and last dimension:

    - bf16 or fp16, 576 channels: the 512 latent channels, then the 64 rotary
      ones, copied (the inputs must have the cache's dtype);
    - ``float8_e4m3fn``, 576 channels (flat fp8): every channel is the e4m3 code
      of ``value / k_scale`` (the float32 quotient), rounded to nearest even and
      saturated at +-448; the true key is ``code * k_scale``;
    - ``uint8`` or ``float8_e4m3fn``, 656 bytes (grouped fp8): bytes 0-511 are the
      latent channels as e4m3 codes of ``value / scale_g`` (rounded to nearest
      even), bytes 512-527 the four float32 scales ``scale_g = amax_g / 448`` of
      channels ``128 g .. 128 g + 127`` (``amax_g`` their largest finite
      magnitude; a group without one stores scale 0 and zero codes), bytes
      528-655 the rotary channels as bf16 (an fp16 input rounded to nearest
      even); the true key is ``code * scale_g``.

    In the fp8 formats a NaN or infinite input value is stored as the NaN code
    (e4m3 has no infinity); it never becomes a finite key.

    Args:
        kv_latent: [num_tokens, num_heads_k, 512] (or [num_tokens, 512] for one
            key head) latent key channels, bf16 or fp16.
        k_rope: [num_tokens, num_heads_k, 64] (or [num_tokens, 64]) rotary key
            channels, of kv_latent's dtype.
        kcache: [num_blocks, page_block_size, num_heads_k, row] or, for one key
            head, [num_blocks, page_block_size, row]; ``page_block_size`` a power
            of two from 1 to 256. Any view whose pointer and page, token and head
            strides are multiples of 16 bytes and whose rows do not overlap.
        slot_mapping: int32 or int64 [num_tokens]: the slot of each token,
            ``page * page_block_size + offset``; -1 skips the token (padding).
            Each slot may appear once. A slot below -1 or at
            ``num_blocks * page_block_size`` or beyond is a device-side check
            failure (on the GPU the kernel traps; on the emulated device the call
            raises), and nothing is written out of bounds.
        k_scale: the flat fp8 format's scale: a 1-element float32 tensor on
            ``kcache``'s device (a captured graph then picks up a new value), or a
            Python float; required for that format and refused for the others.
            A value that is not positive and finite fails the device-side check.

    Raises:
        RuntimeError: for arguments the writer does not serve (the message says
            which and what to do), and when inputs that need gradients are passed
            with gradients enabled: the operator is inference-only.
    """
    _ops.check_runs_on(kcache)
    if isinstance(k_scale, (int, float)) and not isinstance(k_scale, bool):
        # Checked with comparisons only (NaN fails both), so that a compiled
        # graph traces it: a value that rounds to a positive, finite float32
        # (2^-150 itself rounds to 0).
        if not (_FLOAT32_HALF_TINY < k_scale <= _FLOAT32_MAX):
            raise ValueError(f"k_scale must be a positive, finite float32 value, got {k_scale}")
        k_scale = torch.full((1,), k_scale, dtype=torch.float32, device=kcache.device)
    torch.ops.quill_mla.write_kv_cache(kv_latent, k_rope, kcache, slot_mapping, k_scale)
