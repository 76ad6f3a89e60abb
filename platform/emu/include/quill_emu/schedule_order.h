// The order in which the emulated device runs the threads of a block.
//
// A thread runs until it waits (a barrier, a warp collective) or exits; the
// scheduler then picks the next runnable thread. With seed 0, the default,
// it picks first in, first out: threads start in linear order and resume in
// the order they became runnable, the same on every run. With any other seed
// it picks a pseudo-random runnable thread at every switch, the first one of
// the block included, from a sequence that depends only on the seed and the
// block's linear index: a kernel that leans on one order (a missing barrier
// between a writer and a reader) fails under some seeds, and a failing seed
// replays the same order.
#pragma once

#include <cstdint>

namespace quill_emu {

// Takes effect for the blocks of later launches.
void set_schedule_seed(std::uint64_t seed);
std::uint64_t schedule_seed();

}  // namespace quill_emu
