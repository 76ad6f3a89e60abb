// Asynchronous global-to-shared copies (cp.async.cg, 16 bytes) on the
// emulated device.
//
// A copy is issued by one thread and lands in shared memory only when that
// thread's wait covers it: until then the destination keeps what it held (the
// poison, if nothing wrote it), so a read before the wait, or by another
// thread before the issuing thread's wait and a barrier, shows stale data as
// it may on hardware. The source is read when the copy is issued; hardware
// may read it at any time up to the wait, so a kernel that overwrites the
// source in between is not caught. Copies that have not landed when their
// thread exits, or when the block ends, never land.
//
// Device faults: a source or destination address that is not 16-byte
// aligned, a destination outside the shared memory the block has (dynamic
// and static), a source inside the block's shared memory.
#pragma once

namespace quill_emu {

// cp.async.cg.shared.global [destination], [source], 16
void cp_async_16(const void* global_source, void* shared_destination);
// cp.async.cg.shared.global [destination], [source], 16, src_size with
// src_size 16 when `read` is true, 0 when it is false: then the source is not
// read (nor checked) and the 16 bytes that land at the wait are zeros.
void cp_async_16_zfill(const void* global_source, void* shared_destination, bool read);
// cp.async.commit_group: the calling thread's copies not yet in a group form
// a new group, an empty one if there are none.
void cp_async_commit_group();
// cp.async.wait_group n: lands the calling thread's committed groups but the
// n newest; copies not yet committed stay pending.
void cp_async_wait_group(int newest_pending);
// cp.async.wait_all: commit, then wait for every group.
void cp_async_wait_all();

}  // namespace quill_emu
