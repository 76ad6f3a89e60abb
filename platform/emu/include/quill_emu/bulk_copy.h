// Bulk asynchronous copies (cp.async.bulk and its tensor form) on the
// emulated device.
//
// One thread issues a copy; its source is read at the issue (hardware may
// read it any time before the copy completes, so a kernel that overwrites
// the source meanwhile is not caught), and its bytes land in shared memory,
// and complete on the barrier's transaction count, when a thread waits on
// that barrier (quill_emu/transaction_barrier.h). Until then the race
// detector holds the destination as written by the copy, not yet landed:
// any access to it is a race. A copy's writes are async-proxy writes: a
// generic write of the same bytes before the copy needs a fence.proxy.async
// of its writer, ordered before the copy's issue.
//
// The tensor form copies one box of a tensor map (quill_emu/tensor_map.h):
// the box's elements packed in shared memory, innermost dimension fastest,
// the 16-byte chunks placed by the map's swizzle from the destination
// address's bits (128 B: bits 4-6 XOR bits 7-9; 64 B: bits 4-5 XOR 7-8;
// 32 B: bit 4 XOR bit 7), elements outside the tensor filled with zeros (or
// NaN). It delivers the whole box's bytes.
//
// Device faults, each naming the copy: a size that is not a multiple of 16;
// a source or destination not 16-byte aligned (a tensor copy's destination
// not 128-byte aligned); a destination outside the block's shared memory; a
// source outside the launch's device memory (the bytes a box reads inside
// the tensor); a barrier that is not an initialised transaction barrier; a
// tensor map that is not 64-byte aligned or was not encoded; a coordinate
// count other than the map's rank.
#pragma once

#include <cstdint>

namespace quill_emu {

struct Tensor_map;

void bulk_copy_to_shared(void* shared_destination, const void* global_source, std::uint32_t bytes,
                         std::uint64_t* barrier);
void tensor_copy_to_shared(void* shared_destination, const Tensor_map* map, std::uint64_t* barrier,
                           const std::int32_t* coordinates, int count);

}  // namespace quill_emu
