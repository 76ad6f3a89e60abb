"""The SASS profile's control-flow analysis on small hand-written listings in
cuobjdump's format, each holding one shape of the attention kernel's key-block
loop: a trap block placed in front of the score block, the warpgroup branch
recomputed from the warpgroup register, two compiled softmax forms chosen by
the masking counter, placeholders that never execute, and the two-predicate
branch form."""

from __future__ import annotations

import importlib
import re
import sys
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "sass_report.py"


def _load_report():
    """Imports the script as a module (scripts/ is no package)."""
    if str(SCRIPT.parent) not in sys.path:
        sys.path.insert(0, str(SCRIPT.parent))
    return importlib.import_module(SCRIPT.stem)


sass_report = _load_report()


def control_word(bits: str) -> int:
    """The second word of an instruction's encoding from its control bits
    written as `stall 4, write 1, read 2, wait 0 3` (fields left out: no
    barrier, no wait, stall 1)."""
    fields = {"stall": [1], "write": [], "read": [], "wait": []}
    for part in bits.split(","):
        key, *values = part.split()
        fields[key] = [int(v) for v in values]
    control = sass_report.Control(
        stall=fields["stall"][0],
        yield_flag=False,
        write_barrier=(fields["write"] or [None])[0],
        read_barrier=(fields["read"] or [None])[0],
        wait=frozenset(fields["wait"]),
        reuse=0,
    )
    return control.encode()


def listing(name: str, source: str) -> str:
    """cuobjdump -sass text of `source`: one instruction or `label:` per
    line, branch targets written as labels; addresses 16 bytes apart. An
    instruction followed by `| stall 4, wait 1` gets those control bits in
    its encoding's second word, on the next line as cuobjdump prints it;
    one without has no second word."""
    lines = [ln.split("#")[0].strip() for ln in source.strip().splitlines()]
    lines = [ln for ln in lines if ln]
    labels, address = {}, 0
    for ln in lines:
        if ln.endswith(":"):
            labels[ln[:-1]] = address
        else:
            address += 16
    out, address = [f"\t\tFunction : {name}", '\t.headerflags\t@"EF_CUDA_SM90"'], 0
    for ln in lines:
        if ln.endswith(":"):
            continue
        text, _, bits = ln.partition("|")
        text = re.sub(r"\b([a-z_]+)\b$", lambda m: f"{labels[m[1]]:#06x}", text.strip())
        out.append(f"        /*{address:04x}*/                   {text} ;  /* 0x0 */")
        out.append(f"        /* {control_word(bits):#018x} */" if bits.strip() else "")
        address += 16
    return "\n".join(out) + "\n"


