// stmatrix on the emulated device, one instruction at a time: every form (x1,
// x2, x4, plain and transposed) stores each 8x8 matrix where the PTX ISA puts
// it, from scattered row addresses; lanes that supply no address may pass any
// pointer; misuse is a device fault with a report.

#include "quill_platform/stmatrix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quill_platform/device.h"
#include "test_support.h"

namespace {

constexpr int kWarps = 2;
constexpr int kSlots = 32;  // 16-byte row slots per warp, one per (matrix, row)
constexpr int kSlotHalves = 8;
constexpr std::size_t kSharedBytes = kWarps * kSlots * 16;

struct Form {
  const char* name;
  int matrices;
  bool transposed;
  friend void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }
};

// Register j of a lane: two distinct 16-bit codes naming warp, lane, register
// and half, so every stored element tells where it came from.
__host__ __device__ std::uint16_t code(int warp, int lane, int reg, int half) {
  return static_cast<std::uint16_t>(0x1000 | warp << 9 | lane << 3 | reg << 1 | half);
}

// Where row r of matrix j of a warp goes: scattered over the warp's slots.
__host__ __device__ int slot_of(int warp, int matrix, int row) {
  return warp * kSlots + ((8 * matrix + row) * 13 + 5) % kSlots;
}

// A 16-byte-aligned pointer outside shared memory, for lanes whose address
// the instruction does not read.
alignas(16) cute::uint128_t not_shared;

void execute(const Form& form, const std::uint32_t (&r)[4], cute::uint128_t& row) {
  using namespace quill_platform;
  switch (form.matrices * 2 + form.transposed) {
    case 2:
      return SM90_U32x1_STSM_N::copy(r[0], row);
    case 3:
      return SM90_U16x2_STSM_T::copy(r[0], row);
    case 4:
      return SM90_U32x2_STSM_N::copy(r[0], r[1], row);
    case 5:
      return SM90_U16x4_STSM_T::copy(r[0], r[1], row);
    case 8:
      return SM90_U32x4_STSM_N::copy(r[0], r[1], r[2], r[3], row);
    case 9:
      return SM90_U16x8_STSM_T::copy(r[0], r[1], r[2], r[3], row);
  }
}

__global__ void store_kernel(Form form, std::uint16_t* shared_out) {
  auto* slots = quill_platform::dynamic_shared_memory<cute::uint128_t>();
  const int lane = threadIdx.x % 32;
  const int warp = threadIdx.x / 32;
  std::uint32_t registers[4];
  for (int j = 0; j < 4; ++j) {
    registers[j] = code(warp, lane, j, 0) | std::uint32_t{code(warp, lane, j, 1)} << 16;
  }
  const bool supplies_address = lane < 8 * form.matrices;
  cute::uint128_t& row = supplies_address ? slots[slot_of(warp, lane / 8, lane % 8)] : not_shared;
  execute(form, registers, row);
  __syncthreads();
  if (threadIdx.x == 0) std::memcpy(shared_out, slots, kSharedBytes);
}

class StmatrixForm : public testing::TestWithParam<Form> {};

