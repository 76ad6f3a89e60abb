"""The cache writer against rows encoded here from the formats' definitions:
exact bytes for every format, page size and cache layout, slots skipped and
untouched, inputs that are views, torch.compile and opcheck, and a round trip
through the attention. Faults and refusals: test_write_kv_cache_refusals.py."""

from __future__ import annotations

import contextlib
import dataclasses
import math
import mmap
from collections.abc import Callable, Iterator

import pytest
import torch
from attention_cases import PAGE, SCALE, Batch, check, make_batch, used_keys

# Inductor's cache in the build tree and one compile thread, as for the
# decode-step compile tests (an imported fixture applies to this module).
from test_compile import inductor_settings  # noqa: F401

import quill_mla

OPS = torch.ops.quill_mla
LATENT, ROPE = 512, 64
E4M3_MAX = 448.0
E4M3_NAN = 0x7F


# ---- e4m3 from its definition ---------------------------------------------------


def e4m3_values() -> torch.Tensor:
    """float64 values of the non-negative finite codes 0x00..0x7E: four exponent
    bits of bias 7 (0: subnormal, m/8 x 2^-6), three mantissa bits."""
    codes = torch.arange(0x7F, dtype=torch.float64)
    exponent, mantissa = codes.div(8, rounding_mode="floor"), codes.remainder(8)
    normal = (1 + mantissa / 8) * torch.exp2(exponent - 7)
    return torch.where(exponent == 0, mantissa / 8 * 2.0**-6, normal)


E4M3_VALUES = e4m3_values()


def e4m3_encode(x: torch.Tensor) -> torch.Tensor:
    """Codes (uint8) of float64 values: the nearest finite code, ties to the even
    code, +-448 for larger magnitudes, the sign kept (also for zero results); NaN
    and infinities are NaN (the writer never saturates a non-finite value)."""
    magnitude = x.abs().clamp(max=E4M3_MAX)
    upper = torch.searchsorted(E4M3_VALUES, magnitude).clamp(1, 0x7E)
    lower = upper - 1
    d_lower = magnitude - E4M3_VALUES[lower]
    d_upper = E4M3_VALUES[upper] - magnitude
    pick_upper = (d_upper < d_lower) | ((d_upper == d_lower) & (upper % 2 == 0))
    code = torch.where(pick_upper, upper, lower)
    code = torch.where(torch.signbit(x), code + 0x80, code)
    return torch.where(torch.isfinite(x), code, torch.full_like(code, E4M3_NAN)).to(torch.uint8)


def e4m3_decode(codes: torch.Tensor) -> torch.Tensor:
    """float64 values of uint8 codes; both NaN codes decode to NaN."""
    c = codes.long()
    magnitude = torch.cat([E4M3_VALUES, torch.tensor([math.nan], dtype=torch.float64)])[c & 0x7F]
    return torch.where(c >= 0x80, -magnitude, magnitude)


def as_float32(x: torch.Tensor) -> torch.Tensor:
    """float64 values rounded to float32 (and back to float64). A float64
    quotient of float32 operands rounded so equals the float32 division: 53 bits
    are more than twice 24 plus two, so the double rounding is innocuous."""
    return x.float().double()


def test_encoder_reference_round_trips_and_breaks_ties_to_even() -> None:
    # The reference itself, on the points that decide it: every code's value
    # comes back, midpoints go to the even code, and beyond 448 saturates.
    codes = torch.arange(0x7F, dtype=torch.uint8)
    assert torch.equal(e4m3_encode(e4m3_decode(codes)), codes)
    assert torch.equal(e4m3_encode(-e4m3_decode(codes)), codes + 0x80)
    mid = (E4M3_VALUES[:-1] + E4M3_VALUES[1:]) / 2
    even = torch.where(torch.arange(0x7E) % 2 == 0, torch.arange(0x7E), torch.arange(1, 0x7F))
    assert torch.equal(e4m3_encode(mid).long(), even)
    assert e4m3_encode(torch.tensor([464.0, 1e9, -500.0], dtype=torch.float64)).tolist() == [
        0x7E,
        0x7E,
        0xFE,
    ]
    # torch's own cast agrees on finite values within the range (it does not
    # saturate beyond it, so it is no reference there).
    x = torch.randn(100000, dtype=torch.float64) * torch.exp2(torch.randint(-12, 9, (100000,)))
    x = x.clamp(-E4M3_MAX, E4M3_MAX).float().double()
    assert torch.equal(x.to(torch.float8_e4m3fn).view(torch.uint8), e4m3_encode(x))


