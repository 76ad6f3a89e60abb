// Runs a grid: blocks are handed out to a pool of OS threads, one block at a
// time per OS thread, until every block has run. The launch returns when the
// whole grid has finished, so stream order holds without any queue.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "block_state.h"
#include "fault_state.h"
#include "fork_locks.h"
#include "global_memory_table.h"
#include "quill_emu/device_properties.h"
#include "quill_emu/worker_threads.h"
#include "scheduler.h"
#include "thread_stack.h"

namespace quill_emu::detail {
namespace {

struct Aligned_free {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Per OS thread: the block it runs and the shared-memory window, reused
// from block to block. The window is allocated when the thread runs its
// first block: a pool of many threads costs memory only for those that get
// work.
struct Block_slot {
  Block_state block;
  std::unique_ptr<std::uint8_t, Aligned_free> window;
};

void run_one_block(Block_slot& slot, const Launch& launch, std::uint64_t linear_block) {
  if (slot.window == nullptr) {
    slot.window.reset(
        static_cast<std::uint8_t*>(std::aligned_alloc(1024, kMaxSharedBytesPerBlock)));
    if (slot.window == nullptr) throw Out_of_memory{"the shared-memory window"};
  }
  Block_state& block = slot.block;
  const dim3 grid = launch.grid;
  const dim3 dims = launch.block;
  const std::uint64_t plane = std::uint64_t{grid.x} * grid.y;
  block.context.block_idx = dim3(static_cast<unsigned>(linear_block % grid.x),
                                 static_cast<unsigned>(linear_block / grid.x % grid.y),
                                 static_cast<unsigned>(linear_block / plane));
  block.context.block_dim = dims;
  block.context.grid_dim = grid;
  const int count = static_cast<int>(dims.x * dims.y * dims.z);
  block.context.thread_count = count;
  const int warp_count = (count + kWarpSize - 1) / kWarpSize;

  block.threads.resize(count);
  for (int id = 0; id < count; ++id) {
    Thread_context& c = block.threads[id].context;
    c.linear_id = id;
    c.lane = id % kWarpSize;
    c.warp = id / kWarpSize;
    c.thread_idx = dim3(id % dims.x, id / dims.x % dims.y, id / (dims.x * dims.y));
  }
  block.warps.assign(warp_count, Warp_collective_state{});
  block.live_lanes.assign(warp_count, 0);
  for (int id = 0; id < count; ++id) block.live_lanes[id / kWarpSize] |= 1u << (id % kWarpSize);
  block.block_barrier = Block_barrier_state{};

  block.shared_window = slot.window.get();
  block.dynamic_smem = launch.dynamic_smem;
  block.static_top = launch.dynamic_smem;
  block.static_shared.clear();
  // All of the window, not only what this launch asks for: an earlier block
  // with more shared memory, or one that wrote past its own, must leave
  // nothing readable behind.
  fill_poison(block.shared_window, kMaxSharedBytesPerBlock);

  start_block_units(block);
  try {
    run_block(block, launch.body);
    finish_block_units(block);
  } catch (const Block_fault&) {
    // The block's threads are unwound; what its units still hold is dropped
    // when the next block starts.
  }
}

// The launch's fault when a worker cannot get the memory to run a block (a
// stack, the shared-memory window, the block's records): it ends the launch
// like any device fault, instead of the process.
void fault_out_of_memory(const Launch& launch, std::uint64_t linear_block, const char* what) {
  const dim3 grid = launch.grid;
  const std::uint64_t plane = std::uint64_t{grid.x} * grid.y;
  char report[320];
  std::snprintf(report, sizeof report,
                "block (%u, %u, %u): a worker thread of the emulated device could not allocate %s "
                "for the block's %u threads; set fewer worker threads "
                "(quill_mla.emulator.set_scheduling(worker_threads=...)) or free memory",
                static_cast<unsigned>(linear_block % grid.x),
                static_cast<unsigned>(linear_block / grid.x % grid.y),
                static_cast<unsigned>(linear_block / plane), what,
                launch.block.x * launch.block.y * launch.block.z);
  record_device_fault(cudaErrorMemoryAllocation, report);
}

class Worker_pool {
 public:
  explicit Worker_pool(unsigned count) { start(count); }

  // Between launches only: the pool is replaced, not grown in place. When
  // the threads cannot all be started the pool goes back to its previous
  // size and the call returns false.
  bool resize(unsigned count) {
    std::lock_guard<std::mutex> no_launch_meanwhile(launch_mutex_);
    if (count == workers_.size()) return true;
    const unsigned previous = static_cast<unsigned>(workers_.size());
    stop();
    if (start(count)) return true;
    stop();
    // The previous threads existed a moment ago; one at least must run.
    if (!start(previous)) {
      stop();
      start(1);
    }
    return false;
  }
  unsigned size() {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    return static_cast<unsigned>(workers_.size());
  }

  void run(const Launch& launch, const Launch_memory& memory) {
    std::lock_guard<std::mutex> one_launch_at_a_time(launch_mutex_);
    if (workers_.empty()) {
      // Not a silent empty launch: its outputs would be left unwritten.
      record_device_fault(cudaErrorLaunchOutOfResources,
                          "the emulated device has no worker thread to run the grid (none could "
                          "be started); set fewer worker threads or free resources");
      return;
    }
    const std::uint64_t blocks = std::uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      launch_ = &launch;
      memory_ = &memory;
      block_count_ = blocks;
      next_block_.store(0);
      busy_ = static_cast<int>(workers_.size());
      ++generation_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    launch_ = nullptr;
    memory_ = nullptr;
    // Device printf output is flushed at the end of a kernel.
    std::fflush(stdout);
  }

