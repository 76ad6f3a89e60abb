// Transaction barriers on the emulated device: phases and parities, the
// bytes that bulk copies complete, a two-stage producer/consumer pipeline
// that is exact as written and fails with a report for each of the mistakes
// such a pipeline invites, and the misuses the device faults on.

#include "quill_platform/transaction_barrier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quill_emu/schedule_order.h"
#include "quill_platform/bulk_copy.h"
#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "test_support.h"

namespace {

using quill_platform::Transaction_barrier;
using testing::HasSubstr;

// ---------------------------------------------------------------------------
// Phases. One thread steps a barrier of two arrivals through its phases and
// records, after each step, whether a wait on parity 0 and on parity 1
// would return (test_wait).

enum Step : int { init, arrive, arrive_expect_64, copy_64 };

// Each step fills two entries of seen, so the result buffer and the expected table both hold 2 *
// kSteps = 14 values. A change to the script has to change all three.
constexpr int kSteps = 7;
// Phase 0 ends on arrivals alone, phase 1 needs two arrivals and 64 bytes, and the last arrival
// opens phase 2, so parity 0 is seen both as a finished phase and as one in progress again.
constexpr Step kScript[kSteps] = {
    init, arrive, arrive, arrive_expect_64, arrive, copy_64 /*lands*/, arrive};

// Runs the script on a single thread and never blocks: it only polls, so a phase that is still
// incomplete is recorded as 0 instead of hanging the block. Results go to seen[2 * s] for parity 0
// and seen[2 * s + 1] for parity 1.
__global__ void phases_kernel(const std::uint8_t* source, std::uint32_t* seen) {
  auto* barrier = quill_platform::dynamic_shared_memory<Transaction_barrier>();
  // The copy's target starts 128 bytes past the barrier, so the 64 bytes written (offsets 128 to
  // 191) stay clear of it and inside the 256 bytes the launch reserves.
  auto* data = reinterpret_cast<std::uint8_t*>(barrier) + 128;
  for (int s = 0; s < kSteps; ++s) {
    switch (kScript[s]) {
      case init:
        quill_platform::mbarrier_init(barrier, 2);
        quill_platform::mbarrier_init_fence();
        break;
      case arrive:
        quill_platform::mbarrier_arrive(barrier);
        break;
      case arrive_expect_64:
        // The 64 bytes are added to the phase along with this arrival. The next arrival is the
        // second of two, yet the phase stays open until the bytes are in.
        quill_platform::mbarrier_arrive_expect_tx(barrier, 64);
        break;
      case copy_64:
        quill_platform::bulk_copy_to_shared(data, source, 64, barrier);
        break;
    }
    // Parity 1 first: after the copy it is the phase in progress, and the
    // wait on it lands the copy (hardware may land it any time before).
    seen[2 * s + 1] = quill_platform::mbarrier_test_wait(barrier, 1);
    // Asked first after the copy step, parity 0 would still name the last completed phase and
    // could record 1. Asked after the copy has landed, it names phase 2, now in progress, and
    // records 0.
    seen[2 * s] = quill_platform::mbarrier_test_wait(barrier, 0);
  }
}

TEST(TransactionBarrierPhases, AParityCompletesWhenEveryArrivalAndEveryExpectedByteIsIn) {
  const Device_buffer<std::uint8_t> source(64, 7);
  Device_buffer<std::uint32_t> seen(2 * kSteps);
  // The launch goes through device_fault_of so that a failure prints the device's report along
  // with the error code.
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(phases_kernel, dim3(1), dim3(1), 256, nullptr, source.data,
                                  seen.data);
  });
  ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
  // {parity 0 done, parity 1 done} after each step. Phase 0 is in progress
  // after init, so parity 1 (the phase "before" it) reads as done.
  const std::vector<std::uint32_t> expected = {
      0, 1,  // init: phase 0
      0, 1,  // one of two arrivals
      1, 0,  // phase 0 complete: phase 1
      1, 0,  // one arrival and 64 bytes expected
      1, 0,  // both arrivals, the bytes still pending
      0, 1,  // the copy lands at the wait and completes phase 1
      0, 1,  // one arrival of phase 2
  };
  EXPECT_EQ(seen.to_host(), expected);
}

// ---------------------------------------------------------------------------
// A two-stage pipeline: thread 0 produces tiles with bulk copies, warp 1
// consumes them, rewriting each tile in place as scratch before it hands the
// stage back. Each mistake below fails with its report under every thread
// order.

