// Runs one block: every device thread is a fiber on the calling OS thread.
// A thread runs until it waits or exits; the scheduler then resumes the next
// runnable thread. When threads remain but none can run, the block is
// deadlocked, which on hardware is a hang: the emulator reports it instead.
// The next runnable thread is the oldest one, or, under a schedule seed, a
// pseudo-random one (quill_emu/schedule_order.h).
//
// A device fault ends the block: the faulting thread switches back to the
// scheduler and is never resumed, and the scheduler destroys every fiber that
// has not exited, which unwinds its stack (Boost.Context's forced unwinding),
// so nothing of the block runs further and every stack returns to the cache.

#include "scheduler.h"

#include <atomic>
#include <boost/context/protected_fixedsize_stack.hpp>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "block_state.h"
#include "fault_state.h"
#include "global_access.h"
#include "named_barriers.h"
#include "quill_emu/schedule_order.h"
#include "race_detector.h"
#include "thread_stack.h"
#include "transaction_barriers.h"

namespace quill_emu::detail {
namespace {

thread_local Block_state* tls_block = nullptr;
thread_local Device_thread* tls_thread = nullptr;

namespace ctx = boost::context;

// The guard page below each stack turns an overflow into a fault instead of
// silent corruption.
constexpr std::size_t kStackBytes = kThreadStackBytes;

// Stacks are reused across blocks: mapping and protecting a fresh stack for
// every thread of every block would dominate short kernels.
class Stack_cache {
 public:
  Stack_cache() : allocator_(kStackBytes) {}
  Stack_cache(const Stack_cache&) = delete;
  Stack_cache& operator=(const Stack_cache&) = delete;
  ~Stack_cache() {
    for (auto& stack : free_) allocator_.deallocate(stack);
  }
  ctx::stack_context allocate() {
    if (free_.empty()) return allocator_.allocate();
    ctx::stack_context stack = free_.back();
    free_.pop_back();
    return stack;
  }
  void release(ctx::stack_context& stack) { free_.push_back(stack); }

 private:
  ctx::protected_fixedsize_stack allocator_;
  std::vector<ctx::stack_context> free_;
};

struct Cached_stack {
  Stack_cache* cache;
  ctx::stack_context* allocated;  // where the fiber's stack is, for the access checks
  ctx::stack_context allocate() { return *allocated = cache->allocate(); }
  void deallocate(ctx::stack_context& stack) noexcept { cache->release(stack); }
};

thread_local Stack_cache tls_stacks;

// A dropped thread's stack goes back to the cache as it is. The sanitizer
// build unpoisons it first: the frames left on it never returned.
void release_dropped_stack(ctx::stack_context& stack) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_unpoison_memory_region(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
  tls_stacks.release(stack);
}

std::atomic<std::uint64_t> schedule_seed_value{0};

// SplitMix64: small state, and every seed, even neighbouring ones, gives an
// unrelated sequence.
std::uint64_t split_mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The order of one block's switches: first in, first out without a seed.
class Pick_order {
 public:
  Pick_order(std::uint64_t seed, const Block_context& context) : seeded_(seed != 0) {
    const dim3 b = context.block_idx;
    const dim3 g = context.grid_dim;
    const std::uint64_t linear_block = b.x + std::uint64_t{g.x} * (b.y + std::uint64_t{g.y} * b.z);
    std::uint64_t mixer = seed;
    state_ = split_mix(mixer) ^ linear_block;
  }

  int next(std::deque<int>& run_queue) {
    if (seeded_) {
      const std::size_t pick = split_mix(state_) % run_queue.size();
      std::swap(run_queue[pick], run_queue.front());
    }
    const int id = run_queue.front();
    run_queue.pop_front();
    return id;
  }