# ---- rows of each format ---------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Format:
    name: str
    kind: str  # "copy", "flat" or "grouped"
    cache_dtype: torch.dtype
    input_dtype: torch.dtype

    @property
    def row_bytes(self) -> int:
        return 656 if self.kind == "grouped" else 576 * (2 if self.kind == "copy" else 1)

    @property
    def row_elements(self) -> int:
        return self.row_bytes // torch.empty(0, dtype=self.cache_dtype).element_size()


FORMATS = {
    f.name: f
    for f in [
        Format("bf16", "copy", torch.bfloat16, torch.bfloat16),
        Format("fp16", "copy", torch.float16, torch.float16),
        Format("fp8-flat", "flat", torch.float8_e4m3fn, torch.bfloat16),
        Format("fp8-flat-fp16-input", "flat", torch.float8_e4m3fn, torch.float16),
        Format("fp8-grouped", "grouped", torch.uint8, torch.bfloat16),
        Format("fp8-grouped-e4m3fn-fp16-input", "grouped", torch.float8_e4m3fn, torch.float16),
    ]
}
K_SCALE = 0.0123  # latent values up to ~8 reach past 448 * K_SCALE: some saturate


def encode_rows(fmt: Format, latent: torch.Tensor, rope: torch.Tensor, k_scale: float | None):
    """The bytes [n, row_bytes] of n rows, from [n, 512] and [n, 64] inputs."""
    n = latent.shape[0]
    if fmt.kind == "copy":
        return torch.cat([latent, rope], dim=-1).contiguous().view(torch.uint8)
    values = latent.double()
    if fmt.kind == "flat":
        k = as_float32(torch.tensor(k_scale, dtype=torch.float64))
        quotient = as_float32(torch.cat([values, rope.double()], dim=-1) / k)
        return e4m3_encode(quotient)
    groups = values.reshape(n, 4, 128)
    finite = torch.isfinite(groups)
    amax = torch.where(finite, groups.abs(), 0.0).amax(dim=-1, keepdim=True)
    scale = as_float32(amax / E4M3_MAX)
    divisor = torch.where(amax > 0, scale, 1.0)
    codes = e4m3_encode(as_float32(groups / divisor)).reshape(n, LATENT)
    scales = scale.reshape(n, 4).float().contiguous().view(torch.uint8)
    rope_bf16 = rope.to(torch.bfloat16).contiguous().view(torch.uint8)
    return torch.cat([codes, scales, rope_bf16], dim=-1)


def wide_range_inputs(n: int, dtype: torch.dtype, gen: torch.Generator):
    """Latent [n, 512] and rope [n, 64] values over many binades (e4m3
    subnormals, saturation), with exact zeros and a whole zero group in the
    first row."""
    spread = torch.exp2(torch.randint(-10, 4, (n, LATENT + ROPE), generator=gen).double())
    x = torch.randn(n, LATENT + ROPE, generator=gen, dtype=torch.float64) * spread
    x[:, ::37] = 0.0
    x[0, 128:256] = 0.0
    x[0, 130] = -0.0
    x = x.to(dtype)
    return x[:, :LATENT].contiguous(), x[:, LATENT:].contiguous()


# ---- caches ----------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Layout:
    name: str
    heads: int | None  # key heads of a 4-D cache; None: the 3-D cache (one head)
    padded: bool = False  # pages and tokens further apart than a row


LAYOUTS = {
    layout.name: layout
    for layout in [
        Layout("3d", None),
        Layout("4d-one-head", 1),
        Layout("4d-two-heads-padded", 2, padded=True),
    ]
}
PAGE_SIZES = [1, 2, 4, 8, 16, 32, 64, 128, 256]