constexpr int kStages = 2;
// Five tiles over two stages give stage 0 the tiles 0, 2 and 4 and stage 1 the tiles 1 and 3.
// Stage 0 thus goes through parities 0, 1 and 0 again, which exercises the wrap of the parity bit.
constexpr int kTiles = 5;
constexpr int kTileWords = 64;  // 256 bytes
constexpr std::uint32_t kTileBytes = kTileWords * 4;

// Each value other than none changes exactly one step of pipeline_kernel, so a report can be
// traced to that step.
enum class Mistake {
  none,
  producer_drops_expect_tx,
  consumer_skips_wait,
  consumer_flips_parity,
  producer_flips_parity,
  consumer_drops_proxy_fence,
  init_not_fenced,
};

// The launch reserves sizeof(Pipeline_storage) bytes of dynamic shared memory and the kernel
// overlays this struct on them. Every stage has its own pair of barriers: full passes it from
// producer to consumers, empty passes it back.
struct Pipeline_storage {
  alignas(128) std::uint32_t tiles[kStages][kTileWords];
  Transaction_barrier full[kStages];
  Transaction_barrier empty[kStages];
};

// Of the 64 threads, thread 0 produces, threads 32 to 63 consume, and threads 1 to 31 do nothing
// after the block barrier. The output index has no block term, so both blocks write the same
// values to the same elements; a result that depended on the block would break the check.
__global__ void pipeline_kernel(Mistake mistake, const std::uint32_t* source, std::uint32_t* out) {
  auto& s = *quill_platform::dynamic_shared_memory<Pipeline_storage>();
  const int t = threadIdx.x;
  if (t == 0) {
    for (int stage = 0; stage < kStages; ++stage) {
      // One arrival, the producer's, fills a stage, while it takes one arrival from each of the 32
      // consumer lanes to free it.
      quill_platform::mbarrier_init(&s.full[stage], 1);
      quill_platform::mbarrier_init(&s.empty[stage], 32);
    }
    if (mistake != Mistake::init_not_fenced) quill_platform::mbarrier_init_fence();
  }
  // Keeps warp 1 from waiting on barriers that thread 0 has not initialised yet.
  __syncthreads();
  if (t == 0) {
    for (int tile = 0; tile < kTiles; ++tile) {
      const int stage = tile % kStages;
      // The phase counts how often the stage has been used, modulo 2: tiles 0 and 1 give 0, tiles
      // 2 and 3 give 1, tile 4 gives 0. Producer and consumers compute it alike, so they need no
      // shared counter.
      const std::uint32_t phase = (tile / kStages) & 1;
      // The producer waits for the phase before its own. For tile 0 that is parity 1, which a
      // fresh barrier reports as done, so the first use of each stage passes with no consumer
      // arrival. For tile 2 it is parity 0, done once all 32 lanes have released tile 0.
      const std::uint32_t free_parity =
          mistake == Mistake::producer_flips_parity ? phase : phase ^ 1;
      quill_platform::mbarrier_wait(&s.empty[stage], free_parity);
      if (mistake == Mistake::producer_drops_expect_tx) {
        quill_platform::mbarrier_arrive(&s.full[stage]);
      } else {
        // The bytes are announced with the arrival and before the copy is issued, so the single
        // arrival cannot complete the phase: it ends when all 256 bytes have landed.
        quill_platform::mbarrier_arrive_expect_tx(&s.full[stage], kTileBytes);
      }
      // The producer does not wait for its copies. The consumers' waits on full do that, including
      // the one for the last tile, so the block does not end with a copy in flight.
      quill_platform::bulk_copy_to_shared(s.tiles[stage], source + tile * kTileWords, kTileBytes,
                                          &s.full[stage]);
    }
  } else if (t >= 32) {
    const int lane = t - 32;
    for (int tile = 0; tile < kTiles; ++tile) {
      const int stage = tile % kStages;
      const std::uint32_t phase = (tile / kStages) & 1;
      if (mistake != Mistake::consumer_skips_wait) {
        // With the parity flipped, the wait for tile 0 asks for parity 1 while phase 0 is in
        // progress. That reads as done, so the lane goes on before the data is there.
        const std::uint32_t parity = mistake == Mistake::consumer_flips_parity ? phase ^ 1 : phase;
        quill_platform::mbarrier_wait(&s.full[stage], parity);
      }
      std::uint32_t* words = s.tiles[stage];
      // Each lane sums two words of its own, so the 32 lanes together read all 64 words of the
      // tile.
      const std::uint32_t mine = words[lane] + words[lane + 32];
      __syncwarp();
      words[lane] = mine;  // scratch use of the stage, which the next copy overwrites
      // The next line reads the neighbour's word, which must already hold the neighbour's sum and
      // not the copied value.
      __syncwarp();
      // For tile 0 and lane 0 the source words are 1 and 225, so mine is 226; lane 1 holds 8 + 232
      // = 240, and the output is 240 * 3 + 226 = 946. Lane 31 wraps round to lane 0.
      out[tile * 32 + lane] = words[(lane + 1) % 32] * 3 + mine;
      // Orders this lane's ordinary stores to the tile before the bulk copy that will overwrite
      // it. It has to precede the arrival, because the last arrival lets the producer issue that
      // copy.
      if (mistake != Mistake::consumer_drops_proxy_fence) quill_platform::fence_view_async_shared();
      quill_platform::mbarrier_arrive(&s.empty[stage]);
    }
  }
}