  // fork() copies only the calling thread: the child has none of the workers,
  // and a lock held by one of them would stay held. The parent therefore
  // forks between launches, with the pool's locks taken (the fork handlers
  // below).
  void lock_for_fork() {
    launch_mutex_.lock();
    mutex_.lock();
  }
  void unlock_after_fork() {
    mutex_.unlock();
    launch_mutex_.unlock();
  }
  // In the child, with the locks still held from before the fork.
  unsigned size_in_fork_child() const { return static_cast<unsigned>(workers_.size()); }

 private:
  bool start(unsigned count) {
    stopping_ = false;
    try {
      // A new worker has seen every launch so far; it waits for the next.
      for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this, seen = generation_] { work(seen); });
      }
    } catch (const std::system_error&) {
      return false;  // the process or the machine has no room for another thread
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
    workers_.clear();
  }

  void work(std::uint64_t seen) {
    Block_slot slot;
    for (;;) {
      const Launch* launch;
      const Launch_memory* memory;
      std::uint64_t blocks;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        launch = launch_;
        memory = memory_;
        blocks = block_count_;
      }
      enter_launch_memory(memory);
      // After a fault no further block starts.
      for (std::uint64_t b; !fault_pending() && (b = next_block_.fetch_add(1)) < blocks;) {
        try {
          run_one_block(slot, *launch, b);
        } catch (const Out_of_memory& failure) {
          fault_out_of_memory(*launch, b, failure.what);
        } catch (const std::bad_alloc&) {
          fault_out_of_memory(*launch, b, "the block's records");
        }
      }
      enter_launch_memory(nullptr);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex launch_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> workers_;
  const Launch* launch_ = nullptr;
  const Launch_memory* memory_ = nullptr;
  std::uint64_t block_count_ = 0;
  std::atomic<std::uint64_t> next_block_{0};
  std::uint64_t generation_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
};

// The pool, made at the first use. Never destroyed: launches may come from
// static destructors of other libraries, and joining threads during exit is
// not worth the risk. A child of fork() gets a new one of the same size at
// its first use.
std::mutex pool_mutex;
Worker_pool* pool_instance = nullptr;
unsigned pool_size_after_fork = 0;

void prepare_fork() {
  pool_mutex.lock();
  if (pool_instance != nullptr) pool_instance->lock_for_fork();
  lock_emulator_state_for_fork();
}

void parent_after_fork() {
  unlock_emulator_state_after_fork();
  if (pool_instance != nullptr) pool_instance->unlock_after_fork();
  pool_mutex.unlock();
}

void child_after_fork() {
  unlock_emulator_state_after_fork();
  if (pool_instance != nullptr) {
    // Its threads are the parent's: the object is left as it is (its locks
    // held, its thread handles never joined) and a new pool replaces it.
    pool_size_after_fork = pool_instance->size_in_fork_child();
    pool_instance = nullptr;
  }
  pool_mutex.unlock();
}

// Registered when the library loads, so that no fork can come between the
// first use of a lock and the handlers (the locks are constant-initialised).
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);

Worker_pool& pool() {
  std::lock_guard<std::mutex> lock(pool_mutex);
  if (pool_instance == nullptr) {
    pool_instance =
        new Worker_pool(pool_size_after_fork != 0 ? pool_size_after_fork : available_cpu_count());
  }
  return *pool_instance;
}

}  // namespace

void run_grid(const Launch& launch, const Launch_memory& memory) { pool().run(launch, memory); }

}  // namespace quill_emu::detail

namespace quill_emu {

unsigned available_cpu_count() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    return std::max(1, CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned max_worker_thread_count() {
  constexpr std::uint64_t kThreadsBudgeted = 256;
  constexpr std::uint64_t kMappingsPerStack = 2;  // the stack and its guard page
  std::uint64_t map_limit = 65530;                // the kernel's default
  if (std::FILE* file = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long long value = 0;
    if (std::fscanf(file, "%llu", &value) == 1 && value > 0) map_limit = value;
    std::fclose(file);
  }
  const std::uint64_t by_mappings = map_limit / 2 / (kThreadsBudgeted * kMappingsPerStack);
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_bytes = sysconf(_SC_PAGE_SIZE);
  const std::uint64_t memory =
      pages > 0 && page_bytes > 0 ? std::uint64_t(pages) * std::uint64_t(page_bytes) : 0;
  const std::uint64_t by_memory = memory / 2 / (kThreadsBudgeted * detail::kThreadStackBytes);
  const std::uint64_t bound = std::min<std::uint64_t>({by_mappings, by_memory, 1024});
  return static_cast<unsigned>(std::max<std::uint64_t>(bound, available_cpu_count()));
}

bool set_worker_thread_count(unsigned count) {
  return detail::pool().resize(count == 0 ? available_cpu_count() : count);
}

unsigned worker_thread_count() { return detail::pool().size(); }

}  // namespace quill_emu