@dataclasses.dataclass
class Cache:
    base: torch.Tensor  # uint8 bytes of the whole allocation
    kcache: torch.Tensor  # the view the writer gets
    rows: torch.Tensor  # uint8 [num_blocks, page, heads, row_bytes] view of base

    def snapshot(self) -> torch.Tensor:
        return self.base.clone()


def make_cache(fmt: Format, layout: Layout, num_blocks: int, page: int, gen) -> Cache:
    """A cache of random bytes: whatever the writer does not write stays as it was."""
    heads = layout.heads or 1
    extra_tokens, extra_bytes = (1, 32) if layout.padded else (0, 0)
    base = torch.randint(
        0,
        256,
        (num_blocks, page + extra_tokens, heads, fmt.row_bytes + extra_bytes),
        generator=gen,
        dtype=torch.uint8,
    )
    rows = base[:, :page, :, : fmt.row_bytes]
    kcache = rows.view(fmt.cache_dtype)
    if layout.heads is None:
        kcache = kcache[:, :, 0]
    return Cache(base, kcache, rows)


def written_view(expected_base: torch.Tensor, fmt: Format, page: int) -> torch.Tensor:
    return expected_base[:, :page, :, : fmt.row_bytes]


@dataclasses.dataclass(frozen=True)
class Inputs:
    latent: torch.Tensor  # [n, heads, 512] or [n, 512]
    rope: torch.Tensor
    slots: torch.Tensor


def input_views(latent: torch.Tensor, rope: torch.Tensor, form: str, heads_dim: bool):
    """The inputs as callers hold them: contiguous, as the two parts of one
    [.., 576] projection (strided), or at an odd offset, strided or
    contiguous (the writer copies)."""
    if form == "split":
        whole = torch.cat([latent, rope], dim=-1)
        latent, rope = whole[..., :LATENT], whole[..., LATENT:]
    elif form == "offset":
        # Contiguous views that start 2 bytes into their buffers.
        def at_offset(t: torch.Tensor) -> torch.Tensor:
            view = torch.zeros(t.numel() + 1, dtype=t.dtype)[1:].view(t.shape)
            view.copy_(t)
            return view

        latent, rope = at_offset(latent), at_offset(rope)
    elif form == "misaligned":
        wide = torch.zeros(*latent.shape[:-1], LATENT + ROPE + 1, dtype=latent.dtype)
        wide[..., 1 : 1 + LATENT] = latent
        wide[..., 1 + LATENT :] = rope
        latent, rope = wide[..., 1 : 1 + LATENT], wide[..., 1 + LATENT :]
    if not heads_dim:
        latent, rope = latent[:, 0], rope[:, 0]
    return latent, rope


@dataclasses.dataclass(frozen=True)
class Case:
    fmt: str
    layout: str
    page: int
    form: str = "contiguous"
    slot_dtype: torch.dtype = torch.int64
    slot_stride: int = 1  # slot_mapping as every n-th element of a buffer


def cases() -> list:
    params = []
    for i, (fmt, page, layout) in enumerate(
        (f, p, lay) for f in FORMATS for p in PAGE_SIZES for lay in LAYOUTS
    ):
        form = ("contiguous", "split", "misaligned")[i % 3]
        slot_dtype = (torch.int32, torch.int64)[i % 2]
        params.append(
            pytest.param(
                Case(fmt, layout, page, form, slot_dtype), id=f"{fmt}-page{page}-{layout}-{form}"
            )
        )
    return params