// An empty report selects the exact comparison of the output; otherwise every string listed must
// occur in the fault's report.
struct Mistake_case {
  const char* name;
  Mistake mistake;
  std::vector<const char*> report;  // what the fault's report says; empty: no fault
  // Whether the report comes from the kernel's own loads and stores, which
  // the AddressSanitizer build does not instrument.
  bool seen_through_generic_accesses = false;
  friend void PrintTo(const Mistake_case& c, std::ostream* os) { *os << c.name; }
};

class PipelineMistakes : public testing::TestWithParam<Mistake_case> {
 protected:
  // The seed outlives a launch, so it is set back to 0 here, which also happens when an assertion
  // ends the test early.
  void TearDown() override { quill_emu::set_schedule_seed(0); }
};

TEST_P(PipelineMistakes, TheExactPipelineMatchesAndEachMistakeIsReported) {
  const Mistake_case& c = GetParam();
  if (c.seen_through_generic_accesses && !quill_emu::device_accesses_instrumented()) {
    GTEST_SKIP() << "the kernel's loads and stores are not instrumented in this build "
                    "(AddressSanitizer)";
  }
  std::vector<std::uint32_t> tiles(kTiles * kTileWords);
  // The values are all distinct, which makes a word taken from a wrong tile or lane change the
  // result.
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = static_cast<std::uint32_t>(i * 7 + 1);
  const Device_buffer<std::uint32_t> source(tiles);
  for (std::uint64_t seed = 0; seed <= 3; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    quill_emu::set_schedule_seed(seed);
    // A new output buffer per seed keeps the results of one thread order from satisfying the check
    // of the next.
    Device_buffer<std::uint32_t> out(kTiles * 32);
    const quill_emu::Device_error fault = device_fault_of([&] {
      quill_platform::launch_kernel(pipeline_kernel, dim3(2), dim3(64), sizeof(Pipeline_storage),
                                    nullptr, c.mistake, source.data, out.data);
    });
    if (c.report.empty()) {
      ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
      const std::vector<std::uint32_t> got = out.to_host();
      for (int tile = 0; tile < kTiles; ++tile) {
        for (int lane = 0; lane < 32; ++lane) {
          const std::uint32_t* w = &tiles[tile * kTileWords];
          const std::uint32_t mine = w[lane] + w[lane + 32];
          const int next = (lane + 1) % 32;
          // The expected value comes from the host's copy of the source, which the consumers'
          // in-place rewriting does not touch.
          ASSERT_EQ(got[tile * 32 + lane], (w[next] + w[next + 32]) * 3 + mine)
              << "tile " << tile << " lane " << lane;
        }
      }
      continue;
    }
    ASSERT_EQ(fault.error, cudaErrorLaunchFailure);
    for (const char* words : c.report) EXPECT_THAT(fault.report, HasSubstr(words));
  }
}

// The cases without the trailing true, the deadlock and the unfenced initialisation among them,
// run in the AddressSanitizer build too.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, PipelineMistakes,
    testing::Values(
        Mistake_case{"AsWritten", Mistake::none, {}},
        // The phase completes at the arrival, before the copy: the consumer
        // reads bytes still in flight.
        Mistake_case{"ProducerDropsExpectTx",
                     Mistake::producer_drops_expect_tx,
                     {"race on shared memory", "bulk copy write, issued and not landed"},
                     true},
        Mistake_case{"ConsumerSkipsWait",
                     Mistake::consumer_skips_wait,
                     {"race on shared memory", "bulk copy write, issued and not landed"},
                     true},
        Mistake_case{"ConsumerFlipsParity",
                     Mistake::consumer_flips_parity,
                     {"race on shared memory", "bulk copy write, issued and not landed"},
                     true},
        // Waiting for the phase in progress: nothing can complete it.
        Mistake_case{"ProducerFlipsParity",
                     Mistake::producer_flips_parity,
                     {"deadlock", "transaction barrier at shared offset",
                      "parity 0 in phase 0, 32 of 32 arrivals and 0 bytes pending"}},
        Mistake_case{"ConsumerDropsProxyFence",
                     Mistake::consumer_drops_proxy_fence,
                     {"missing proxy fence", "generic store", "bulk copy write over them"},
                     true},
        Mistake_case{"InitNotFenced",
                     Mistake::init_not_fenced,
                     {"missing proxy fence", "transaction barrier initialisation",
                      "bulk copy completing on the barrier they initialise"}}),
    Case_name{});

