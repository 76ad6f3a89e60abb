"""A decode step as engines run it: compiled with torch.compile (one graph,
dynamic shapes), exported and loaded back, and, on a GPU, captured and
replayed as a CUDA graph."""

from __future__ import annotations

import dataclasses
import io
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
import torch
import torch._dynamo.testing
import torch._inductor.config
from attention_cases import DV, SCALE, Batch, check, make_batch

import quill_mla

# Inductor's caches (on the CPU it compiles C++) live in the build tree: a
# second run of the suite reuses the compiled kernels.
INDUCTOR_CACHE = Path(__file__).resolve().parents[2] / "build" / "inductor-cache"


@pytest.fixture(scope="module", autouse=True)
def inductor_settings() -> Iterator[None]:
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TORCHINDUCTOR_CACHE_DIR", str(INDUCTOR_CACHE))
        # One small kernel to compile: a pool of compile workers costs more
        # to start than it saves.
        patch.setattr(torch._inductor.config, "compile_threads", 1)
        yield
    torch._dynamo.reset()


def decode_step(
    q: torch.Tensor, kcaches: list[torch.Tensor], seqlens: torch.Tensor, block_table: torch.Tensor
) -> list[tuple[torch.Tensor, torch.Tensor]]:
    """One schedule for the step, shared by every layer; each layer's output
    makes part of the next layer's query."""
    heads_k = kcaches[0].shape[2]
    rows = q.shape[1] * q.shape[2] // heads_k
    metadata, num_splits = quill_mla.get_mla_metadata(seqlens, rows, heads_k)
    results = []
    for kcache in kcaches:
        out, lse = quill_mla.mha_fwd_kvcache_mla(
            q, kcache, None, DV, seqlens, block_table, SCALE, False, metadata, num_splits
        )
        results.append((out, lse))
        q = torch.cat([out * 0.5, q[..., DV:]], dim=-1)
    return results


def on(batch: Batch, device: torch.device) -> Batch:
    tensors = ("q", "kcache", "block_table", "seqlens")
    return dataclasses.replace(batch, **{f: getattr(batch, f).to(device) for f in tensors})


def test_compiled_decode_step_equals_eager_across_batch_sizes(backend) -> None:
    compiled = torch.compile(decode_step, fullgraph=True, dynamic=True)
    for size, lengths in enumerate(([100, 3000], [70, 0, 1500]), start=1):
        host = make_batch(lengths, heads=16, seed=size)
        # The second layer's cache: same pages, other values (negated: the
        # unused slots keep their NaN and Inf).
        second = (-host.kcache).to(backend.device)
        batch = on(host, backend.device)
        args = (batch.q, [batch.kcache, second], batch.seqlens, batch.block_table)
        start = time.perf_counter()
        if size == 1:
            got = compiled(*args)
        else:
            # Dynamic shapes: the second batch size reuses the first graph.
            with torch._dynamo.config.patch(error_on_recompile=True):
                got = compiled(*args)
        print(f"compiled step, batch {len(lengths)}: {time.perf_counter() - start:.2f} s")
        want = decode_step(*args)
        for (out, lse), (want_out, want_lse) in zip(got, want, strict=True):
            assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
        # The first layer against the float64 reference as well.
        check(host, got[0][0].cpu(), got[0][1].cpu(), SCALE, causal=False)


def test_one_compilation_per_causal_flag_across_query_and_batch_sizes(backend) -> None:
    # Speculative steps change the query length (1 to 4 tokens) and continuous
    # batching the batch size from one step to the next. The sizes the
    # operators take from shapes are symbolic, so a compiled step serves them
    # all with one graph per causal flag (a Python constant of the step).
    # Dynamo itself specialises sizes 0 and 1 and equates sizes that happen
    # to be equal unless told not to, as engines do: the settings below.
    # The backend traces through AOT autograd, which runs the fakes again,
    # without Inductor's code generation.
    torch._dynamo.reset()
    torch._dynamo.utils.counters.clear()

    def step(q, kcache, seqlens, block_table, causal: bool):
        metadata, num_splits = quill_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2], 1)
        return quill_mla.mha_fwd_kvcache_mla(
            q, kcache, None, DV, seqlens, block_table, SCALE, causal, metadata, num_splits
        )

    counter = torch._dynamo.testing.CompileCounterWithBackend("aot_eager")
    compiled = torch.compile(step, backend=counter, fullgraph=True, dynamic=True)
    graphs = {}
    with torch.fx.experimental._config.patch(backed_size_oblivious=True, use_duck_shape=False):
        for causal in (False, True):
            # Batch sizes 1 to 10, each once, over query lengths 1 to 4 in turn.
            for batch_size in range(1, 11):
                s_q = 1 + (batch_size - 1) % 4
                host = make_batch(
                    [40 + 61 * i for i in range(batch_size)], heads=16, s_q=s_q, seed=batch_size
                )
                batch = on(host, backend.device)
                # The cache as engines allocate it for one latent head.
                args = (batch.q, batch.kcache[:, :, 0], batch.seqlens, batch.block_table)
                out, lse = compiled(*args, causal)
                want_out, want_lse = step(*args, causal)
                assert torch.equal(out, want_out) and torch.equal(lse, want_lse)
                assert lse.stride() == want_lse.stride()
            graphs[causal] = torch._dynamo.utils.counters["stats"]["unique_graphs"]
    check(host, out.cpu(), lse.cpu(), SCALE, causal=True)
    assert graphs == {False: 1, True: 2}, f"graphs compiled after each flag: {graphs}"