def run_case(backend, case: Case, num_tokens: int = 10, seed: int = 0):
    """Writes num_tokens tokens (two of them padding) to distinct random slots;
    returns the cache after the call and the bytes expected."""
    fmt, layout = FORMATS[case.fmt], LAYOUTS[case.layout]
    gen = torch.Generator().manual_seed(seed + case.page)
    heads = layout.heads or 1
    num_blocks = max(2, math.ceil(num_tokens / case.page) + 1)
    cache = make_cache(fmt, layout, num_blocks, case.page, gen)
    latent, rope = wide_range_inputs(num_tokens * heads, fmt.input_dtype, gen)
    latent = latent.reshape(num_tokens, heads, LATENT)
    rope = rope.reshape(num_tokens, heads, ROPE)
    slots = torch.randperm(num_blocks * case.page, generator=gen)[:num_tokens]
    slots[[1, num_tokens - 2]] = -1
    k_scale = K_SCALE if fmt.kind == "flat" else None

    expected = cache.snapshot()
    rows = encode_rows(fmt, latent.reshape(-1, LATENT), rope.reshape(-1, ROPE), k_scale)
    keep = slots >= 0
    target = written_view(expected, fmt, case.page)
    target[slots[keep] // case.page, slots[keep] % case.page] = rows.reshape(num_tokens, heads, -1)[
        keep
    ]

    kv_latent, k_rope = input_views(latent, rope, case.form, heads_dim=layout.heads is not None)
    device = backend.device
    base = cache.base.to(device)
    kcache = base[:, : case.page, :, : fmt.row_bytes].view(fmt.cache_dtype)
    if layout.heads is None:
        kcache = kcache[:, :, 0]
    scale = None if k_scale is None else torch.tensor([k_scale], device=device)
    # The elements between a strided slot_mapping's slots name other rows.
    slot_buffer = torch.randperm(num_tokens * case.slot_stride, generator=gen)
    slot_buffer[:: case.slot_stride] = slots
    slot_mapping = slot_buffer.to(device, case.slot_dtype)[:: case.slot_stride]
    quill_mla.write_kv_cache(kv_latent.to(device), k_rope.to(device), kcache, slot_mapping, scale)
    return base.cpu(), expected


@pytest.mark.parametrize("case", cases())
def test_rows_are_written_exactly_and_nothing_else(backend, case: Case) -> None:
    got, expected = run_case(backend, case)
    differ = (got != expected).nonzero()
    assert differ.numel() == 0, f"{differ.shape[0]} bytes differ, first at {differ[0].tolist()}"


@pytest.mark.parametrize(
    "case",
    [
        pytest.param(Case(fmt, "4d-two-heads-padded", 16, slot_dtype=dtype, slot_stride=3), id=name)
        for fmt, dtype, name in [
            ("bf16", torch.int64, "bf16-int64"),
            ("fp8-flat", torch.int32, "fp8-flat-int32"),
            ("fp8-grouped", torch.int64, "fp8-grouped-int64"),
        ]
    ],
)
def test_strided_slot_mapping_is_read_through_its_stride(backend, case: Case) -> None:
    got, expected = run_case(backend, case, num_tokens=12)
    differ = (got != expected).nonzero()
    assert differ.numel() == 0, f"{differ.shape[0]} bytes differ, first at {differ[0].tolist()}"


@pytest.mark.parametrize("fmt", ["bf16", "fp8-flat", "fp8-grouped"])
@pytest.mark.parametrize("layout", ["3d", "4d-two-heads-padded"])
def test_inputs_at_an_odd_offset_are_copied(backend, fmt: str, layout: str) -> None:
    # Contiguous views at a 2-byte offset: .contiguous() returns them as they
    # are, and they cannot be read in 16-byte vectors (a launch check that
    # ends the process, were they passed on).
    got, expected = run_case(backend, Case(fmt, layout, 16, form="offset"))
    differ = (got != expected).nonzero()
    assert differ.numel() == 0, f"{differ.shape[0]} bytes differ, first at {differ[0].tolist()}"


