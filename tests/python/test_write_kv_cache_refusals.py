"""The cache writer's faults and refusals: bad slots and scales faulting on the
device without a write out of bounds and recovered by a reset, arguments
refused before any work with their messages, meta tensors beside real ones,
and inputs that need gradients."""

from __future__ import annotations

import math

import pytest
import torch
from test_write_kv_cache import (
    FORMATS,
    K_SCALE,
    LATENT,
    ROPE,
    Format,
    encode_rows,
    raw,
    strided,
    valid_args,
    wide_range_inputs,
)

import quill_mla


@pytest.fixture
def emulated(backend):
    if not backend.emulated:
        pytest.skip("device faults are raised as errors on the emulated device only")
    yield backend
    quill_mla.emulator.reset()


def guarded_cache(fmt: Format, num_blocks: int, page: int):
    """A cache view in the middle of a larger buffer: guard pages before and after
    it show any write outside the view."""
    base = torch.full((num_blocks + 2, page, 1, fmt.row_bytes), 0xA5, dtype=torch.uint8)
    return base, base[1 : 1 + num_blocks].view(fmt.cache_dtype)


@pytest.mark.parametrize("fmt", sorted(FORMATS))
@pytest.mark.parametrize(
    "bad_slot",
    [
        pytest.param(lambda n: n, id="one-past-the-end"),
        pytest.param(lambda n: -2, id="minus-two"),
        pytest.param(lambda n: 2**40, id="far-past-int32"),
    ],
)
def test_bad_slots_fault_and_write_nothing_outside(emulated, fmt: str, bad_slot) -> None:
    f = FORMATS[fmt]
    num_blocks, page = 3, 16
    base, kcache = guarded_cache(f, num_blocks, page)
    latent, rope = wide_range_inputs(4, f.input_dtype, torch.Generator().manual_seed(1))
    slots = torch.tensor([0, 7, bad_slot(num_blocks * page), 47])
    k_scale = K_SCALE if f.kind == "flat" else None
    with pytest.raises(RuntimeError, match=r"^CUDA error: ") as fault:
        quill_mla.write_kv_cache(latent[:, None], rope[:, None], kcache, slots, k_scale)
    assert "slot >= 0 && slot < params.num_slots" in str(fault.value)
    assert (base[0] == 0xA5).all() and (base[-1] == 0xA5).all()
    # Sticky until reset; then the same cache is written.
    with pytest.raises(RuntimeError, match=r"^CUDA error: "):
        quill_mla.write_kv_cache(latent[:, None], rope[:, None], kcache, slots[:2], k_scale)
    quill_mla.emulator.reset()
    quill_mla.write_kv_cache(latent[:2, None], rope[:2, None], kcache, slots[:2], k_scale)
    got = kcache.view(torch.uint8).reshape(-1, f.row_bytes)[slots[:2]]
    assert torch.equal(got, encode_rows(f, latent[:2], rope[:2], k_scale))


@pytest.mark.parametrize("k_scale", [0.0, -1.0, math.nan, math.inf])
def test_bad_k_scale_values_fault(emulated, k_scale: float) -> None:
    f = FORMATS["fp8-flat"]
    base, kcache = guarded_cache(f, 2, 4)
    before = base.clone()
    latent, rope = wide_range_inputs(2, torch.bfloat16, torch.Generator().manual_seed(2))
    with pytest.raises(RuntimeError, match=r"^CUDA error: ") as fault:
        quill_mla.write_kv_cache(
            latent, rope, kcache[:, :, 0], torch.tensor([0, 5]), torch.tensor([k_scale])
        )
    assert "k_scale > 0.0f" in str(fault.value)
    assert torch.equal(base, before)
    # A Python float is checked before anything runs.
    quill_mla.emulator.reset()
    with pytest.raises(ValueError, match="positive, finite float32"):
        quill_mla.write_kv_cache(latent, rope, kcache[:, :, 0], torch.tensor([0, 5]), k_scale)
    for tiny_or_huge in (2.0**-150, 1e39):
        with pytest.raises(ValueError, match="positive, finite float32"):
            quill_mla.write_kv_cache(latent, rope, kcache, torch.tensor([0, 5]), tiny_or_huge)


