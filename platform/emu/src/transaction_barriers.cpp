// Transaction barriers (mbarrier): per block, the barriers initialised in
// its shared memory, their phases, and the bulk copies in flight on each.
// Semantics: quill_emu/transaction_barrier.h.

#include "transaction_barriers.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "emulator_work.h"
#include "quill_emu/transaction_barrier.h"
#include "race_detector.h"

namespace quill_emu::detail {
namespace {

// The real state of a barrier lives here, on the host; its word in shared memory holds only the
// digest. An entry stays in the table until the block's table is cleared, even when invalidated,
// so its slot number remains valid. waiters and waiter_parities run in parallel, index by index.
struct Barrier {
  std::uint32_t offset = 0;
  bool live = false;
  int count = 0;            // arrivals a phase expects
  int pending = 0;          // arrivals still to come in this phase
  std::int64_t tx = 0;      // transaction bytes still to come (may dip below 0)
  std::uint32_t phase = 0;  // phases completed
  std::uint64_t digest = 0;
  std::deque<Bulk_copy> copies;  // in flight, in issue order
  std::vector<int> waiters;      // threads suspended in try_wait
  std::vector<std::uint32_t> waiter_parities;
};

// A test_wait spinning on one phase this many times without any barrier of
// the block changing is taken to wait forever.
constexpr std::uint32_t kSpinLimit = 1u << 20;

// A thread's last unsuccessful poll: the tls_progress it saw and how often it has seen that value
// again. The initial all-ones value differs from the starting progress of 0, so a first poll never
// counts as a repeat.
struct Spin {
  std::uint64_t progress = ~std::uint64_t{0};
  std::uint32_t count = 0;
};

// A block runs on one OS thread, every fiber of it included: the running
// block's barriers are the OS thread's.
thread_local std::vector<Barrier> tls_barriers;
// Indexed by the thread's linear id.
thread_local std::vector<Spin> tls_spins;
// Bumped by every change of any barrier of the block.
thread_local std::uint64_t tls_progress = 0;

// Needs a running device thread; from the scheduler there is none, which is why unit_fault tests
// running_thread first.
int thread_id() { return current_thread().context.linear_id; }

// What the word holds while the barrier is live: its state folded with a
// tag, so that ordinary stores over it are noticed.
std::uint64_t digest_of(const Barrier& b) {
  // The phase goes in from bit 40, the pending arrivals from bit 20 and the low 20 bits of the
  // byte count at the bottom. A fresh barrier for 4 arrivals folds in 4 << 20, giving
  // 0x6D62617200400000.
  return 0x6D62617200000000ull ^ (std::uint64_t{b.phase & 0xFFFFu} << 40) ^
         (static_cast<std::uint64_t>(b.pending) << 20) ^ static_cast<std::uint64_t>(b.tx & 0xFFFFF);
}

// Has to follow every change of phase, pending or tx; otherwise the next live_barrier finds a
// stale word and reports an overwrite.
void store_digest(Barrier& b) {
  b.digest = digest_of(b);
  std::memcpy(current_block().shared_window + b.offset, &b.digest, sizeof b.digest);
}

// The limit is static_top, the memory handed out so far, not the whole window. With 64 bytes in
// use, offset 56 is the last that fits.
std::uint32_t offset_of(const std::uint64_t* barrier, const char* what) {
  const Block_state& block = current_block();
  const auto* byte = reinterpret_cast<const std::uint8_t*>(barrier);
  if (byte < block.shared_window || byte + 8 > block.shared_window + block.static_top) {
    unit_fault(cudaErrorLaunchFailure,
               "%s: barrier %p is outside the %zu bytes of shared memory the block has", what,
               static_cast<const void*>(barrier), block.static_top);
  }
  const auto offset = static_cast<std::uint32_t>(byte - block.shared_window);
  if (offset % 8 != 0) {
    unit_fault(cudaErrorLaunchFailure, "%s: barrier at shared offset 0x%x is not 8-byte aligned",
               what, offset);
  }
  return offset;
}

// Also returns invalidated entries, so callers must test live. The pointer holds only until
// mbarrier_init adds an entry, which may move the table.
Barrier* find(std::uint32_t offset) {
  for (Barrier& b : tls_barriers) {
    if (b.offset == offset) return &b;
  }
  return nullptr;
}

// Works by address, so it needs a reference to the table's own element, never to a copy.
int slot_of(const Barrier& b) { return static_cast<int>(&b - tls_barriers.data()); }

// The live barrier at `barrier`, its word checked; `what` names the use.
Barrier& live_barrier(const std::uint64_t* barrier, const char* what, const void* site) {
  const std::uint32_t offset = offset_of(barrier, what);
  Barrier* b = find(offset);
  if (b == nullptr || !b->live) {
    unit_fault(cudaErrorLaunchFailure,
               "%s: shared offset 0x%x holds no initialised transaction barrier%s", what, offset,
               b == nullptr ? "" : " (it was invalidated)");
  }
  std::uint64_t word;
  std::memcpy(&word, current_block().shared_window + offset, sizeof word);
  if (word != b->digest) {
    unit_fault(
        cudaErrorLaunchFailure,
        "%s: the transaction barrier at shared offset 0x%x was overwritten by ordinary stores "
        "(it holds 0x%016llx)",
        what, offset, static_cast<unsigned long long>(word));
  }
  transaction_barrier_access(thread_id(), offset, false, site);
  return *b;
}

// Phase k has parity k & 1, and a parity counts as done once the current phase has the other one.
// Parity 0 is pending in phase 0, done in phase 1 and pending again in phase 2, so a waiter can
// tell only neighbouring phases apart.
bool phase_done(const Barrier& b, std::uint32_t parity) { return (b.phase & 1u) != (parity & 1u); }

std::uint32_t copies_bytes(const Barrier& b) {
  std::uint32_t bytes = 0;
  for (const Bulk_copy& copy : b.copies) bytes += copy.bytes;
  return bytes;
}

// Called with no arrivals or bytes outstanding. A copy still queued here would later subtract its
// bytes from a phase that never expected them.
void complete_phase(Barrier& b) {
  if (!b.copies.empty()) {
    unit_fault(cudaErrorLaunchFailure,
               "transaction barrier at shared offset 0x%x completed phase %u with %zu bulk copies "
               "(%u bytes) naming it still in flight: no expect_tx counted their bytes",
               b.offset, b.phase, b.copies.size(), copies_bytes(b));
  }
  ++b.phase;
  b.pending = b.count;
  b.tx = 0;
  transaction_barrier_phase_end(slot_of(b));
  Block_state& block = current_block();
  // Wakes the finished waiters and closes the gaps in place, keeping both vectors in step. On
  // entering phase 1, waiters 3, 5, 7 with parities 0, 1, 0 leave only thread 5 behind.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < b.waiters.size(); ++i) {
    if (phase_done(b, b.waiter_parities[i])) {
      make_runnable(block, b.waiters[i]);
    } else {
      b.waiters[kept] = b.waiters[i];
      b.waiter_parities[kept] = b.waiter_parities[i];
      ++kept;
    }
  }
  b.waiters.resize(kept);
  b.waiter_parities.resize(kept);
}

// Common end of every arrival and byte count change. The digest is stored last, so that the word
// shows the new phase if this change completed one.
void changed(Barrier& b) {
  ++tls_progress;
  if (b.pending == 0 && b.tx == 0) complete_phase(b);
  store_digest(b);
}

// Changes only the count: the caller must go on to arrive or changed, which complete the phase and
// renew the digest.
void add_bytes(Barrier& b, std::uint32_t bytes, const char* what) {
  const std::int64_t tx = b.tx + bytes;
  if (tx > kMaxTransactionBytes) {
    unit_fault(
        cudaErrorLaunchFailure,
        "%s of %u bytes: the transaction count of the barrier at shared offset 0x%x would be "
        "%lld (at most %lld)",
        what, bytes, b.offset, static_cast<long long>(tx),
        static_cast<long long>(kMaxTransactionBytes));
  }
  b.tx = tx;
}

void arrive(Barrier& b) {
  // Pending stays at 0 only while the byte count is not 0; otherwise the phase would have
  // completed and restored it.
  if (b.pending == 0) {
    unit_fault(cudaErrorLaunchFailure,
               "arrival beyond the count of %d at the transaction barrier at shared offset 0x%x "
               "(phase %u already has every arrival and waits for %lld bytes)",
               b.count, b.offset, b.phase, static_cast<long long>(b.tx));
  }
  // Recorded before the count drops, since changed may end the phase at once.
  transaction_barrier_release(slot_of(b), thread_id());
  --b.pending;
  changed(b);
}

// Lands every copy in flight on `b`, in issue order, each completing its
// bytes. A phase that completes while copies remain has not counted theirs.
void land_copies(Barrier& b) {
  std::uint8_t* window = current_block().shared_window;
  while (!b.copies.empty()) {
    const Bulk_copy copy = std::move(b.copies.front());
    // Removed before changed runs, so that complete_phase sees only the copies that are really
    // left over.
    b.copies.pop_front();
    std::size_t at = 0;
    // The data is packed while its destinations may be scattered: runs of 16 and 8 bytes read from
    // data offsets 0 and 16.
    for (const Copy_run& run : copy.runs) {
      std::memcpy(window + run.offset, copy.data.data() + at, run.bytes);
      at += run.bytes;
      bulk_copy_land(copy.agent, run.offset, run.bytes);
    }
    transaction_barrier_release(slot_of(b), copy.agent);
    b.tx -= copy.bytes;
    // A negative count is accepted while arrivals are pending, because an expect_tx may still
    // follow: a 256-byte copy landing first leaves -256, and expecting 256 brings it back to 0.
    if (b.pending == 0 && b.tx < 0) {
      unit_fault(
          cudaErrorLaunchFailure,
          "a bulk copy delivered %lld bytes more than the transaction barrier at shared offset "
          "0x%x expected in phase %u",
          static_cast<long long>(-b.tx), b.offset, b.phase);
    }
    if (b.tx < -kMaxTransactionBytes) {
      unit_fault(cudaErrorLaunchFailure,
                 "the transaction count of the barrier at shared offset 0x%x fell to %lld",
                 b.offset, static_cast<long long>(b.tx));
    }
    changed(b);
  }
}

void describe(const Barrier& b, std::uint32_t parity, char* text, std::size_t size) {
  std::snprintf(text, size,
                "transaction barrier at shared offset 0x%x: parity %u in phase %u, %d of %d "
                "arrivals and %lld bytes pending, %zu copies in flight",
                b.offset, parity & 1u, b.phase, b.pending, b.count, static_cast<long long>(b.tx),
                b.copies.size());
}

void acquire(const Barrier& b) { transaction_barrier_acquire(slot_of(b), thread_id()); }

}  // namespace