@pytest.mark.parametrize("fmt", ["fp8-flat", "fp8-grouped", "fp8-grouped-e4m3fn-fp16-input"])
def test_non_finite_inputs_stay_non_finite_in_their_channels(backend, fmt: str) -> None:
    f = FORMATS[fmt]
    gen = torch.Generator().manual_seed(5)
    latent, rope = wide_range_inputs(2, f.input_dtype, gen)
    latent[0, 3], latent[0, 200], latent[1, 511] = math.nan, math.inf, -math.inf
    rope[0, 1], rope[1, 63] = math.nan, -math.inf
    cache = torch.zeros(1, 4, 1, f.row_bytes, dtype=torch.uint8)
    k_scale = K_SCALE if f.kind == "flat" else None
    kcache = cache.to(backend.device).view(f.cache_dtype)
    quill_mla.write_kv_cache(
        latent[:, None].to(backend.device),
        rope[:, None].to(backend.device),
        kcache,
        torch.tensor([2, 0], device=backend.device),
        k_scale,
    )
    got = kcache.view(torch.uint8).cpu()[0, [2, 0], 0]
    want = encode_rows(f, latent, rope, k_scale)
    codes = slice(0, f.row_bytes) if f.kind == "flat" else slice(0, LATENT)
    is_nan_code = (got[:, codes] & 0x7F) == E4M3_NAN
    assert torch.equal(is_nan_code, (want[:, codes] & 0x7F) == E4M3_NAN)
    assert torch.equal(got[:, codes][~is_nan_code], want[:, codes][~is_nan_code])
    if f.kind == "grouped":
        assert torch.equal(got[:, 512:528], want[:, 512:528])  # the scales
        # The bf16 rope: NaN is NaN whatever its payload (an fp16 NaN converted
        # through float32 has none to keep).
        got_rope, want_rope = (r[:, 528:].contiguous().view(torch.bfloat16) for r in (got, want))
        assert torch.equal(got_rope.isnan(), want_rope.isnan())
        assert torch.equal(got_rope[~got_rope.isnan()], want_rope[~want_rope.isnan()])
    # Exactly the non-finite channels decode to NaN: the groups' scales come
    # from their finite values.
    decoded = decode_row(f, got, k_scale)
    nan_at = torch.isnan(decoded).nonzero().tolist()
    if f.kind == "flat":
        assert nan_at == [[0, 3], [0, 200], [0, LATENT + 1], [1, 511], [1, LATENT + 63]]
    else:
        assert nan_at == [[0, 3], [0, 200], [0, LATENT + 1], [1, 511]]
        assert decoded[1, LATENT + 63] == -math.inf  # the bf16 rope keeps it


def decode_row(fmt: Format, rows: torch.Tensor, k_scale: float | None) -> torch.Tensor:
    """The float64 keys [n, 576] of raw rows [n, row_bytes]: the dequantisation
    of the formats' definitions."""
    if fmt.kind == "copy":
        return rows.contiguous().view(fmt.cache_dtype).double()
    if fmt.kind == "flat":
        return e4m3_decode(rows) * as_float32(torch.tensor(k_scale, dtype=torch.float64))
    n = rows.shape[0]
    scales = rows[:, 512:528].contiguous().view(torch.float32).double()
    latent = e4m3_decode(rows[:, :LATENT]).reshape(n, 4, 128) * scales[..., None]
    rope = rows[:, 528:].contiguous().view(torch.bfloat16).double()
    return torch.cat([latent.reshape(n, LATENT), rope], dim=-1)


def test_grouped_zero_group_decodes_to_zeros(backend) -> None:
    f = FORMATS["fp8-grouped"]
    latent = torch.zeros(1, 1, LATENT, dtype=torch.bfloat16)
    latent[0, 0, :128] = torch.linspace(-3, 3, 128)
    latent[0, 0, 300] = -0.0
    rope = torch.ones(1, 1, ROPE, dtype=torch.bfloat16)
    kcache = torch.full((1, 1, f.row_bytes), 0xFF, dtype=torch.uint8, device=backend.device)
    quill_mla.write_kv_cache(
        latent.to(backend.device),
        rope.to(backend.device),
        kcache,
        torch.tensor([0], device=backend.device),
    )
    row = kcache.cpu()[0]
    scales = row[:, 512:528].contiguous().view(torch.float32)[0]
    assert scales.tolist() == [pytest.approx(3 / 448), 0.0, 0.0, 0.0]
    assert row[0, 128:512].unique().tolist() == [0x00, 0x80]
    decoded = decode_row(f, row, None)
    assert not torch.isnan(decoded).any()
    assert (decoded[0, 128:512] == 0).all()