ROW16 = 576
# (format, argument changes, message): each refused before any work.
REFUSALS = [
    (
        "bf16",
        dict(kcache=torch.zeros(4, 16, 1, 576, dtype=torch.float8_e5m2)),
        "not served.*e4m3fn",
    ),
    ("bf16", dict(kcache=torch.zeros(4, 16, 1, 656, dtype=torch.bfloat16)), "not served"),
    ("bf16", dict(kcache=torch.zeros(4, 16, 1, 576, dtype=torch.uint8)), "not served"),
    ("bf16", dict(kcache=torch.zeros(4, 16, 1, 576, dtype=torch.float32)), "not served"),
    ("bf16", dict(kcache=torch.zeros(4, 16, 1, 1, 576, dtype=torch.bfloat16)), "\\[num_blocks"),
    ("bf16", dict(kcache=torch.zeros(64, 576, dtype=torch.bfloat16)), "\\[num_blocks"),
    ("bf16", dict(kcache=torch.zeros(4, 48, 1, 576, dtype=torch.bfloat16)), "power of two from 1"),
    ("bf16", dict(kcache=torch.zeros(1, 512, 1, 576, dtype=torch.bfloat16)), "power of two from 1"),
    (
        "bf16",
        dict(kcache=strided(torch.bfloat16, (4, 16, 1, ROW16), (16 * 584, 584, 584, 1), 4)),
        "start at a multiple of 16 bytes",
    ),
    (
        "bf16",
        dict(kcache=strided(torch.bfloat16, (4, 16, 1, ROW16), (16 * 577 + 8, 577, 577, 1))),
        "token stride must be a multiple of 16 bytes",
    ),
    (
        "fp8-grouped",
        dict(
            kcache=strided(torch.uint8, (4, 16, 2, 656), (16 * 2 * 672, 2 * 672, 664, 1)),
            kv_latent=torch.zeros(3, 2, LATENT, dtype=torch.bfloat16),
            k_rope=torch.zeros(3, 2, ROPE, dtype=torch.bfloat16),
        ),
        "head stride must be a multiple of 16 bytes",
    ),
    (
        "bf16",
        dict(kcache=strided(torch.bfloat16, (4, 16, 1, ROW16), (ROW16 * 16, 16, ROW16, 1))),
        "rows overlap",
    ),
    (
        "bf16",
        dict(
            kcache=lambda device: torch.zeros(
                4, 1, 1, ROW16, dtype=torch.bfloat16, device=device
            ).expand(4, 16, 1, ROW16)
        ),
        "rows overlap",
    ),
    # Rows that share only a few bytes: tokens 568 elements apart, a page
    # whose last row runs 8 elements into the next page, heads 640 bytes
    # apart in rows of 656.
    (
        "bf16",
        dict(kcache=strided(torch.bfloat16, (4, 16, 1, ROW16), (16 * ROW16, 568, ROW16, 1))),
        "rows overlap",
    ),
    (
        "bf16",
        dict(
            kcache=strided(torch.bfloat16, (4, 16, 1, ROW16), (15 * ROW16 + 568, ROW16, ROW16, 1))
        ),
        "rows overlap",
    ),
    (
        "fp8-grouped",
        dict(
            kcache=strided(torch.uint8, (4, 16, 2, 656), (16 * 2 * 656, 2 * 656, 640, 1)),
            kv_latent=torch.zeros(3, 2, LATENT, dtype=torch.bfloat16),
            k_rope=torch.zeros(3, 2, ROPE, dtype=torch.bfloat16),
        ),
        "rows overlap",
    ),
    (
        "bf16",
        dict(kcache=torch.zeros(4, 16, 1, 2 * ROW16, dtype=torch.bfloat16)[..., ::2]),
        "contiguous last dimension",
    ),
    ("bf16", dict(kv_latent=torch.zeros(3, 1, LATENT)), "kv_latent must be bf16 or fp16"),
    (
        "fp8-grouped",
        dict(k_rope=torch.zeros(3, 1, ROPE, dtype=torch.float16)),
        "k_rope must have kv_latent's dtype",
    ),
    (
        "bf16",
        dict(
            kv_latent=torch.zeros(3, 1, LATENT, dtype=torch.float16),
            k_rope=torch.zeros(3, 1, ROPE, dtype=torch.float16),
        ),
        "holds a copy of its inputs",
    ),
    ("bf16", dict(kv_latent=torch.zeros(3, 1, 576, dtype=torch.bfloat16)), "kv_latent must be \\["),
    ("bf16", dict(k_rope=torch.zeros(3, 1, 576 - LATENT + 1, dtype=torch.bfloat16)), "k_rope must"),
    ("bf16", dict(k_rope=torch.zeros(3, ROPE, dtype=torch.bfloat16)), "k_rope must"),
    ("bf16", dict(k_rope=torch.zeros(4, 1, ROPE, dtype=torch.bfloat16)), "kv_latent's tokens"),
    (
        "bf16",
        dict(
            kv_latent=torch.zeros(3, 2, LATENT, dtype=torch.bfloat16),
            k_rope=torch.zeros(3, 2, ROPE, dtype=torch.bfloat16),
        ),
        "2 heads but kcache has 1 key heads",
    ),
    ("bf16", dict(slot_mapping=torch.tensor([0.0, 1.0, 2.0])), "slot_mapping must be int32"),
    (
        "bf16",
        dict(slot_mapping=torch.tensor([0, 1], dtype=torch.int32)),
        "slot_mapping must be \\[",
    ),
    ("bf16", dict(slot_mapping=torch.zeros(3, 1, dtype=torch.int64)), "slot_mapping must be \\["),
    ("fp8-flat", dict(k_scale=None), "needs k_scale"),
    ("fp8-flat", dict(k_scale=torch.tensor([K_SCALE], dtype=torch.float64)), "1-element float32"),
    ("fp8-flat", dict(k_scale=torch.tensor([K_SCALE, K_SCALE])), "1-element float32"),
    ("fp8-grouped", dict(k_scale=torch.tensor([K_SCALE])), "flat fp8 cache only.*grouped layout"),
    ("bf16", dict(k_scale=torch.tensor([K_SCALE])), "flat fp8 cache only.*16-bit cache"),
]