 private:
  bool seeded_;
  std::uint64_t state_ = 0;
};

void resume(Device_thread& thread) {
  tls_thread = &thread;
  tls_access = &thread.access;
  thread.fiber = std::move(thread.fiber).resume();
  tls_access = nullptr;
  tls_thread = nullptr;
}

// Ends the threads that have not exited. A thread suspended at a switch is
// unwound from there (Boost.Context's forced unwinding, by destroying its
// fiber); one that never ran is destroyed without starting the kernel; one
// that ended inside an access hook is dropped with its stack as it is.
void abandon_threads(Block_state& block) {
  for (Device_thread& thread : block.threads) {
    if (thread.status == Thread_status::exited) continue;
    thread.abandoned = true;
    if (thread.dropped) {
      new (&thread.fiber) ctx::fiber{};
      release_dropped_stack(thread.stack);
    } else {
      thread.fiber = ctx::fiber{};
    }
    thread.scheduler = ctx::fiber{};
    thread.status = Thread_status::exited;
  }
  block.run_queue.clear();
  block.live_threads = 0;
}

void set_access(Block_state& block, Device_thread& thread, const ctx::stack_context& stack,
                const Kernel_body& body) {
  Access_context& a = thread.access;
  a.window = reinterpret_cast<std::uintptr_t>(block.shared_window);
  a.stack_low = reinterpret_cast<std::uintptr_t>(stack.sp) - stack.size;
  a.stack_bytes = stack.size;
  a.parameters = reinterpret_cast<std::uintptr_t>(body.context);
  a.parameter_bytes = body.context_bytes;
  a.thread_record = reinterpret_cast<std::uintptr_t>(&thread.context);
  a.thread_record_bytes = sizeof thread.context;
  a.block_record = reinterpret_cast<std::uintptr_t>(&block.context);
  a.block_record_bytes = sizeof block.context;
  a.thread = thread.context.linear_id;
  a.detector = &this_worker_race_detector();
  a.memory = &this_worker_memory();
}

}  // namespace

void end_thread_in_hook() {
  Device_thread& thread = *tls_thread;
  thread.dropped = true;
  thread.status = Thread_status::waiting;
  thread.wait = Wait_reason{};
  // Never resumed: the scheduler sees the fault and drops this fiber.
  thread.scheduler = std::move(thread.scheduler).resume();
  std::abort();
}

Block_state& current_block() { return *tls_block; }
bool running_thread() { return tls_thread != nullptr; }
Device_thread& current_thread() { return *tls_thread; }

void wait_current(const Wait_reason& reason) {
  Device_thread& thread = *tls_thread;
  thread.status = Thread_status::waiting;
  thread.wait = reason;
  thread.scheduler = std::move(thread.scheduler).resume();
  // Resumed by the scheduler after make_runnable.
  tls_thread = &thread;
}

void yield_current() {
  Device_thread& thread = *tls_thread;
  tls_block->run_queue.push_back(thread.context.linear_id);
  thread.scheduler = std::move(thread.scheduler).resume();
  tls_thread = &thread;
}

void make_runnable(Block_state& block, int linear_id) {
  Device_thread& thread = block.threads[linear_id];
  thread.status = Thread_status::runnable;
  thread.wait = Wait_reason{};
  block.run_queue.push_back(linear_id);
}

namespace {

// Thread `id` of the block, ready to start: a fiber on a cached stack.
void make_thread(Block_state& block, const Kernel_body& body, int id) {
  Device_thread& thread = block.threads[id];
  thread.status = Thread_status::runnable;
  thread.wait = Wait_reason{};
  thread.abandoned = false;
  thread.dropped = false;
  ctx::stack_context& stack = thread.stack;
  thread.fiber =
      ctx::fiber(std::allocator_arg, Cached_stack{&tls_stacks, &stack},
                 [&thread, &body](ctx::fiber&& scheduler) {
                   thread.scheduler = std::move(scheduler);
                   // Boost's ucontext fibers (the sanitizer
                   // build) enter a fiber that never ran when
                   // it is destroyed.
                   if (!thread.abandoned) {
                     tls_thread = &thread;
                     try {
                       body.invoke(body.context);
                     } catch (const Block_fault&) {
                       // Recorded; the thread ends here and
                       // the scheduler ends its block.
                     } catch (const std::bad_alloc&) {
                       // An emulator unit's records did not
                       // fit: the launch's fault, as above.
                       record_device_fault(cudaErrorMemoryAllocation,
                                           "a device thread of the emulated device ran out of host "
                                           "memory for the emulator's records; set fewer worker "
                                           "threads or free memory");
                     }
                   }
                   thread.status = Thread_status::exited;
                   return std::move(thread.scheduler);
                 });
  set_access(block, thread, stack, body);
  block.run_queue.push_back(id);
}

// The threads' fibers, whose stacks come from the cache or, the first time
// a thread of this worker needs one, from the system. When the system has no
// more to give, the threads made so far are dropped unstarted and the block
// reports it (Out_of_memory) instead of ending the process.
void make_threads(Block_state& block, const Kernel_body& body) {
  const int count = block.context.thread_count;
  try {
    for (int id = 0; id < count; ++id) make_thread(block, body, id);
  } catch (const std::bad_alloc&) {
    abandon_threads(block);
    throw Out_of_memory{"the device threads' stacks"};
  }
}

}  // namespace

void run_block(Block_state& block, const Kernel_body& body) {
  tls_block = &block;
  const int count = block.context.thread_count;
  block.run_queue.clear();
  // What an earlier block left in the records must not be taken for this
  // block's, should the threads not all be made.
  for (Device_thread& thread : block.threads) {
    thread.status = Thread_status::runnable;
    thread.dropped = false;
  }
  make_threads(block, body);
  block.live_threads = count;
  reset_barriers(block);
  Pick_order order(schedule_seed_value.load(), block.context);

  // A fault of this block or of a block on another worker stops the block at
  // its next switch.
  try {
    while (block.live_threads > 0 && !fault_pending()) {
      if (block.run_queue.empty() && land_all_bulk_copies()) continue;
      if (block.run_queue.empty()) {
        refresh_barrier_waits(block);
        refresh_transaction_barrier_waits(block);
        const dim3 b = block.context.block_idx;
        device_fault(cudaErrorLaunchFailure,
                     "deadlock in block (%u, %u, %u): every live thread waits on a barrier or "
                     "collective that cannot complete\n%s",
                     b.x, b.y, b.z, describe_waits(block).c_str());
      }
      const int id = order.next(block.run_queue);
      Device_thread& thread = block.threads[id];
      resume(thread);
      if (thread.status == Thread_status::exited) {
        --block.live_threads;
        on_thread_exit(block, id);
      }
    }
  } catch (const Block_fault&) {
  }
  if (block.live_threads > 0) abandon_threads(block);
  tls_block = nullptr;
  if (fault_pending()) throw Block_fault{};
}

}  // namespace quill_emu::detail

namespace quill_emu {

const Thread_context& this_thread() { return detail::current_thread().context; }
const Block_context& this_block() { return detail::current_block().context; }

void set_schedule_seed(std::uint64_t seed) { detail::schedule_seed_value.store(seed); }
std::uint64_t schedule_seed() { return detail::schedule_seed_value.load(); }

}  // namespace quill_emu