@pytest.fixture
def sparse_bytes() -> Iterator[Callable[[int], torch.Tensor]]:
    """Host bytes reserved without backing (MAP_NORESERVE): only the pages a
    kernel touches take memory, so a cache of gigabytes costs a few pages."""
    maps: list[mmap.mmap] = []

    def allocate(size: int) -> torch.Tensor:
        flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0x4000)
        try:
            maps.append(mmap.mmap(-1, size, flags=flags))
        except OSError:
            pytest.skip("no address space for a sparse cache")
        return torch.frombuffer(maps[-1], dtype=torch.uint8)

    yield allocate
    for m in maps:
        with contextlib.suppress(BufferError):  # a tensor still holds it
            m.close()


def test_slots_past_2_32_bytes_of_cache(backend, sparse_bytes) -> None:
    # A grouped cache of 4.6 GB whose rows past 2^32 bytes are written: a
    # 32-bit row offset would wrap into the first gigabytes.
    if not backend.emulated:
        pytest.skip("the sparse cache is host memory")
    f = FORMATS["fp8-grouped"]
    num_blocks = 110000
    assert num_blocks * 64 * f.row_bytes > 2**32
    kcache = sparse_bytes(num_blocks * 64 * f.row_bytes).view(num_blocks, 64, f.row_bytes)
    slots = torch.tensor([(num_blocks - 1) * 64 + 63, 5, 6_600_000], dtype=torch.int32)
    latent, rope = wide_range_inputs(3, torch.bfloat16, torch.Generator().manual_seed(9))
    quill_mla.write_kv_cache(latent, rope, kcache, slots)
    got = kcache.view(-1, f.row_bytes)[slots.long()]
    assert torch.equal(got, encode_rows(f, latent, rope, None))
    assert (slots[[0, 2]].long() * f.row_bytes >= 2**32).all()
    # Nothing landed where a wrapped offset would have put it.
    wrapped = (slots[[0, 2]].long() * f.row_bytes) % 2**32 // f.row_bytes
    assert (kcache.view(-1, f.row_bytes)[wrapped] == 0).all()
    del kcache, got


# ---- arguments the tests build on ------------------------------------------------


def valid_args(fmt: Format, device: torch.device) -> dict:
    gen = torch.Generator().manual_seed(3)
    latent, rope = wide_range_inputs(3, fmt.input_dtype, gen)
    return dict(
        kv_latent=latent[:, None].to(device),
        k_rope=rope[:, None].to(device),
        kcache=torch.zeros(4, 16, 1, fmt.row_elements, dtype=fmt.cache_dtype, device=device),
        slot_mapping=torch.tensor([0, 17, -1], device=device),
        k_scale=torch.tensor([K_SCALE], device=device) if fmt.kind == "flat" else None,
    )


def raw(t: torch.Tensor) -> torch.Tensor:
    """The bytes of a tensor's elements, in order (a copy)."""
    return t.contiguous().view(torch.uint8)


def strided(dtype: torch.dtype, size: tuple, stride: tuple, offset: int = 0) -> torch.Tensor:
    needed = offset + sum((s - 1) * st for s, st in zip(size, stride, strict=True)) + 1
    return torch.zeros(needed, dtype=dtype).as_strided(size, stride, offset)


def test_k_scale_and_slots_as_views_of_wider_tensors(backend) -> None:
    # k_scale an element inside a wider tensor, slot_mapping at an odd
    # offset: read where they are, the same bytes as from tensors of their own.
    args = valid_args(FORMATS["fp8-flat"], backend.device)
    plain = args["kcache"].clone()
    quill_mla.write_kv_cache(**{**args, "kcache": plain})
    wide_scale = torch.tensor([0.0, K_SCALE, 0.0], device=backend.device)[1:2]
    slots = args["slot_mapping"]
    wide_slots = torch.zeros(slots.numel() + 1, dtype=slots.dtype, device=backend.device)[1:]
    wide_slots.copy_(slots)
    quill_mla.write_kv_cache(**{**args, "k_scale": wide_scale, "slot_mapping": wide_slots})
    assert torch.equal(raw(args["kcache"]), raw(plain))
    assert raw(plain).any()