// Callers rely on this not returning: live_barrier uses its pointer right after the null check.
// Text beyond the buffer is cut off.
void unit_fault(cudaError_t error, const char* format, ...) {
  char text[640];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const dim3 b = current_block().context.block_idx;
  if (!running_thread()) device_fault(error, "block (%u, %u, %u): %s", b.x, b.y, b.z, text);
  device_fault(error, "block (%u, %u, %u) thread %d: %s", b.x, b.y, b.z, thread_id(), text);
}

// run_block calls this when no thread is runnable. A true result means only that something landed,
// not that a thread woke; the queues are then empty, so a second call returns false and the
// deadlock is reported.
bool land_all_bulk_copies() {
  const Emulator_work emulator_work;
  bool landed = false;
  for (Barrier& b : tls_barriers) {
    // Read before land_copies empties the queue.
    landed = landed || !b.copies.empty();
    land_copies(b);
  }
  return landed;
}

// Hands out a slot, not a pointer, because the table may move before the copy is queued.
int barrier_for_copy(const std::uint64_t* barrier, const char* what) {
  const Emulator_work emulator_work;
  return slot_of(live_barrier(barrier, what, nullptr));
}

// Nothing is written to shared memory yet: the copy lands at a wait for an unfinished phase, or
// when no thread can run. The digest stays valid because tx is unchanged.
void queue_bulk_copy(int slot, Bulk_copy copy) {
  const Emulator_work emulator_work;
  tls_barriers[slot].copies.push_back(std::move(copy));
  ++tls_progress;
}

