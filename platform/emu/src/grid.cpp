// Runs a grid: blocks are handed out to a pool of OS threads, one block at a
// time per OS thread, until every block has run. The launch returns when the
// whole grid has finished, so stream order holds without any queue.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "block_state.h"
#include "fault_state.h"
#include "quill_emu/device_properties.h"
#include "scheduler.h"

namespace quill_emu::detail {
namespace {

struct Aligned_free {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// Per OS thread: the block it runs and the shared-memory window, reused
// from block to block.
struct Block_slot {
  Block_state block;
  std::unique_ptr<std::uint8_t, Aligned_free> window{
      static_cast<std::uint8_t*>(std::aligned_alloc(1024, kMaxSharedBytesPerBlock))};
};

void run_one_block(Block_slot& slot, const Launch& launch, std::uint64_t linear_block) {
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

class Worker_pool {
 public:
  Worker_pool() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
  }
  ~Worker_pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& w : workers_) w.join();
  }

  void run(const Launch& launch) {
    std::lock_guard<std::mutex> one_launch_at_a_time(launch_mutex_);
    const std::uint64_t blocks = std::uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      launch_ = &launch;
      block_count_ = blocks;
      next_block_.store(0);
      busy_ = static_cast<int>(workers_.size());
      ++generation_;
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    launch_ = nullptr;
    // Device printf output is flushed at the end of a kernel.
    std::fflush(stdout);
  }

 private:
  void work() {
    Block_slot slot;
    std::uint64_t seen = 0;
    for (;;) {
      const Launch* launch;
      std::uint64_t blocks;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        launch = launch_;
        blocks = block_count_;
      }
      // After a fault no further block starts.
      for (std::uint64_t b; !fault_pending() && (b = next_block_.fetch_add(1)) < blocks;) {
        run_one_block(slot, *launch, b);
      }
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
  std::uint64_t block_count_ = 0;
  std::atomic<std::uint64_t> next_block_{0};
  std::uint64_t generation_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
};

Worker_pool& pool() {
  // Never destroyed: launches may come from static destructors of other
  // libraries, and joining threads during exit is not worth the risk.
  static Worker_pool* instance = new Worker_pool();
  return *instance;
}

}  // namespace

void run_grid(const Launch& launch) { pool().run(launch); }

}  // namespace quill_emu::detail