def test_inputs_that_are_views_of_the_cache_are_read_before_any_row_is_written(backend) -> None:
    """Each token copies row t of the cache into row t + 1: written in place
    token by token, a later token would copy a row an earlier one had already
    overwritten. The result is that of inputs copied out first."""
    kcache = valid_args(FORMATS["bf16"], backend.device)["kcache"]
    rows = kcache.view(-1, kcache.size(-1))
    tokens = min(6, rows.size(0) - 1)
    rows[: tokens + 1].copy_(torch.randn(tokens + 1, rows.size(1)).to(rows.dtype))
    slots = torch.arange(1, tokens + 1, dtype=torch.int64, device=backend.device)
    expected = kcache.clone()
    quill_mla.write_kv_cache(
        rows[:tokens, :LATENT].clone(), rows[:tokens, LATENT:].clone(), expected, slots
    )
    quill_mla.write_kv_cache(rows[:tokens, :LATENT], rows[:tokens, LATENT:], kcache, slots)
    assert torch.equal(raw(kcache), raw(expected))


def test_no_tokens_is_a_no_op(backend) -> None:
    args = valid_args(FORMATS["fp8-flat"], backend.device)
    before = args["kcache"].clone()
    args.update(
        kv_latent=args["kv_latent"][:0], k_rope=args["k_rope"][:0], slot_mapping=torch.tensor([])
    )
    args["slot_mapping"] = args["slot_mapping"].to(backend.device, torch.int64)
    quill_mla.write_kv_cache(**args)
    assert torch.equal(raw(args["kcache"]), raw(before))


# ---- the stable operator ----------------------------------------------------------


def test_schema_declares_the_written_cache() -> None:
    schema = OPS.write_kv_cache.default._schema
    assert schema.is_mutable and len(schema.returns) == 0
    written = [a.name for a in schema.arguments if a.alias_info and a.alias_info.is_write]
    assert written == ["kcache"]
    assert [a.name for a in schema.arguments] == [
        "kv_latent",
        "k_rope",
        "kcache",
        "slot_mapping",
        "k_scale",
    ]


@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_opcheck(backend, fmt: str) -> None:
    args = valid_args(FORMATS[fmt], backend.device)
    utils = ("test_schema", "test_autograd_registration", "test_faketensor")
    utils += ("test_aot_dispatch_dynamic",)
    if args["kcache"].dtype == torch.float8_e4m3fn:
        # The schema check compares the tensors before and after the call with
        # arithmetic that PyTorch does not implement for float8 tensors; the
        # same operator's mutation is checked with the 16-bit and uint8 caches.
        utils = tuple(u for u in utils if u != "test_schema")
    torch.library.opcheck(OPS.write_kv_cache.default, tuple(args.values()), test_utils=utils)


def write_then_read(latent, rope, kcache, slots, k_scale):
    quill_mla.write_kv_cache(latent, rope, kcache, slots, k_scale)
    # Reads what was written: the write must be ordered before it.
    return (
        kcache.view(torch.uint8)
        .reshape(-1, kcache.shape[-1] * kcache.element_size())[slots.clamp(min=0)]
        .clone()
    )


@pytest.mark.parametrize("fmt", ["bf16", "fp8-flat", "fp8-grouped"])
def test_compiled_write_equals_eager(backend, fmt: str) -> None:
    f = FORMATS[fmt]
    compiled = torch.compile(write_then_read, fullgraph=True, dynamic=True)
    for n in (3, 5):
        args = valid_args(f, backend.device)
        latent, rope = wide_range_inputs(n, f.input_dtype, torch.Generator().manual_seed(n))
        args.update(
            kv_latent=latent[:, None].to(backend.device),
            k_rope=rope[:, None].to(backend.device),
            slot_mapping=torch.randperm(64)[:n].to(backend.device),
        )
        eager_cache = args["kcache"].clone()
        eager = write_then_read(
            args["kv_latent"], args["k_rope"], eager_cache, args["slot_mapping"], args["k_scale"]
        )
        got = compiled(*args.values())
        assert torch.equal(got, eager)
        assert torch.equal(args["kcache"].view(torch.uint8), eager_cache.view(torch.uint8))
    if f.kind == "flat":
        # A Python float scale compiles too (no read-back of a tensor).
        args["kcache"].zero_()
        got = torch.compile(write_then_read, fullgraph=True)(
            args["kv_latent"], args["k_rope"], args["kcache"], args["slot_mapping"], K_SCALE
        )
        assert torch.equal(got, eager)