// ---------------------------------------------------------------------------
// Misuses the device faults on, one thread each.

enum class Misuse {
  wait_never_completes,
  bytes_beyond_expected,
  arrival_beyond_count,
  init_with_copy_in_flight,
  invalidate_with_copy_in_flight,
  use_uninitialised,
  use_invalidated,
  overwritten_by_store,
  block_ends_with_copy_in_flight,
  test_wait_polls_forever,
  arrival_count_zero,
  misaligned_barrier,
  barrier_outside_shared_memory,
  expect_tx_overflow,
};

// Runs one misuse on a single thread, so no other thread can supply a missing arrival. The copy
// target starts at shared offset 0 and the barrier sits at offset 256, the 0x100 that the reports
// name.
__global__ void misuse_kernel(Misuse misuse, const std::uint8_t* source,
                              Transaction_barrier* global) {
  auto* shared = quill_platform::dynamic_shared_memory<std::uint8_t>();
  auto* barrier = reinterpret_cast<Transaction_barrier*>(shared + 256);
  std::uint8_t* data = shared;
  auto init = [&](int count) {
    quill_platform::mbarrier_init(barrier, count);
    quill_platform::mbarrier_init_fence();
  };
  switch (misuse) {
    case Misuse::wait_never_completes:
      init(2);
      // This is one arrival of two, and no copy follows for the 64 bytes, so the phase lacks both
      // an arrival and its data when the thread waits.
      quill_platform::mbarrier_arrive_expect_tx(barrier, 64);
      quill_platform::mbarrier_wait(barrier, 0);
      break;
    case Misuse::bytes_beyond_expected:
      init(1);
      quill_platform::mbarrier_arrive_expect_tx(barrier, 16);
      // 32 bytes arrive where 16 were announced, hence the 16 bytes too many in the report.
      quill_platform::bulk_copy_to_shared(data, source, 32, barrier);
      quill_platform::mbarrier_wait(barrier, 0);
      break;
    case Misuse::arrival_beyond_count:
      init(1);
      quill_platform::mbarrier_arrive_expect_tx(barrier, 16);
      // The first arrival has used up the count of 1, but the phase is still open for its 16
      // bytes, so this one is surplus and does not count towards a next phase.
      quill_platform::mbarrier_arrive(barrier);
      break;
    case Misuse::init_with_copy_in_flight:
      init(1);
      quill_platform::mbarrier_arrive_expect_tx(barrier, 16);
      quill_platform::bulk_copy_to_shared(data, source, 16, barrier);
      // No wait has landed the copy, so the barrier it is to complete on is initialised again
      // underneath it.
      quill_platform::mbarrier_init(barrier, 1);
      break;
    case Misuse::invalidate_with_copy_in_flight:
      init(1);
      quill_platform::mbarrier_arrive_expect_tx(barrier, 16);
      quill_platform::bulk_copy_to_shared(data, source, 16, barrier);
      quill_platform::mbarrier_invalidate(barrier);
      break;
    case Misuse::use_uninitialised:
      quill_platform::mbarrier_arrive(barrier);
      break;
    case Misuse::use_invalidated:
      init(1);
      quill_platform::mbarrier_invalidate(barrier);
      quill_platform::mbarrier_arrive(barrier);
      break;
    case Misuse::overwritten_by_store:
      init(1);
      *barrier = 0;
      quill_platform::mbarrier_arrive(barrier);
      break;
    case Misuse::block_ends_with_copy_in_flight:
      init(1);
      quill_platform::mbarrier_arrive_expect_tx(barrier, 16);
      // The kernel returns without waiting for this copy, so the fault is raised as the block
      // ends.
      quill_platform::bulk_copy_to_shared(data, source, 16, barrier);
      break;
    case Misuse::test_wait_polls_forever:
      init(2);
      quill_platform::mbarrier_arrive(barrier);
      // The second arrival never comes, so only the device's fault ends this loop.
      while (!quill_platform::mbarrier_test_wait(barrier, 0)) {
      }
      break;
    case Misuse::arrival_count_zero:
      quill_platform::mbarrier_init(barrier, 0);
      break;
    case Misuse::misaligned_barrier:
      // Offset 260 leaves a remainder of 4 when divided by 8, while still lying inside the shared
      // memory of the block.
      quill_platform::mbarrier_init(reinterpret_cast<Transaction_barrier*>(shared + 260), 1);
      break;
    case Misuse::barrier_outside_shared_memory:
      quill_platform::mbarrier_init(global, 1);
      break;
    case Misuse::expect_tx_overflow:
      init(1);
      // No arrival or copy follows, so the expected count of 1048576 bytes is by itself what the
      // report has to name.
      quill_platform::mbarrier_expect_tx(barrier, 1u << 20);
      break;
  }
}