# The loop of a causal instance, cut down: masking counter R186 starts at 2,
# warpgroup index in UR13. Warpgroup 1 waits for its copies, copies the next
# tile and reads the page after it (with the page check's trap placed right in
# front of the score block), takes the probabilities and runs its value MMA.
# Warpgroup 0 runs two score MMAs, the mask while the counter is positive, the
# first softmax form (2 MUFU) when the counter is 2, else the later form
# (3 MUFU), publishes and runs its value MMA.
CAUSAL_LOOP = """
    S2R R0, SR_TID.X
    SHF.R.U32.HI R0, RZ, 0x7, R0
    R2UR UR13, R0
    IMAD.MOV.U32 R186, RZ, RZ, 0x2
  head:
    UISETP.NE.AND UP2, UPT, UR13, 0x1, UPT
    PLOP3.LUT P0, PT, PT, PT, UP2, 0x80, 0x0
    @P0 BRA sync
    LDGDEPBAR
    DEPBAR.LE SB0, 0x0
    @!PT LDS RZ, [RZ]
    @!PT LDS RZ, [RZ]
    FENCE.VIEW.ASYNC.S
  sync:
    BAR.SYNC.DEFER_BLOCKING 0x0
    ISETP.NE.AND P0, PT, RZ, UR13, PT
    @!P0 BRA scores
    UISETP.GT.AND UP2, UPT, UR8, UR5, UPT
    PLOP3.LUT P0, PT, PT, PT, UP2, 0x80, 0x0
    @!P0 BRA take
    LDGSTS.E.BYPASS.LTC128B.128 [R15], desc[UR28][R16.64]
    LDGSTS.E.BYPASS.LTC128B.128 [R15+0x2000], desc[UR28][R16.64+0x80]
    LDGDEPBAR
    ISETP.GT.AND P0, PT, R7, R8, PT
    @!P0 BRA take
    LDG.E R12, desc[UR28][R20.64]
    ISETP.GE.AND P0, PT, R12, UR7, PT
    ISETP.GT.AND P0, PT, R12, -0x1, !P0
    @!P0 BRA trap
  take:
    BAR.SYNC.DEFER_BLOCKING 0x1, 0x100
    LDS.64 R2, [R3]
    FMUL R24, R24, R2
    WARPGROUP.ARRIVE
    HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR24].tnspB, R24, gsb0
    WARPGROUP.DEPBAR.LE gsb0, 0x0
    BRA tail
  trap:
    BPT.TRAP 0x1
  scores:
    ISETP.GE.AND P1, PT, R186, 0x1, PT
    ISETP.NE.AND P0, PT, R186, 0x2, PT
    WARPGROUP.ARRIVE
    HGMMA.64x64x16.F32.BF16 R152, gdesc[UR24], RZ, !UPT
    HGMMA.64x64x16.F32.BF16 R152, gdesc[UR24], R152, gsb0
    WARPGROUP.DEPBAR.LE gsb0, 0x0
    @!P1 BRA softmax
    FSEL R152, R152, -INF , !P5
    FSEL R153, R153, -INF , !P5
  softmax:
    @!P0 BRA first
    FMNMX R4, R152, R153, !PT
    MUFU.EX2 R5, R4
    MUFU.EX2 R152, R152
    MUFU.EX2 R153, R153
    BRA publish
  first:
    MUFU.EX2 R152, R152
    MUFU.EX2 R153, R153
  publish:
    F2FP.BF16.F32.PACK_AB R152, R153, R152
    STS [R9], R152
    BAR.ARV 0x1, 0x100
    FMUL R24, R24, R5
    WARPGROUP.ARRIVE
    HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR24].tnspB, R24, gsb0
    WARPGROUP.DEPBAR.LE gsb0, 0x0
  tail:
    IADD3 R186, R186, -0x1, RZ
    UISETP.GT.AND UP2, UPT, UR8, UR5, UPT
    PLOP3.LUT P0, PT, PT, PT, UP2, 0x80, 0x0
    @P0 BRA head
    ISETP.GT.AND P0, PT, R4, UR4, PT
    ISETP.LT.AND P1, PT, R6, UR4, PT
    @P0 BRA P1, done
    BPT.TRAP 0x1
  done:
    EXIT
    BRA done
    NOP
"""


@pytest.fixture(scope="module")
def causal_profile():
    code = sass_report.parse_functions(listing("causal_loop", CAUSAL_LOOP))["causal_loop"]
    return sass_report.profile(code)


