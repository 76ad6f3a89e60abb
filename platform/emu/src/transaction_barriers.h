// The transaction barrier unit's view for the bulk copies and the scheduler
// (transaction_barriers.cpp). Semantics: quill_emu/transaction_barrier.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "block_state.h"

namespace quill_emu::detail {

// A byte range of the window that a copy writes, and the bytes it lands.
struct Copy_run {
  std::uint32_t offset;
  std::uint32_t bytes;
};

struct Bulk_copy {
  std::vector<Copy_run> runs;
  std::vector<std::uint8_t> data;  // the runs' bytes, in run order, read at the issue
  std::uint32_t bytes = 0;         // what it completes on its barrier
  int agent = 0;                   // the race detector's copy agent
};

// The barrier at `barrier` for a copy that names it, which `what` describes
// for the reports: the word must hold an initialised barrier. Returns its
// slot for bulk_copy_agent and queue_bulk_copy.
int barrier_for_copy(const std::uint64_t* barrier, const char* what);
// The copy, in flight until a thread waits on its barrier.
void queue_bulk_copy(int slot, Bulk_copy copy);

// Lands every bulk copy in flight in the block; whether there was any. The
// scheduler calls it when every live thread waits, before it reports a
// deadlock: copies complete on hardware whatever the threads do, and the
// emulator lands them as late as it may.
bool land_all_bulk_copies();

// A fault of the asynchronous units (barriers, bulk copies): the report
// names the block and the thread whose operation faulted, or the block alone
// when the scheduler lands copies with every thread waiting.
[[noreturn]] __attribute__((format(printf, 2, 3))) void unit_fault(cudaError_t error,
                                                                   const char* format, ...);

// Rewrites what threads waiting on transaction barriers wait for with the
// barriers' counts as they stand now, for the deadlock report.
void refresh_transaction_barrier_waits(Block_state& block);

}  // namespace quill_emu::detail