@pytest.mark.parametrize("cache_format", ["fp8-flat", "fp8-grouped"])
def test_compiled_fp8_step_reads_the_current_k_scale(backend, cache_format) -> None:
    # One graph for the fp8 call; the flat layout's k_scale is a tensor the
    # graph reads on every call, so a new value needs no recompile.
    def step(q, kcache, seqlens, block_table, k_scale):
        metadata, num_splits = quill_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2], 1)
        return quill_mla.mha_fwd_kvcache_mla(
            q,
            kcache,
            None,
            DV,
            seqlens,
            block_table,
            SCALE,
            False,
            metadata,
            num_splits,
            k_scale=k_scale,
        )

    compiled = torch.compile(step, fullgraph=True, dynamic=True)
    host = make_batch([100, 700], heads=16, seed=21, cache_format=cache_format)
    batch = on(host, backend.device)
    k_scale = None
    if host.k_scale is not None:
        k_scale = torch.tensor([host.k_scale], dtype=torch.float32, device=backend.device)
    args = (batch.q, batch.kcache, batch.seqlens, batch.block_table)
    out, lse = compiled(*args, k_scale)
    check(host, out.cpu(), lse.cpu(), SCALE, causal=False)
    if k_scale is None:
        return
    k_scale.mul_(2.0)
    with torch._dynamo.config.patch(error_on_recompile=True):
        out, lse = compiled(*args, k_scale)
    doubled = dataclasses.replace(host, k_scale=2 * host.k_scale)
    check(doubled, out.cpu(), lse.cpu(), SCALE, causal=False)


class DecodeStep(torch.nn.Module):
    def forward(
        self,
        q: torch.Tensor,
        kcache0: torch.Tensor,
        kcache1: torch.Tensor,
        seqlens: torch.Tensor,
        block_table: torch.Tensor,
    ) -> list[tuple[torch.Tensor, torch.Tensor]]:
        return decode_step(q, [kcache0, kcache1], seqlens, block_table)


def test_exported_decode_step_names_the_stable_operators_and_loads_back(backend) -> None:
    host = make_batch([100, 700], heads=16, seed=5)
    second = (-host.kcache).to(backend.device)
    batch = on(host, backend.device)
    args = (batch.q, batch.kcache, second, batch.seqlens, batch.block_table)
    exported = torch.export.export(DecodeStep(), args)
    targets = {str(node.target) for node in exported.graph.nodes if node.op == "call_function"}
    assert {"quill_mla.get_mla_metadata.default", "quill_mla.mha_fwd_kvcache_mla.default"} <= (
        targets
    )
    saved = io.BytesIO()
    torch.export.save(exported, saved)
    saved.seek(0)
    got = torch.export.load(saved).module()(*args)
    want = DecodeStep()(*args)
    for (out, lse), (want_out, want_lse) in zip(got, want, strict=True):
        assert torch.equal(out, want_out) and torch.equal(lse, want_lse)


@pytest.mark.skipif(
    quill_mla.cuda_ops is None or not torch.cuda.is_available(), reason="needs a GPU"
)
def test_a_float_k_scale_is_captured_in_a_cuda_graph() -> None:
    """A Python float k_scale reaches the device without a host-to-device
    copy, which graph capture refuses; the replay equals the eager call with
    the scale as a tensor."""
    device = torch.device("cuda")
    host = make_batch([300, 70], heads=16, seed=5)
    static = on(host, device)
    kcache = static.kcache.to(torch.float8_e4m3fn)
    scale = 0.5

    def step(k_scale: float | torch.Tensor) -> tuple[torch.Tensor, torch.Tensor]:
        metadata, num_splits = quill_mla.get_mla_metadata(static.seqlens, 16, 1)
        return quill_mla.mha_fwd_kvcache_mla(
            static.q, kcache, None, DV, static.seqlens, static.block_table, SCALE,
            False, metadata, num_splits, k_scale=k_scale,
        )  # fmt: skip

    want_out, want_lse = step(torch.tensor([scale], device=device))
    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        step(scale)
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = step(scale)
    graph.replay()
    torch.cuda.synchronize()
    assert torch.equal(out, want_out) and torch.equal(lse, want_lse)


@pytest.mark.skipif(
    quill_mla.cuda_ops is None or not torch.cuda.is_available(), reason="needs a GPU"
)
def test_cuda_graph_replays_a_decode_step_as_key_lengths_change() -> None:
    # The graph holds the schedule kernel too: it recomputes the schedule from
    # the key lengths on the device at every replay, which is what lets the
    # lengths change between replays. Inputs are updated in place.
    device = torch.device("cuda")
    replays = [[100, 2000], [101, 2001], [1900, 64]]
    longest = [max(column) for column in zip(*replays, strict=True)]
    host = make_batch(longest, heads=16, seed=11)
    static = on(host, device)

    def step() -> tuple[torch.Tensor, torch.Tensor]:
        metadata, num_splits = quill_mla.get_mla_metadata(static.seqlens, 16, 1)
        return quill_mla.mha_fwd_kvcache_mla(
            static.q, static.kcache, None, DV, static.seqlens, static.block_table, SCALE,
            False, metadata, num_splits,
        )  # fmt: skip

    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        step()
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        out, lse = step()

    for i, lengths in enumerate(replays):
        q = make_batch(longest, heads=16, seed=20 + i).q
        static.q.copy_(q)
        static.seqlens.copy_(torch.tensor(lengths, dtype=torch.int32))
        graph.replay()
        torch.cuda.synchronize()
        want = dataclasses.replace(host, q=q, seqlens=torch.tensor(lengths, dtype=torch.int32))
        check(want, out.cpu(), lse.cpu(), SCALE, causal=False)