// The text stored at suspension may be out of date, as arrivals and copies since then have changed
// the counts.
void refresh_transaction_barrier_waits(Block_state& block) {
  for (const Barrier& b : tls_barriers) {
    for (std::size_t i = 0; i < b.waiters.size(); ++i) {
      Wait_reason& wait = block.threads[b.waiters[i]].wait;
      describe(b, b.waiter_parities[i], wait.detail, sizeof wait.detail);
    }
  }
}

// Must run before the block's first barrier call, since mbarrier_test_wait indexes tls_spins by
// thread id.
void start_transaction_barrier_unit(Block_state& block) {
  tls_barriers.clear();
  tls_spins.assign(block.context.thread_count, Spin{});
  tls_progress = 0;
}

// A block that ends with copies in flight leaves them writing into shared
// memory that the next block on the multiprocessor owns.
void finish_transaction_barrier_unit(Block_state& block) {
  for (const Barrier& b : tls_barriers) {
    if (b.copies.empty()) continue;
    const dim3 id = block.context.block_idx;
    const std::size_t count = b.copies.size();
    const std::uint32_t bytes = copies_bytes(b);
    tls_barriers.clear();
    device_fault(cudaErrorLaunchFailure,
                 "block (%u, %u, %u) ended with %zu bulk copies (%u bytes) in flight on the "
                 "transaction barrier at shared offset 0x%x: no thread waited for them",
                 id.x, id.y, id.z, count, bytes, b.offset);
  }
  tls_barriers.clear();
}

}  // namespace quill_emu::detail