# ---- round trip through the attention ----------------------------------------------

# The written bytes are checked against the format's encoding, and the
# reference attends over their dequantisation.
ROUND_TRIP_FORMATS = ["bf16", "fp16", "fp8-flat", "fp8-grouped"]


@pytest.mark.parametrize("fmt", ROUND_TRIP_FORMATS)
@pytest.mark.parametrize("heads_k", [1, 2])
def test_round_trip_through_the_attention(backend, fmt: str, heads_k: int) -> None:
    f = FORMATS[fmt]
    # The keys of a batch as the model produces them, written token by token
    # through the batch's block table into a cache of 0xFF bytes (NaN in every
    # format: 16-bit values, e4m3 codes and float32 scales).
    batch = make_batch([63, 200, 0, 130], heads=16, heads_k=heads_k, dtype=f.input_dtype, seed=7)
    keys, slots = [], []
    for i in range(len(batch.seqlens)):
        n = int(batch.seqlens[i])
        keys.append(used_keys(batch, i).to(f.input_dtype))  # exact: the cache's own values
        pos = torch.arange(n)
        slots.append(batch.block_table[i, pos // PAGE].long() * PAGE + pos % PAGE)
    # Padding tokens between them, as a batched step has.
    keys.append(torch.full((3, heads_k, 576), 7.0, dtype=f.input_dtype))
    slots.append(torch.full((3,), -1))
    keys, slots = torch.cat(keys), torch.cat(slots)
    k_scale = K_SCALE if f.kind == "flat" else None
    device = backend.device
    pages = batch.kcache.shape[0]
    kcache = torch.full((pages, PAGE, heads_k, f.row_bytes), 0xFF, dtype=torch.uint8)
    kcache = kcache.view(f.cache_dtype).to(device)
    quill_mla.write_kv_cache(
        keys[..., :LATENT].to(device),
        keys[..., LATENT:].to(device),
        kcache,
        slots.to(device),
        k_scale,
    )

    rows = raw(kcache.cpu()).reshape(pages * PAGE, heads_k, f.row_bytes)
    keep = slots >= 0
    want = encode_rows(
        f,
        keys[keep, :, :LATENT].reshape(-1, LATENT),
        keys[keep, :, LATENT:].reshape(-1, ROPE),
        k_scale,
    )
    assert torch.equal(rows[slots[keep]].reshape(-1, f.row_bytes), want)
    dequantised = decode_row(f, rows.reshape(-1, f.row_bytes), k_scale)
    if f.kind == "grouped":
        # The attention's key tile holds each latent value as the bf16
        # rounding of the float32 product code x scale, by design.
        dequantised[:, :LATENT] = dequantised[:, :LATENT].float().bfloat16().double()
    written = Batch(
        batch.q, dequantised.reshape(pages, PAGE, heads_k, 576), batch.block_table, batch.seqlens
    )
    metadata, num_splits = quill_mla.get_mla_metadata(
        batch.seqlens.to(device), batch.q.shape[2] // heads_k, heads_k
    )
    out, lse = quill_mla.mha_fwd_kvcache_mla(
        batch.q.to(device),
        kcache,
        None,
        512,
        batch.seqlens.to(device),
        batch.block_table.to(device),
        SCALE,
        False,
        metadata,
        num_splits,
        k_scale=k_scale,
    )
    check(written, out.cpu(), lse.cpu(), SCALE, causal=False)
