"""Static SASS profile of the attention kernels of the CUDA build.

For every attention kernel of the instances the build serves (the list
quill_mla/attention/instances/instances.json, each instance causal and not;
sparse ones non-causal only) it prints, per
warpgroup, the instructions that one warp issues in each kind of iteration of
the key-block loop, with the classes that matter (warpgroup MMAs, MUFU,
shared-memory and global traffic, barriers), the count between the score
MMAs' wait and the probability hand-off, the counts over the whole kernel,
the register count and the local memory traffic. It fails when a figure
exceeds the budget kept next to this package (sass_budget.json), so that a
change that makes the kernels slower on paper is caught without a GPU.

How the iterations are found, from the control flow alone:
1. The SASS of the module (cuobjdump -sass) is cut into basic blocks at
   branch targets and after branches, EXIT, BPT.TRAP and RET. A trap, an exit
   or an unconditional branch ends the flow (a guarded one falls through);
   BSSY/BSYNC only manage reconvergence and add no edge. `@P0 BRA P1, t` is
   taken when both predicates hold; `BRA.DIV` is taken only by a diverged
   warp, which the role branches (warp-uniform by construction) never make,
   so it counts as not taken.
2. Loops are the natural loops of the back edges (an edge to a block that
   dominates its source). The key-block loop is the innermost loop that
   holds the score MMAs (HGMMA 64x64). When the warpgroups run loops of
   their own, warpgroup 1's is the innermost loop that holds value MMAs
   (HGMMA 64x256) and no score MMAs, and step 3's role register is not
   needed.
3. Every path through one iteration (from the loop head to the back edge or
   the loop exit) is walked with what the path knows about predicates: a
   comparison of a register with a constant is remembered as a fact about
   that value of the register, so later comparisons of the same value are
   decided, and PLOP3 copies are followed. The warpgroup index is the
   loop-invariant register that splits the iterations into paths that all
   run the score MMAs and paths that run none; each role's paths are walked
   with that register fixed (0 or 1), so a role follows only its own
   branches. Paths into a trap or an exit are not iterations.
4. Instructions guarded by @!PT never execute (ptxas' placeholders) and are
   not counted; NOPs are not counted either.
5. Each iteration path is labelled by what it runs. Warpgroup 0: `first`
   (the first block of a piece: masked, the softmax form without the
   rescale exponentials), `masked` (causal: a later masked block),
   `steady` (unmasked); `+rescale` when it multiplies the output
   accumulators (128 FMULs into the value MMAs' accumulators; other
   multiplies, such as the grouped fp8 producer's group scales, do not
   count), `+exact` when it takes the exact exponent of a huge row maximum
   (32 more FADD: each score minus the row maximum). Warpgroup 1: `steady`
   (copies the next tile and reads the page after it), `next tile` (copies
   the next tile, no page left to read), `last` (no copy); `+first tile`
   when it publishes a tile before it receives the first probabilities
   (the first block of a piece publishes the piece's first tile there),
   `+rescale` as for warpgroup 0; paths the labels cannot tell apart get
   `#2`, `#3` after the whole label. A copy is an asynchronous copy or a
   global load wider than 32 bits (the fp8 producers load their codes into
   registers and convert them); a page read is a 32-bit global load.
6. The performance model (model.py) takes warpgroup 0's shortest steady
   path and warpgroup 1's longest steady path (neither `+first tile` nor
   `+rescale`) of each instance's non-causal kernel, and their `+rescale`
   twins, and replays them together with the control bits ptxas encoded
   (replay.py): the stall counts and scoreboard waits of each instruction,
   the tensor cores both warpgroups share, the barriers between them, the
   next tile's loads landing through the multiprocessor's ingest, the
   conversion pipe. It prints the block's phases and the tile's landing
   under named low / mid / high assumptions, the floors of the block
   (tensor cores, shared-memory port, issue, MUFU, F2FP, ingest), and
   predictions of whole decode steps (HBM and the L2-to-SM traffic of the
   query blocks that read each tile); `--update-doc docs/performance.md`
   writes them into that page's marked blocks.
7. The microbenchmarks of the model's unknowns (benchmarks.py) must be built
   with each kernel holding the instruction it measures.
"""

from __future__ import annotations

from . import model
from .budget import BUDGET, flatten, over_budget
from .build import collect, find_module, find_tool
from .facts import Compare, Facts, Range
from .flow import Block, build_blocks, dominators, key_block_loop, natural_loops, successors
from .instances import Kernel, kernel_name, kernels, listed_kernels, mangle
from .paths import IterationPath, iteration_paths, role_register
from .profile import (
    count,
    idle_exit_length,
    label_paths,
    name_paths,
    profile,
    score_wait_to_hand_off,
)  # fmt: skip
from .sass import CLASSES, Control, Instruction, base, parse_functions
from .table import print_table

__all__ = [
    "BUDGET", "Block", "CLASSES", "Compare", "Control", "Facts", "Instruction", "IterationPath",
    "Kernel", "Range", "base", "build_blocks", "collect", "count", "dominators", "find_module",
    "find_tool", "flatten", "idle_exit_length", "iteration_paths", "kernel_name", "kernels",
    "key_block_loop", "label_paths", "listed_kernels", "mangle", "model", "name_paths",
    "natural_loops", "over_budget", "parse_functions", "print_table", "profile",
    "role_register", "score_wait_to_hand_off", "successors",
]  # fmt: skip