TEST_P(StmatrixForm, StoresEachMatrixWhereThePtxIsaPutsIt) {
  const Form& form = GetParam();
  std::vector<std::uint16_t> shared(kSharedBytes / 2);
  {
    const Declared_buffers declared(shared);
    quill_platform::launch_kernel(store_kernel, dim3(1), dim3(kWarps * 32), kSharedBytes, nullptr,
                                  form, shared.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);

  // The ISA's fragment: element (r, c) of matrix j is half c % 2 of register
  // j of lane 4r + c / 2. Plain, stored row r holds row r; transposed, it
  // holds column r.
  std::vector<std::uint16_t> expected(kSharedBytes / 2, 0x7FA5);  // unwritten: poison
  for (int w = 0; w < kWarps; ++w) {
    for (int j = 0; j < form.matrices; ++j) {
      for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
          const int stored_row = form.transposed ? c : r;
          const int position = form.transposed ? r : c;
          expected[slot_of(w, j, stored_row) * kSlotHalves + position] =
              code(w, 4 * r + c / 2, j, c % 2);
        }
      }
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(shared[i], expected[i]) << "slot " << i / kSlotHalves << " half " << i % kSlotHalves;
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, StmatrixForm,
                         testing::Values(Form{"X1", 1, false}, Form{"X2", 2, false},
                                         Form{"X4", 4, false}, Form{"X1Trans", 1, true},
                                         Form{"X2Trans", 2, true}, Form{"X4Trans", 4, true}),
                         Case_name{});

// ---------------------------------------------------------------------------
// Misuse.

enum class Misuse {
  misaligned_row,       // lane 5 of warp 1 points 8 bytes into its slot
  row_outside_shared,   // lane 3 of warp 0 points at global memory
  register_lane_exits,  // x1: lane 12 (registers only, no address) has returned
  address_lane_exits,   // x2: lane 9 has returned
  mixed_forms,          // x4 in the lower half-warp, x2 in the upper one
  partial_warp,         // x1 in a block of 48 threads: warp 1 has 16 lanes
};

__global__ void misuse_kernel(Misuse misuse) {
  auto* slots = quill_platform::dynamic_shared_memory<cute::uint128_t>();
  const int lane = threadIdx.x % 32;
  const int warp = threadIdx.x / 32;
  const std::uint32_t registers[4] = {1, 2, 3, 4};
  cute::uint128_t* row = &slots[warp * kSlots + lane];
  Form form{"", 4, false};
  switch (misuse) {
    case Misuse::misaligned_row:
      if (warp == 1 && lane == 5) {
        row = reinterpret_cast<cute::uint128_t*>(reinterpret_cast<char*>(row) + 8);
      }
      break;
    case Misuse::row_outside_shared:
      if (warp == 0 && lane == 3) row = &not_shared;
      break;
    case Misuse::register_lane_exits:
      if (lane == 12) return;
      form.matrices = 1;
      break;
    case Misuse::address_lane_exits:
      if (lane == 9) return;
      form.matrices = 2;
      break;
    case Misuse::mixed_forms:
      if (lane >= 16) form.matrices = 2;
      break;
    case Misuse::partial_warp:
      form.matrices = 1;
      break;
  }
  execute(form, registers, *row);
}

struct Misuse_case {
  const char* name;
  Misuse misuse;
  int threads;
  cudaError_t error;
  std::string report;  // a regular expression found in the report
  friend void PrintTo(const Misuse_case& c, std::ostream* os) { *os << c.name; }
};

class StmatrixFault : public testing::TestWithParam<Misuse_case> {};

TEST_P(StmatrixFault, FailsTheLaunchWithAReport) {
  const Misuse_case& c = GetParam();
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(misuse_kernel, dim3(1), dim3(c.threads), kSharedBytes, nullptr,
                                  c.misuse);
  });
  EXPECT_EQ(fault.error, c.error);
  EXPECT_THAT(fault.report, testing::ContainsRegex(c.report));
}

INSTANTIATE_TEST_SUITE_P(
    Misuses, StmatrixFault,
    testing::Values(
        Misuse_case{"MisalignedRow", Misuse::misaligned_row, 64, cudaErrorMisalignedAddress,
                    "block \\(0, 0, 0\\) thread 37: stmatrix.x4: row address 0x[0-9a-f]+ of lane 5 "
                    "\\(row 5 of matrix 0\\) is not 16-byte aligned"},
        Misuse_case{"RowOutsideShared", Misuse::row_outside_shared, 64, cudaErrorIllegalAddress,
                    "block \\(0, 0, 0\\) thread 3: stmatrix.x4: row address 0x[0-9a-f]+ of lane 3 "
                    "\\(row 3 of matrix 0\\) is not in the block's shared memory"},
        Misuse_case{"RegisterLaneExits", Misuse::register_lane_exits, 64, cudaErrorLaunchFailure,
                    "block \\(0, 0, 0\\) warp [01]: stmatrix.x1: lane 12 does not take part \\(it "
                    "has exited or is not in the block\\); all 32 lanes must execute it"},
        Misuse_case{"AddressLaneExits", Misuse::address_lane_exits, 64, cudaErrorLaunchFailure,
                    "warp [01]: stmatrix.x2: lane 9 does not take part"},
        Misuse_case{"MixedForms", Misuse::mixed_forms, 64, cudaErrorLaunchFailure,
                    "warp [01]: stmatrix.x[24]: lane [0-9]+ executes another warp collective or a "
                    "different stmatrix"},
        Misuse_case{"PartialWarp", Misuse::partial_warp, 48, cudaErrorLaunchFailure,
                    "warp 1: stmatrix.x1: lane 16 does not take part \\(it has exited or is not in "
                    "the block\\)"}),
    Case_name{});

}  // namespace