namespace quill_emu {

using namespace detail;

void mbarrier_init(std::uint64_t* barrier, int arrival_count) {
  const Emulator_work emulator_work;
  const std::uint32_t offset = offset_of(barrier, "mbarrier.init");
  if (arrival_count < 1 || static_cast<std::uint32_t>(arrival_count) > kMaxBarrierArrivals) {
    unit_fault(cudaErrorLaunchFailure,
               "mbarrier.init at shared offset 0x%x: arrival count %d is outside 1-%u", offset,
               arrival_count, kMaxBarrierArrivals);
  }
  Barrier* b = find(offset);
  // Initialising a live barrier again is accepted when idle, and restarts it at phase 0. With
  // waiters or copies, the reset below would lose them.
  if (b != nullptr && b->live && (!b->copies.empty() || !b->waiters.empty())) {
    unit_fault(
        cudaErrorLaunchFailure,
        "mbarrier.init at shared offset 0x%x: the barrier there has %zu bulk copies in flight "
        "and %zu threads waiting",
        offset, b->copies.size(), b->waiters.size());
  }
  if (b == nullptr) {
    // Growth may move every entry, so no Barrier reference may be kept across a thread switch.
    tls_barriers.emplace_back();
    b = &tls_barriers.back();
  }
  b->offset = offset;
  b->live = true;
  b->count = arrival_count;
  b->pending = arrival_count;
  b->tx = 0;
  b->phase = 0;
  b->copies.clear();
  b->waiters.clear();
  b->waiter_parities.clear();
  // The slot may have served an earlier barrier at this offset.
  transaction_barrier_reset(slot_of(*b));
  transaction_barrier_access(thread_id(), offset, true, __builtin_return_address(0));
  ++tls_progress;
  store_digest(*b);
}

void mbarrier_init_fence() { proxy_fence(thread_id()); }

void mbarrier_arrive(std::uint64_t* barrier) {
  const Emulator_work emulator_work;
  arrive(live_barrier(barrier, "mbarrier.arrive", __builtin_return_address(0)));
}

void mbarrier_arrive_expect_tx(std::uint64_t* barrier, std::uint32_t bytes) {
  const Emulator_work emulator_work;
  Barrier& b = live_barrier(barrier, "mbarrier.arrive.expect_tx", __builtin_return_address(0));
  // The bytes must count before the arrival. If this is the last one, arriving first with tx at 0
  // would complete the phase and charge the bytes to the next.
  add_bytes(b, bytes, "mbarrier.arrive.expect_tx");
  arrive(b);
}

void mbarrier_expect_tx(std::uint64_t* barrier, std::uint32_t bytes) {
  const Emulator_work emulator_work;
  Barrier& b = live_barrier(barrier, "mbarrier.expect_tx", __builtin_return_address(0));
  add_bytes(b, bytes, "mbarrier.expect_tx");
  // This can complete a phase too: if the last arrival came with tx at -256, expecting 256 bytes
  // reaches 0 with nothing pending.
  changed(b);
}

// Despite the name, suspends the thread until the phase completes, and so returns only true.
bool mbarrier_try_wait(std::uint64_t* barrier, std::uint32_t parity) {
  const Emulator_work emulator_work;
  Barrier* b = &live_barrier(barrier, "mbarrier.try_wait", __builtin_return_address(0));
  // Copies land only for a phase still waited for: those in flight when the
  // parity has already completed belong to a later phase.
  if (!phase_done(*b, parity)) land_copies(*b);
  const std::uint32_t offset = b->offset;
  while (!phase_done(*b, parity)) {
    // Registered before switching away, because complete_phase wakes only listed threads. It also
    // removes the entry, so another round of the loop adds no duplicate.
    b->waiters.push_back(thread_id());
    b->waiter_parities.push_back(parity);
    Wait_reason reason{Wait_reason::other};
    describe(*b, parity, reason.detail, sizeof reason.detail);
    wait_current(reason);
    // Woken by the phase's completion; the table may have grown meanwhile.
    b = find(offset);
  }
  acquire(*b);
  return true;
}

bool mbarrier_test_wait(std::uint64_t* barrier, std::uint32_t parity) {
  const Emulator_work emulator_work;
  Barrier& b = live_barrier(barrier, "mbarrier.test_wait", __builtin_return_address(0));
  if (!phase_done(b, parity)) land_copies(b);
  Spin& spin = tls_spins[thread_id()];
  // Tested again because the landing above may have completed the phase.
  if (phase_done(b, parity)) {
    spin = Spin{};
    acquire(b);
    return true;
  }
  if (spin.progress == tls_progress) {
    // Nothing changed since the last poll: the copies in flight land now,
    // as they would by the time every thread waits.
    if (land_all_bulk_copies()) {
      spin = Spin{};
      yield_current();
      return false;
    }
    // A polling thread stays in the run queue, so the scheduler's deadlock check never sees that
    // queue empty; this limit catches the endless loop instead.
    if (++spin.count >= kSpinLimit) {
      char text[160];
      describe(b, parity, text, sizeof text);
      unit_fault(cudaErrorLaunchFailure,
                 "mbarrier.test_wait polled %u times with no barrier of the block changing: the %s "
                 "can never complete",
                 spin.count, text);
    }
  } else {
    // Some barrier changed since the last poll, so counting starts over from the new progress
    // value.
    spin = Spin{tls_progress, 0};
  }
  yield_current();
  return false;
}

void mbarrier_invalidate(std::uint64_t* barrier) {
  const Emulator_work emulator_work;
  const std::uint32_t offset = offset_of(barrier, "mbarrier.inval");
  Barrier& b = live_barrier(barrier, "mbarrier.inval", __builtin_return_address(0));
  if (!b.copies.empty() || !b.waiters.empty()) {
    unit_fault(
        cudaErrorLaunchFailure,
        "mbarrier.inval at shared offset 0x%x: the barrier has %zu bulk copies in flight and "
        "%zu threads waiting",
        offset, b.copies.size(), b.waiters.size());
  }
  // The entry is kept, so that later uses are reported as invalidated and the other slots do not
  // shift.
  b.live = false;
  transaction_barrier_access(thread_id(), offset, true, __builtin_return_address(0));
  ++tls_progress;
}

}  // namespace quill_emu
