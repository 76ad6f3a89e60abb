// stmatrix on the emulated device. The lanes exchange row addresses, not
// registers: each lane then stores its own register pieces, which is fewer
// collectives than gathering registers (one per matrix, plus one for the
// transposed form), and the stores are done before any lane leaves.

#include "quill_emu/stmatrix.h"

#include <cstdio>
#include <cstring>

#include "quill_emu/device_properties.h"
#include "quill_emu/execution.h"
#include "race_detector.h"

namespace quill_emu {
namespace {

constexpr unsigned int kFullWarp = 0xffffffffu;

// A collective value: one or two 20-bit window offsets (the window is under
// 2^18 bytes) and a header naming the instruction and the step, so that a lane
// paired with a lane in another collective or a different stmatrix, or with
// a lane that has exited (its value reads as poison), is caught.
constexpr int kOffsetBits = 20;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
constexpr std::uint64_t kPayloadMask = (std::uint64_t{1} << 2 * kOffsetBits) - 1;
constexpr std::uint64_t kNoAddress = kOffsetMask;  // from lanes that supply none
constexpr std::uint64_t kTag = 0x5354;
constexpr int kFinalStep = 15;
constexpr std::uint64_t kPoison = std::uint64_t{kPoisonWord} << 32 | kPoisonWord;

static_assert(kMaxSharedBytesPerBlock < kOffsetMask, "window offsets fit the collective value");

struct Instruction {
  int count;
  bool transposed;
  char name[24];

  Instruction(int count_, bool transposed_) : count(count_), transposed(transposed_) {
    std::snprintf(name, sizeof name, "stmatrix.x%d%s", count, transposed ? ".trans" : "");
  }

  std::uint64_t header(int step) const {
    return kTag << 48 | std::uint64_t(step) << 44 | std::uint64_t(transposed) << 43 |
           std::uint64_t(count) << 40;
  }
};

// Hands `payload` to the warp and returns the payload of lane `source`.
std::uint64_t exchange(const Instruction& in, int step, std::uint64_t payload, int source) {
  const std::uint64_t header = in.header(step);
  const std::uint64_t value =
      warp_collective(Warp_op::shuffle, kFullWarp, header | payload, source);
  if ((value & ~kPayloadMask) == header) return value & kPayloadMask;
  const dim3 b = this_block().block_idx;
  device_fault(cudaErrorLaunchFailure, "block (%u, %u, %u) warp %d: %s: lane %d %s", b.x, b.y, b.z,
               this_thread().warp, in.name, source,
               value == kPoison ? "does not take part (it has exited or is not in the block); "
                                  "all 32 lanes must execute it"
                                : "executes another warp collective or a different stmatrix");
}

// The calling lane's row address as a window offset, checked as the hardware
// requires; kNoAddress for lanes that supply none.
std::uint64_t own_offset(const Instruction& in, const void* row_address) {
  const Thread_context& me = this_thread();
  if (me.lane >= 8 * in.count) return kNoAddress;
  const auto address = reinterpret_cast<std::uintptr_t>(row_address);
  const auto base = reinterpret_cast<std::uintptr_t>(dynamic_shared_base());
  const char* problem = nullptr;
  cudaError_t error = cudaSuccess;
  if (address < base || address + 16 > base + kMaxSharedBytesPerBlock) {
    problem = "is not in the block's shared memory";
    error = cudaErrorIllegalAddress;
  } else if (address % 16 != 0) {
    problem = "is not 16-byte aligned";
    error = cudaErrorMisalignedAddress;
  }
  if (problem != nullptr) {
    const dim3 b = this_block().block_idx;
    device_fault(
        error,
        "block (%u, %u, %u) thread %d: %s: row address %p of lane %d (row %d of matrix %d) %s", b.x,
        b.y, b.z, me.linear_id, in.name, row_address, me.lane, me.lane % 8, me.lane / 8, problem);
  }
  return address - base;
}

void store_bytes(std::uint64_t offset, const void* bytes, std::size_t size, const void* site) {
  std::memcpy(static_cast<std::uint8_t*>(dynamic_shared_base()) + offset, bytes, size);
  detail::shared_store(this_thread().linear_id, static_cast<std::uint32_t>(offset), size,
                       detail::Access_kind::stmatrix_store, site);
}

// Lane 4r + q holds row r, columns 2q and 2q + 1 of every matrix: 4 bytes at
// byte 4q of row r, whose address lane 8j + r of matrix j has.
void store_rows(const Instruction& in, std::uint64_t own, const std::uint32_t* registers,
                const void* site) {
  const int lane = this_thread().lane;
  for (int j = 0; j < in.count; ++j) {
    const std::uint64_t row = exchange(in, j, own, 8 * j + lane / 4);
    store_bytes(row + 4 * (lane % 4), &registers[j], 4, site);
  }
}

// Transposed, element (r, c) of a matrix goes to byte 2r of stored row c.
// Lane 4r + q holds columns 2q (low half) and 2q + 1 (high half) of row r, so
// it needs the addresses of rows 2q and 2q + 1: neighbouring lanes first pair
// their addresses, then one exchange per matrix brings both.
void store_columns(const Instruction& in, std::uint64_t own, const std::uint32_t* registers,
                   const void* site) {
  const int lane = this_thread().lane;
  const std::uint64_t neighbour = exchange(in, 0, own, lane ^ 1) & kOffsetMask;
  const std::uint64_t even = lane % 2 == 0 ? own : neighbour;
  const std::uint64_t odd = lane % 2 == 0 ? neighbour : own;
  const std::uint64_t pair = even | odd << kOffsetBits;
  for (int j = 0; j < in.count; ++j) {
    const std::uint64_t rows = exchange(in, 1 + j, pair, 8 * j + 2 * (lane % 4));
    const std::uint16_t low = static_cast<std::uint16_t>(registers[j]);
    const std::uint16_t high = static_cast<std::uint16_t>(registers[j] >> 16);
    store_bytes((rows & kOffsetMask) + 2 * (lane / 4), &low, 2, site);
    store_bytes((rows >> kOffsetBits) + 2 * (lane / 4), &high, 2, site);
  }
}

}  // namespace

void store_matrices(int count, bool transposed, const void* row_address,
                    const std::uint32_t* registers) {
  const Instruction in(count, transposed);
  const std::uint64_t own = own_offset(in, row_address);
  const void* site = __builtin_return_address(0);
  if (transposed) {
    store_columns(in, own, registers, site);
  } else {
    store_rows(in, own, registers, site);
  }
  // The instruction is one for the warp: no lane goes on (and reads the
  // tile) before every lane has stored. Each lane also checks its neighbour,
  // so a lane that never came is reported even where no row needed it.
  exchange(in, kFinalStep, 0, (this_thread().lane + 1) % 32);
}

}  // namespace quill_emu