def test_each_role_follows_only_its_own_branches(causal_profile):
    wg0, wg1 = causal_profile["wg0"], causal_profile["wg1"]
    # Warpgroup 0 never waits for copies, copies, reads pages or syncs on
    # the hand-off; warpgroup 1 never runs a score MMA or the softmax.
    for kind, row in wg0.items():
        if kind not in ("shortest", "longest"):
            assert row.get("LDGSTS", 0) == row.get("LDG", 0) == 0, kind
            assert row["BAR"] == 2 and row["HGMMA 64x64"] == 2, kind
    for kind, row in wg1.items():
        if kind not in ("shortest", "longest"):
            assert row.get("HGMMA 64x64", 0) == row.get("MUFU", 0) == 0, kind
    assert set(wg1) == {"steady", "next tile", "last", "shortest", "longest"}
    # Counted by hand from the listing, block by block: head 3, the wait 3
    # (its placeholders not), barrier and role branch 3, next-tile test 3,
    # copies 5, page read and check 4, hand-off and value MMA 7, latch 4.
    assert wg1["steady"]["issue"] == 3 + 3 + 3 + 3 + 5 + 4 + 7 + 4
    assert wg1["next tile"]["issue"] == 3 + 3 + 3 + 3 + 5 + 7 + 4
    assert wg1["last"]["issue"] == 3 + 3 + 3 + 3 + 7 + 4
    assert wg1["steady"]["LDGSTS"] == 2 and wg1["steady"]["LDG"] == 1
    assert wg1["next tile"]["LDGSTS"] == 2 and "LDG" not in wg1["next tile"]
    assert "LDGSTS" not in wg1["last"]
    assert wg1["longest"]["issue"] == wg1["steady"]["issue"]
    assert wg1["shortest"]["issue"] == wg1["last"]["issue"]


def test_trap_blocks_end_the_flow(causal_profile):
    # With a trap that fell through, the page check's path would reach the
    # score block and count warpgroup 1's copies for warpgroup 0.
    code = sass_report.parse_functions(listing("causal_loop", CAUSAL_LOOP))["causal_loop"]
    blocks = sass_report.build_blocks(code)
    traps = [b for b in blocks.values() if b.instructions[-1].opcode == "BPT.TRAP"]
    assert len(traps) == 2 and all(sass_report.successors(b) == [] for b in traps)


def test_each_softmax_form_is_reported_on_its_own(causal_profile):
    wg0 = causal_profile["wg0"]
    # The unmasked first form (counter 2 but not positive) is no path.
    assert set(wg0) == {"first", "masked", "steady", "shortest", "longest"}
    assert wg0["first"]["MUFU"] == 2
    assert wg0["masked"]["MUFU"] == wg0["steady"]["MUFU"] == 3
    # Head 3, barrier and role branch 3, score block 7, mask 2, form branch
    # 1, later form 5 or first form 2, publish and value MMA 7, latch 4.
    assert wg0["steady"]["issue"] == 3 + 3 + 7 + 1 + 5 + 7 + 4
    assert wg0["first"]["issue"] == 3 + 3 + 7 + 2 + 1 + 2 + 7 + 4
    assert wg0["masked"]["issue"] == 3 + 3 + 7 + 2 + 1 + 5 + 7 + 4
    assert wg0["longest"]["issue"] == wg0["masked"]["issue"]
    assert wg0["shortest"]["issue"] == wg0["first"]["issue"]


def test_score_wait_to_hand_off(causal_profile):
    wg0 = causal_profile["wg0"]
    # Mask branch, mask, form branch, the form, conversion and store.
    assert wg0["steady"]["wait to hand-off"] == 1 + 1 + 5 + 2
    assert wg0["first"]["wait to hand-off"] == 1 + 2 + 1 + 2 + 2
    assert wg0["masked"]["wait to hand-off"] == 1 + 2 + 1 + 5 + 2


def test_placeholders_are_not_counted(causal_profile):
    kernel = causal_profile["kernel"]["all"]
    assert kernel["placeholders"] == 2
    assert kernel["LDS"] == 1  # the probabilities' load, not the @!PT ones
    # Every line of the listing but the labels, the placeholders and the NOP.
    assert kernel["instructions"] == 67