struct Misuse_case {
  const char* name;
  Misuse misuse;
  std::vector<const char*> report;
  friend void PrintTo(const Misuse_case& c, std::ostream* os) { *os << c.name; }
};

class TransactionBarrierMisuse : public testing::TestWithParam<Misuse_case> {};

// The error code only has to differ from success; what tells the misuses apart is the text of the
// report.
TEST_P(TransactionBarrierMisuse, FaultsWithAReportThatNamesTheBarrier) {
  const Misuse_case& c = GetParam();
  const Device_buffer<std::uint8_t> source(64, 1);
  // Device memory for one barrier, used by the case that initialises a barrier outside shared
  // memory.
  Device_buffer<Transaction_barrier> global(1);
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(misuse_kernel, dim3(1), dim3(1), 512, nullptr, c.misuse,
                                  source.data, global.data);
  });
  EXPECT_NE(fault.error, cudaSuccess);
  for (const char* words : c.report) EXPECT_THAT(fault.report, HasSubstr(words));
}

// The strings are matched literally, including the wording "1 bulk copies", and the offset 0x100
// follows from where misuse_kernel places the barrier: moving it means changing these too.
INSTANTIATE_TEST_SUITE_P(
    Misuses, TransactionBarrierMisuse,
    testing::Values(
        Misuse_case{"WaitNeverCompletes",
                    Misuse::wait_never_completes,
                    {"deadlock", "transaction barrier at shared offset 0x100",
                     "parity 0 in phase 0, 1 of 2 arrivals and 64 bytes pending"}},
        Misuse_case{"BytesBeyondExpected",
                    Misuse::bytes_beyond_expected,
                    {"delivered 16 bytes more than", "0x100"}},
        Misuse_case{"ArrivalBeyondCount",
                    Misuse::arrival_beyond_count,
                    {"arrival beyond the count of 1", "waits for 16 bytes"}},
        Misuse_case{"InitWithCopyInFlight",
                    Misuse::init_with_copy_in_flight,
                    {"mbarrier.init at shared offset 0x100", "1 bulk copies in flight"}},
        Misuse_case{"InvalidateWithCopyInFlight",
                    Misuse::invalidate_with_copy_in_flight,
                    {"mbarrier.inval at shared offset 0x100", "1 bulk copies in flight"}},
        Misuse_case{"UseUninitialised",
                    Misuse::use_uninitialised,
                    {"mbarrier.arrive", "holds no initialised transaction barrier"}},
        Misuse_case{"UseInvalidated",
                    Misuse::use_invalidated,
                    {"holds no initialised transaction barrier (it was invalidated)"}},
        Misuse_case{
            "OverwrittenByStore", Misuse::overwritten_by_store, {"overwritten by ordinary stores"}},
        Misuse_case{"BlockEndsWithCopyInFlight",
                    Misuse::block_ends_with_copy_in_flight,
                    {"ended with 1 bulk copies (16 bytes) in flight", "0x100"}},
        Misuse_case{"TestWaitPollsForever",
                    Misuse::test_wait_polls_forever,
                    {"mbarrier.test_wait polled", "1 of 2 arrivals"}},
        Misuse_case{"ArrivalCountZero", Misuse::arrival_count_zero, {"arrival count 0"}},
        Misuse_case{"MisalignedBarrier", Misuse::misaligned_barrier, {"not 8-byte aligned"}},
        Misuse_case{
            "BarrierOutsideSharedMemory", Misuse::barrier_outside_shared_memory, {"outside the"}},
        Misuse_case{"ExpectTxOverflow", Misuse::expect_tx_overflow, {"transaction count"}}),
    Case_name{});

}  // namespace