@pytest.mark.parametrize(
    "fmt, changes, message",
    [pytest.param(*r, id=f"{i}-{r[2][:28]}") for i, r in enumerate(REFUSALS)],
)
def test_arguments_are_refused_before_any_work(backend, fmt, changes, message) -> None:
    args = valid_args(FORMATS[fmt], backend.device)
    for name, value in changes.items():
        args[name] = value(backend.device) if callable(value) else value
        if isinstance(args[name], torch.Tensor):
            args[name] = args[name].to(backend.device)
    before = raw(args["kcache"])
    with pytest.raises(RuntimeError, match=message):
        quill_mla.write_kv_cache(**args)
    assert torch.equal(raw(args["kcache"]), before)


DEVICE_NAMES = {"cpu": "the emulated device (a CPU tensor)", "cuda": "CUDA"}


@pytest.mark.parametrize("name", ["kv_latent", "k_rope", "kcache", "slot_mapping", "k_scale"])
def test_a_meta_tensor_beside_real_ones_is_refused(backend, name: str) -> None:
    # The meta key selects the fake kernel, which would write nothing: it
    # refuses the mix as the entry point does, naming the device of the call.
    args = valid_args(FORMATS["fp8-flat"], backend.device)
    before = raw(args["kcache"])
    args[name] = args[name].to("meta")
    device = backend.device
    if name == "kcache":
        message = f"kcache must be on {DEVICE_NAMES[device.type]}, got meta"
    else:
        message = f"{name} must be on kcache's device {device}, got meta"
    with pytest.raises(RuntimeError) as error:
        quill_mla.write_kv_cache(**args)
    assert str(error.value).splitlines()[0].startswith(message)
    if name != "kcache":
        assert torch.equal(raw(args["kcache"]), before)
    else:
        # The raw operator refuses a meta cache too.
        ops = backend.ops
        with pytest.raises((RuntimeError, NotImplementedError)):
            ops.write_kv_cache(*args.values())


def test_inputs_that_need_gradients_are_refused(backend) -> None:
    args = valid_args(FORMATS["bf16"], backend.device)
    args["kv_latent"] = args["kv_latent"].clone().requires_grad_()
    with pytest.raises(RuntimeError, match="inference-only"):
        quill_mla.write_kv_cache(**args)
    with torch.no_grad():
        quill_mla.write_kv_cache(**args)
    row = args["kcache"][1, 1, 0, :LATENT]
    assert torch.equal(row, args["kv_latent"][1, 0].detach())