@pytest.mark.parametrize(
    ("text", "conditions", "target", "never_taken"),
    [
        ("@P0 BRA P1, 0x100", ["P0", "P1"], 0x100, False),
        ("@!P0 BRA !P3, 0x77a0", ["!P0", "!P3"], 0x77A0, False),
        ("BRA 0x2020", [], 0x2020, False),
        ("@!UP1 BRA 0x40", ["!UP1"], 0x40, False),
        ("@PT BRA 0x40", [], 0x40, False),
        ("BRA.DIV UR4, 0x180", [], 0x180, True),
        ("@!PT BRA 0x40", ["!PT"], 0x40, True),
    ],
)
def test_branch_forms_parse(text, conditions, target, never_taken):
    line = f"        /*0010*/                   {text} ;  /* 0x0 */"
    (ins,) = sass_report.parse_functions("Function : f\n" + line)["f"]
    assert ins.conditions() == conditions
    assert ins.branch_target == target
    assert ins.never_taken == never_taken


def test_both_predicates_of_a_branch_must_hold():
    # The schedule-row check jumps over its trap when both predicates hold.
    source = """
        ISETP.GT.AND P0, PT, R4, 0x3, PT
        ISETP.LT.AND P1, PT, R6, 0x9, PT
        @P0 BRA P1, good
        BPT.TRAP 0x1
      good:
        EXIT
    """
    blocks = sass_report.build_blocks(sass_report.parse_functions(listing("f", source))["f"])
    assert (blocks[0].taken, blocks[0].fall) == (0x40, 0x30)
    assert sass_report.successors(blocks[0x30]) == []
    facts = sass_report.Facts()
    for ins in blocks[0].instructions:
        facts.step(ins)
    assert facts.assume("P0", False)  # the fall-through: one of them fails


# Instructions of the sm_90a build as cuobjdump prints them, the second
# word of each encoding on the line below, and the control bits it holds.
ENCODED = [
    # An ALU result waits for a constant load's scoreboard: stall 5, wait 2.
    ("IMAD.WIDE R4, R4, 0x4, R2", "0x004fca00078e0202", (5, None, None, {2})),
    # The constant load sets scoreboard 2 when it writes.
    ("LDC.64 R2, c[0x0][0x2d0]", "0x000ea20000000a00", (1, 2, None, set())),
    # The copies' group goes on scoreboard 0, which DEPBAR.LE SB0 counts.
    ("LDGDEPBAR", "0x000e2c0000000000", (6, 0, None, set())),
    ("DEPBAR.LE SB0, 0x0", "0x000fc80000000000", (4, None, None, set())),
    # An exponential sets scoreboard 1; its consumer waits for it.
    ("MUFU.EX2 R19, R152", "0x000e620000000800", (1, 1, None, set())),
    ("FMUL R19, R19, 5.9604644775390625e-08", "0x002fe20000400000", (1, None, None, {1})),
    # A store releases scoreboard 2 once it has read its registers.
    ("STS.64 [R20+UR10+0x36000], R152", "0x0005e20008000a0a", (1, None, 2, set())),
]


@pytest.mark.parametrize(("text", "word", "fields"), ENCODED)
def test_control_bits_are_read_from_the_second_word(text, word, fields):
    sass = (
        "\t\tFunction : f\n"
        f"        /*0090*/                   {text} ;   /* 0x0000000404047825 */\n"
        f"                                                                 /* {word} */\n"
    )
    (ins,) = sass_report.parse_functions(sass)["f"]
    control = ins.control
    stall, write, read, wait = fields
    assert (control.stall, control.write_barrier, control.read_barrier) == (stall, write, read)
    assert control.wait == wait
    # Encoding the fields again gives the word's control bits back.
    assert control.encode() == int(word, 16) & ~((1 << 41) - 1) & ((1 << 62) - 1)


def test_a_listing_without_second_words_has_no_control_bits():
    (ins,) = sass_report.parse_functions(listing("f", "FADD R1, R2, R3"))["f"]
    assert ins.control is None
    (ins,) = sass_report.parse_functions(listing("f", "FADD R1, R2, R3 | stall 4, wait 0 2"))["f"]
    assert (ins.control.stall, ins.control.wait) == (4, {0, 2})
