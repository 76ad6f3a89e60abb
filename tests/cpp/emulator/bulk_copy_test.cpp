// Bulk copies on the emulated device: the 1-D form lands whole at its
// barrier's wait; the tensor form moves boxes of 1 to 5 dimensions with
// out-of-bounds fill and element strides, and places a swizzled tile where
// CuTe's swizzled layouts (the hardware's pattern) say; bad copies fault and
// name the copy; bad tensor maps are refused on the host, naming the field.

#include "quill_platform/bulk_copy.h"

#include <cutlass/numeric_types.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cute/tensor.hpp>
#include <functional>
#include <string>
#include <vector>

#include "quill_platform/device.h"
#include "quill_platform/tensor_map.h"
#include "quill_platform/transaction_barrier.h"
#include "test_support.h"

namespace {

using quill_emu::kPoisonWord;
using quill_platform::Tensor_map;
using quill_platform::Tensor_map_description;
using quill_platform::Tensor_map_swizzle;
using quill_platform::Tensor_map_type;
using quill_platform::Transaction_barrier;
using testing::HasSubstr;

// Kernels here keep the destination at the start of dynamic shared memory and the barrier at byte
// 16384. Launches ask for kBarrierOffset + 64 bytes, so the barrier has the last 64 bytes to
// itself. The largest good copy, the 128-byte swizzled tile, fills 64 * 64 * 2 = 8192 bytes. A
// bigger destination must still end below the offset, or the copy would overwrite the barrier it
// completes.
constexpr std::size_t kBarrierOffset = 16 * 1024;  // past every destination below

// This is a plain cast with no construction, so the kernel must call mbarrier_init on the result
// before it uses it. The launch must have asked for more than kBarrierOffset bytes of shared
// memory.
Transaction_barrier* barrier_of(std::uint8_t* shared) {
  return reinterpret_cast<Transaction_barrier*>(shared + kBarrierOffset);
}

// ---------------------------------------------------------------------------
// 1-D: a snapshot of the destination before the wait holds what was there,
// the one after it the source.

__global__ void linear_kernel(const std::uint32_t* source, std::uint32_t bytes,
                              std::uint32_t* before, std::uint32_t* after) {
  // One thread plays both producer and consumer. It sets the barrier up for one arrival, announces
  // the bytes, starts the copy, then waits for phase 0, the first phase of a fresh barrier.
  auto* shared = quill_platform::dynamic_shared_memory<std::uint8_t>();
  Transaction_barrier* barrier = barrier_of(shared);
  quill_platform::mbarrier_init(barrier, 1);
  quill_platform::mbarrier_init_fence();
  // This makes the barrier's single arrival and adds the expected bytes in one step. Arriving
  // before the copy is issued does not end the phase, because the phase also needs the announced
  // bytes to land. The count must equal what the copy transfers.
  quill_platform::mbarrier_arrive_expect_tx(barrier, bytes);
  quill_platform::bulk_copy_to_shared(shared, source, bytes, barrier);
  const auto* words = reinterpret_cast<const std::uint32_t*>(shared);
  // Read between issue and wait, these words must still be what shared memory held before the
  // copy. The loop assumes that bytes is a multiple of 4 and that both output buffers hold bytes /
  // 4 words.
  for (std::uint32_t i = 0; i < bytes / 4; ++i) before[i] = words[i];
  quill_platform::mbarrier_wait(barrier, 0);
  for (std::uint32_t i = 0; i < bytes / 4; ++i) after[i] = words[i];
}

// The copy counts as whole if no word has changed before the wait and no word is missing after it.
// Checking only the second snapshot would also pass for a copy that landed as soon as it was
// issued.
TEST(BulkCopyLinear, LandsWholeAtTheWaitOnItsBarrier) {
  constexpr std::uint32_t kBytes = 1152;  // one bf16 key row
  std::vector<std::uint32_t> row(kBytes / 4);
  // The 288 words run from 0x10000 to 0x1011F, distinct and nonzero, so a word that is shifted,
  // repeated or left unwritten shows up in the comparison.
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = 0x10000u + static_cast<std::uint32_t>(i);
  const Device_buffer<std::uint32_t> source(row);
  Device_buffer<std::uint32_t> before(row.size());
  Device_buffer<std::uint32_t> after(row.size());
  // The snapshot before the wait reads bytes in flight on purpose.
  const Race_checks_off racy_on_purpose;
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(linear_kernel, dim3(1), dim3(1), kBarrierOffset + 64, nullptr,
                                  source.data, kBytes, before.data, after.data);
  });
  ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
  // The kernel writes nothing to the destination itself, so the first snapshot is the poison that
  // shared memory starts with. A single landed word would fail this.
  EXPECT_THAT(before.to_host(), testing::Each(kPoisonWord));
  EXPECT_EQ(after.to_host(), row);
}

// ---------------------------------------------------------------------------
// Tensor boxes against a reference written from the definition: the box's
// elements packed innermost first, element j of dimension d at coordinate
// c_d + j * element_stride_d, zero (or NaN) outside the tensor.

struct Box_case {
  const char* name;
  // The vectors below hold rank entries each, innermost dimension first. Code that loops over them
  // stops at rank, so a shorter vector would be read past its end.
  int rank;
  std::vector<std::uint64_t> dims;
  // The extent is measured in tensor elements, including those that a stride skips. An extent of 6
  // with stride 2 yields 3 copied elements, and an extent of 2 with stride 3 yields 1.
  std::vector<std::uint32_t> box;
  // The box's first corner, in elements. It is signed because a box may start before the tensor,
  // as at (-3, -2).
  std::vector<std::int32_t> coordinates;
  std::vector<std::uint32_t> element_strides;
  bool nan_fill;
  friend void PrintTo(const Box_case& c, std::ostream* os) { *os << c.name; }
};

// A float32 tensor whose element at (x0, x1, ...) is 1 + its linear index,
// with rows padded to 16 bytes past the tensor's width.
struct Host_tensor {
  std::vector<float> values;
  // The distance between neighbours along each dimension. Entry 0 is 1, and entries from rank
  // upwards stay 0.
  std::vector<std::uint64_t> pitch;  // in elements, per dimension
};

// Builds the tensor with gaps at the row ends, so a copy that assumed tightly packed rows would
// pick up wrong values. Each dimension needs at least one element, since the walk below writes an
// element before it tests any bound.
Host_tensor make_tensor_values(const Box_case& c) {
  Host_tensor t;
  t.pitch.assign(5, 0);
  std::uint64_t pitch = 1;
  for (int d = 0; d < c.rank; ++d) {
    t.pitch[d] = pitch;
    // Rounds the width up to a multiple of 4 floats and adds 4 more, which keeps the row stride a
    // multiple of 16 bytes, as the encoder demands. A width of 20 gives 24 elements, or 96 bytes,
    // and a width of 100 gives 104. Outer dimensions get no padding.
    pitch *= d == 0 ? (c.dims[0] + 3) / 4 * 4 + 4 : c.dims[d];
  }
  // After the loop, pitch is the size of the whole allocation. The -1 stays in the padding, where
  // it matches neither a tensor value, which is at least 1, nor a zero fill.
  t.values.assign(pitch, -1.0f);
  std::vector<std::uint64_t> x(5, 0);
  std::uint64_t n = 0;
  // Counts through the coordinates like an odometer: dimension 0 advances, and a dimension that
  // reaches its end returns to 0 and carries into the next. A carry out of the last dimension
  // leaves d equal to rank and ends the walk. For dims {20, 7}, element (0, 1) gets value 21 at
  // index 24.
  for (;;) {
    std::uint64_t at = 0;
    for (int d = 0; d < c.rank; ++d) at += x[d] * t.pitch[d];
    t.values[at] = static_cast<float>(++n);
    int d = 0;
    for (; d < c.rank; ++d) {
      if (++x[d] < c.dims[d]) break;
      x[d] = 0;
    }
    if (d == c.rank) break;
  }
  return t;
}

// Computes the expected box on the host without using the map or the copy under test. For the 8 x
// 4 box at (-3, -2), two rows of 8 zeros come first, then three zeros, so the tensor's first
// element, 1, is at index 2 * 8 + 3 = 19.
std::vector<float> reference_box(const Box_case& c, const Host_tensor& t) {
  // Dimensions beyond the rank count 1, so the five fixed loops run once for them and serve each
  // rank.
  std::vector<std::uint32_t> count(5, 1);
  for (int d = 0; d < c.rank; ++d) {
    // Rounds up, because the element at the box's start is taken even when the stride is longer
    // than the box. The rank 4 case gives counts 8, 3, 2 and 1, so 48 floats.
    count[d] = (c.box[d] + c.element_strides[d] - 1) / c.element_strides[d];
  }
  std::vector<float> out;
  for (std::uint32_t i4 = 0; i4 < count[4]; ++i4)
    for (std::uint32_t i3 = 0; i3 < count[3]; ++i3)
      for (std::uint32_t i2 = 0; i2 < count[2]; ++i2)
        for (std::uint32_t i1 = 0; i1 < count[1]; ++i1)
          for (std::uint32_t i0 = 0; i0 < count[0]; ++i0) {
            const std::uint32_t j[5] = {i0, i1, i2, i3, i4};
            bool inside = true;
            std::uint64_t at = 0;
            for (int d = 0; d < c.rank; ++d) {
              // The sum is done in signed 64 bits. In unsigned arithmetic a start of -3 would wrap
              // to a huge coordinate instead of comparing below 0.
              const std::int64_t x = c.coordinates[d] + std::int64_t{j[d]} * c.element_strides[d];
              inside = inside && x >= 0 && x < static_cast<std::int64_t>(c.dims[d]);
              // Once one dimension is outside, nothing more is added, so a negative x is not
              // turned into an index. The partial sum left in at is then ignored, because values
              // is read only when inside still holds.
              at += inside ? static_cast<std::uint64_t>(x) * t.pitch[d] : 0;
            }
            out.push_back(inside ? t.values[at] : c.nan_fill ? NAN : 0.0f);
          }
  return out;
}

// Rank selects the tensor_copy_to_shared call with that many coordinates. The kernel takes five
// coordinates whatever the rank, which gives the instantiations one signature and lets the test
// keep them in a table.
template <int Rank>
__global__ void box_kernel(const __grid_constant__ Tensor_map map, Tensor_map_description shape,
                           std::int32_t c0, std::int32_t c1, std::int32_t c2, std::int32_t c3,
                           std::int32_t c4, float* out) {
  auto* shared = quill_platform::dynamic_shared_memory<std::uint8_t>();
  Transaction_barrier* barrier = barrier_of(shared);
  // This size serves as the barrier's expected bytes and as the length of the copy out. It has to
  // count the elements left after striding, 192 bytes in the rank 4 case, because out is sized
  // from the reference box and a larger figure would write past it.
  const std::uint32_t bytes = quill_platform::tensor_map_box_bytes(shape);
  quill_platform::mbarrier_init(barrier, 1);
  quill_platform::mbarrier_init_fence();
  quill_platform::mbarrier_arrive_expect_tx(barrier, bytes);
  if constexpr (Rank == 1) quill_platform::tensor_copy_to_shared(shared, map, barrier, c0);
  if constexpr (Rank == 2) quill_platform::tensor_copy_to_shared(shared, map, barrier, c0, c1);
  if constexpr (Rank == 3) {
    quill_platform::tensor_copy_to_shared(shared, map, barrier, c0, c1, c2);
  }
  if constexpr (Rank == 4) {
    quill_platform::tensor_copy_to_shared(shared, map, barrier, c0, c1, c2, c3);
  }
  if constexpr (Rank == 5) {
    quill_platform::tensor_copy_to_shared(shared, map, barrier, c0, c1, c2, c3, c4);
  }
  quill_platform::mbarrier_wait(barrier, 0);
  const auto* values = reinterpret_cast<const float*>(shared);
  for (std::uint32_t i = 0; i < bytes / 4; ++i) out[i] = values[i];
}

// Turns a case into the description that the encoder takes. It stores the device address and not
// the data, so the device buffer must live until the launch is over.
Tensor_map_description describe(const Box_case& c, const Host_tensor& t, const float* device) {
  Tensor_map_description m;
  m.type = Tensor_map_type::float32;
  m.rank = c.rank;
  m.address = device;
  for (int d = 0; d < c.rank; ++d) {
    m.dims[d] = c.dims[d];
    m.box[d] = c.box[d];
    m.element_strides[d] = c.element_strides[d];
    // The innermost dimension has no stride entry, so dimension d uses slot d - 1. Strides are in
    // bytes while pitch is in elements: a pitch of 24 floats becomes 96.
    if (d > 0) m.strides[d - 1] = t.pitch[d] * sizeof(float);
  }
  m.oob_fill = c.nan_fill ? quill_platform::Tensor_map_oob_fill::nan
                          : quill_platform::Tensor_map_oob_fill::zeros;
  return m;
}

class TensorCopyBoxes : public testing::TestWithParam<Box_case> {};

TEST_P(TensorCopyBoxes, MatchTheDefinition) {
  const Box_case& c = GetParam();
  const Host_tensor t = make_tensor_values(c);
  const Device_buffer<float> tensor(t.values);
  const std::vector<float> expected = reference_box(c, t);
  Device_buffer<float> out(expected.size());
  const Tensor_map_description description = describe(c, t, tensor.data);
  Tensor_map map;
  // The encoder reports through its returned string, and an empty one means the map was written.
  ASSERT_EQ(quill_platform::encode_tensor_map(description, &map), "");
  // Coordinates beyond the rank stay 0. The kernel for that rank receives them and leaves them
  // unused.
  std::int32_t x[5] = {};
  for (int d = 0; d < c.rank; ++d) x[d] = c.coordinates[d];
  // Entry rank - 1 is the kernel for that rank. The kernels declare the map parameter const, but a
  // top-level const is not part of a function's type, so they fit these pointers.
  void (*kernels[])(Tensor_map, Tensor_map_description, std::int32_t, std::int32_t, std::int32_t,
                    std::int32_t, std::int32_t, float*) = {
      box_kernel<1>, box_kernel<2>, box_kernel<3>, box_kernel<4>, box_kernel<5>};
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(kernels[c.rank - 1], dim3(1), dim3(1), kBarrierOffset + 64,
                                  nullptr, map, description, x[0], x[1], x[2], x[3], x[4],
                                  out.data);
  });
  ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
  const std::vector<float> got = out.to_host();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // NaN compares unequal to itself, so the filled elements need their own check; EXPECT_EQ would
    // fail even on a correct fill.
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], expected[i]) << i;
    }
  }
}

// The boxes that cross an edge mix real and filled elements. Rank2PastTheEnd has columns 16 to 19
// and rows 5 and 6 inside, 8 of its 32 elements. Rank3NanFill has 4 of 24 inside, and Rank5 has 4
// of 32. Rank1Inside and Rank4ElementStrides stay within the tensor.
INSTANTIATE_TEST_SUITE_P(
    Boxes, TensorCopyBoxes,
    testing::Values(
        Box_case{"Rank1Inside", 1, {100}, {32}, {20}, {1}, false},
        Box_case{"Rank2PastTheEnd", 2, {20, 7}, {8, 4}, {16, 5}, {1, 1}, false},
        Box_case{"Rank2BeforeTheStart", 2, {20, 7}, {8, 4}, {-3, -2}, {1, 1}, false},
        Box_case{"Rank3NanFill", 3, {12, 3, 5}, {4, 2, 3}, {10, 2, 3}, {1, 1, 1}, true},
        Box_case{"Rank4ElementStrides",
                 4,
                 {16, 9, 4, 3},
                 {8, 6, 2, 2},
                 {0, 1, 1, 1},
                 {1, 2, 1, 3},
                 false},
        Box_case{
            "Rank5", 5, {8, 3, 2, 2, 3}, {4, 2, 2, 1, 2}, {4, 2, 1, 1, 2}, {1, 1, 1, 1, 1}, false}),
    Case_name{});

// ---------------------------------------------------------------------------
// Swizzle: a 64-row bf16 tile whose rows span the swizzle's width, copied
// with the map's swizzle into a 1024-byte aligned destination, reads back
// through CuTe's swizzled K-major atom of the same width (the layout wgmma
// descriptors describe): every element where the tile has it.

template <int Bits, int Columns>
__global__ void swizzle_kernel(const __grid_constant__ Tensor_map map, std::uint16_t* out) {
  using namespace cute;
  auto* shared = quill_platform::dynamic_shared_memory<std::uint8_t>();
  Transaction_barrier* barrier = barrier_of(shared);
  quill_platform::mbarrier_init(barrier, 1);
  quill_platform::mbarrier_init_fence();
  // 64 rows of Columns two-byte elements: 8192, 4096 or 2048 bytes for the three widths. It must
  // match the box that the test encodes, or the wait below would not pair with the copy.
  quill_platform::mbarrier_arrive_expect_tx(barrier, 64 * Columns * 2);
  quill_platform::tensor_copy_to_shared(shared, map, barrier, 0, 0);
  quill_platform::mbarrier_wait(barrier, 0);
  // 8 rows of Columns 16-bit elements, chunks of 8 swizzled, repeated.
  const auto atom = composition(Swizzle<Bits, 3, 3>{},
                                Layout<Shape<_8, Int<Columns>>, Stride<Int<Columns>, _1>>{});
  // Repeats the 8-row atom eight times down the tile. In an atom the swizzle XORs the 16-byte
  // chunk index with Bits bits of the element offset starting at bit 6: the row for 64 columns,
  // row / 2 for 32, row / 4 for 16. With 64 columns, element (3, 8) has plain offset 200, chunk 1;
  // 1 XOR 3 = 2 moves it to offset 208.
  const auto layout = tile_to_shape(atom, Shape<_64, Int<Columns>>{});
  Tensor tile = make_tensor(make_smem_ptr(reinterpret_cast<std::uint16_t*>(shared)), layout);
  // Indexing by (r, k) goes through the swizzled layout, so out comes back in plain row order and
  // can be compared with the source tile directly.
  for (int r = 0; r < 64; ++r) {
    for (int k = 0; k < Columns; ++k) out[r * Columns + k] = tile(r, k);
  }
}

struct Swizzle_case {
  const char* name;
  Tensor_map_swizzle swizzle;
  // Must equal the Columns argument of the kernel in the same case. Times 2 bytes, it must also
  // equal the swizzle width: 64 columns for 128 bytes.
  int columns;
  void (*kernel)(Tensor_map, std::uint16_t*);
  friend void PrintTo(const Swizzle_case& c, std::ostream* os) { *os << c.name; }
};

class TensorCopySwizzle : public testing::TestWithParam<Swizzle_case> {};

TEST_P(TensorCopySwizzle, PlacesTheTileAsCuTesSwizzledAtomReadsIt) {
  const Swizzle_case& c = GetParam();
  constexpr int kRows = 64;
  std::vector<std::uint16_t> tile(kRows * c.columns);
  // The largest tile has 4096 elements, so values reach 12286 and fit in 16 bits without wrapping.
  // They are distinct, so two exchanged chunks cannot go unnoticed.
  for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint16_t>(i * 3 + 1);
  const Device_buffer<std::uint16_t> source(tile);
  Device_buffer<std::uint16_t> out(tile.size());
  Tensor_map_description m;
  m.type = Tensor_map_type::bfloat16;
  m.rank = 2;
  m.address = source.data;
  m.dims[0] = static_cast<std::uint64_t>(c.columns);
  m.dims[1] = kRows;
  // Rows are tightly packed in global memory; the swizzle applies to the shared-memory side alone.
  m.strides[0] = static_cast<std::uint64_t>(c.columns) * 2;
  m.box[0] = static_cast<std::uint32_t>(c.columns);
  m.box[1] = kRows;
  m.swizzle = c.swizzle;
  Tensor_map map;
  ASSERT_EQ(quill_platform::encode_tensor_map(m, &map), "");
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(c.kernel, dim3(1), dim3(1), kBarrierOffset + 64, nullptr, map,
                                  out.data);
  });
  ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
  EXPECT_EQ(out.to_host(), tile);
}

INSTANTIATE_TEST_SUITE_P(Swizzles, TensorCopySwizzle,
                         testing::Values(Swizzle_case{"Bytes128", Tensor_map_swizzle::bytes128, 64,
                                                      swizzle_kernel<3, 64>},
                                         Swizzle_case{"Bytes64", Tensor_map_swizzle::bytes64, 32,
                                                      swizzle_kernel<2, 32>},
                                         Swizzle_case{"Bytes32", Tensor_map_swizzle::bytes32, 16,
                                                      swizzle_kernel<1, 16>}),
                         Case_name{});

// ---------------------------------------------------------------------------
// Copies the device faults on; each report names the copy.

enum class Bad_copy {
  size_not_multiple_of_16,
  source_misaligned,
  destination_misaligned,
  destination_beyond_the_block,
  source_past_its_buffer,
  source_in_shared_memory,
  barrier_not_initialised,
  tensor_destination_misaligned,
  tensor_map_not_encoded,
  tensor_rank_mismatch,
  tensor_box_past_the_allocation,
};

// Issues one bad copy per launch. The cases keep the other operands legal, so that the fault can
// be traced to the rule named by the enumerator.
__global__ void bad_copy_kernel(Bad_copy bad, const std::uint8_t* global,
                                const __grid_constant__ Tensor_map map,
                                const __grid_constant__ Tensor_map oversized) {
  auto* shared = quill_platform::dynamic_shared_memory<std::uint8_t>();
  Transaction_barrier* barrier = barrier_of(shared);
  // The barrier_not_initialised case leaves this storage as the launch provided it, so the copy is
  // handed an address with no barrier behind it.
  if (bad != Bad_copy::barrier_not_initialised) {
    quill_platform::mbarrier_init(barrier, 1);
    quill_platform::mbarrier_init_fence();
    // This announces bytes but does not arrive, so phase 0 stays one arrival short. A bad copy
    // that was let through could not complete the wait at the end of the kernel and pass for a
    // good one.
    quill_platform::mbarrier_expect_tx(barrier, 4096);
  }
  switch (bad) {
    case Bad_copy::size_not_multiple_of_16:
      quill_platform::bulk_copy_to_shared(shared, global, 24, barrier);
      break;
    case Bad_copy::source_misaligned:
      // Bytes 8 to 39 lie within the 64-byte buffer, so alignment is the one thing wrong.
      quill_platform::bulk_copy_to_shared(shared, global + 8, 32, barrier);
      break;
    case Bad_copy::destination_misaligned:
      quill_platform::bulk_copy_to_shared(shared + 4, global, 32, barrier);
      break;
    case Bad_copy::destination_beyond_the_block:
      // The destination starts 32 bytes before the end of shared memory and needs 64, so its last
      // 32 bytes fall outside although its first byte is inside.
      quill_platform::bulk_copy_to_shared(shared + kBarrierOffset + 32, global, 64, barrier);
      break;
    case Bad_copy::source_past_its_buffer:
      // The source begins exactly at the end of the 64-byte buffer. Its offset is still a multiple
      // of 16, so the alignment check does not hide the range fault.
      quill_platform::bulk_copy_to_shared(shared, global + 64, 64, barrier);
      break;
    case Bad_copy::source_in_shared_memory:
      quill_platform::bulk_copy_to_shared(shared, shared + 1024, 64, barrier);
      break;
    case Bad_copy::barrier_not_initialised:
      quill_platform::bulk_copy_to_shared(shared, global, 64, barrier);
      break;
    case Bad_copy::tensor_destination_misaligned:
      // An offset of 64 would satisfy the 16-byte rule of the 1-D form, but the tensor form needs
      // 128.
      quill_platform::tensor_copy_to_shared(shared + 64, map, barrier, 0, 0);
      break;
    case Bad_copy::tensor_map_not_encoded: {
      // The map is built on the device and has not been through encode_tensor_map, unlike the two
      // passed as parameters.
      Tensor_map* blank = quill_platform::dynamic_shared_memory<Tensor_map>() + 8;
      *blank = Tensor_map{};
      quill_platform::tensor_copy_to_shared(shared, *blank, barrier, 0, 0);
      break;
    }
    case Bad_copy::tensor_rank_mismatch:
      quill_platform::tensor_copy_to_shared(shared, map, barrier, 0, 0, 0);
      break;
    case Bad_copy::tensor_box_past_the_allocation:
      // Row 2 begins at 2 * 32 = 64 bytes, just past the buffer. The map claims 8 rows, so the box
      // counts as inside the tensor and gets no out-of-bounds fill; the element read itself has to
      // fault.
      quill_platform::tensor_copy_to_shared(shared, oversized, barrier, 0, 2);
      break;
  }
  quill_platform::mbarrier_wait(barrier, 0);
}

struct Bad_copy_case {
  const char* name;
  Bad_copy bad;
  cudaError_t error;
  // Fragments that must each occur somewhere in the report. Splitting the text leaves out the
  // addresses, which can differ between runs.
  std::vector<const char*> report;
  friend void PrintTo(const Bad_copy_case& c, std::ostream* os) { *os << c.name; }
};

class BulkCopyFaults : public testing::TestWithParam<Bad_copy_case> {};

TEST_P(BulkCopyFaults, FaultAndNameTheCopy) {
  const Bad_copy_case& c = GetParam();
  const Device_buffer<std::uint8_t> global(64, 1);
  // A 4 x 16 bf16 tensor in the 64 bytes; the oversized map claims 8 rows.
  Tensor_map_description m;
  m.type = Tensor_map_type::bfloat16;
  m.rank = 2;
  m.address = global.data;
  // Two rows of 16 two-byte elements, 32 bytes apart, fill the 64-byte buffer exactly.
  m.dims[0] = 16;
  m.dims[1] = 2;
  m.strides[0] = 32;
  m.box[0] = 16;
  m.box[1] = 2;
  Tensor_map map;
  ASSERT_EQ(quill_platform::encode_tensor_map(m, &map), "");
  // Only the claimed height changes; the box stays two rows high. The encoder still accepts the
  // map, since a description carries an address but no allocation size, so the overrun can come to
  // light only when the copy runs.
  m.dims[1] = 8;
  Tensor_map oversized;
  ASSERT_EQ(quill_platform::encode_tensor_map(m, &oversized), "");
  const quill_emu::Device_error fault = device_fault_of([&] {
    quill_platform::launch_kernel(bad_copy_kernel, dim3(1), dim3(1), kBarrierOffset + 64, nullptr,
                                  c.bad, global.data, map, oversized);
  });
  EXPECT_EQ(fault.error, c.error) << fault.report;
  for (const char* words : c.report) EXPECT_THAT(fault.report, HasSubstr(words));
}

INSTANTIATE_TEST_SUITE_P(
    Copies, BulkCopyFaults,
    testing::Values(
        Bad_copy_case{"SizeNotMultipleOf16",
                      Bad_copy::size_not_multiple_of_16,
                      cudaErrorMisalignedAddress,
                      {"cp.async.bulk of 24 bytes: the size is not a multiple of 16"}},
        Bad_copy_case{"SourceMisaligned",
                      Bad_copy::source_misaligned,
                      cudaErrorMisalignedAddress,
                      {"cp.async.bulk of 32 bytes: global source", "not 16-byte aligned"}},
        Bad_copy_case{"DestinationMisaligned",
                      Bad_copy::destination_misaligned,
                      cudaErrorMisalignedAddress,
                      {"cp.async.bulk of 32 bytes: shared destination", "not 16-byte aligned"}},
        Bad_copy_case{"DestinationBeyondTheBlock",
                      Bad_copy::destination_beyond_the_block,
                      cudaErrorIllegalAddress,
                      {"cp.async.bulk of 64 bytes: shared destination", "outside the"}},
        Bad_copy_case{
            "SourcePastItsBuffer",
            Bad_copy::source_past_its_buffer,
            cudaErrorIllegalAddress,
            {"cp.async.bulk of 64 bytes: illegal 64-byte global read", "bytes past its end"}},
        Bad_copy_case{"SourceInSharedMemory",
                      Bad_copy::source_in_shared_memory,
                      cudaErrorIllegalAddress,
                      {"in shared memory, not global memory"}},
        Bad_copy_case{"BarrierNotInitialised",
                      Bad_copy::barrier_not_initialised,
                      cudaErrorLaunchFailure,
                      {"cp.async.bulk of 64 bytes", "holds no initialised transaction barrier"}},
        Bad_copy_case{"TensorDestinationMisaligned",
                      Bad_copy::tensor_destination_misaligned,
                      cudaErrorMisalignedAddress,
                      {"cp.async.bulk.tensor.2d: shared destination", "not 128-byte aligned"}},
        Bad_copy_case{"TensorMapNotEncoded",
                      Bad_copy::tensor_map_not_encoded,
                      cudaErrorIllegalInstruction,
                      {"cp.async.bulk.tensor.2d", "holds no encoded tensor map"}},
        Bad_copy_case{"TensorRankMismatch",
                      Bad_copy::tensor_rank_mismatch,
                      cudaErrorIllegalInstruction,
                      {"cp.async.bulk.tensor.3d: the tensor map has rank 2"}},
        Bad_copy_case{"TensorBoxPastTheAllocation",
                      Bad_copy::tensor_box_past_the_allocation,
                      cudaErrorIllegalAddress,
                      {"cp.async.bulk.tensor.2d: illegal 2-byte global read"}}),
    Case_name{});

// ---------------------------------------------------------------------------
// Tensor maps the hardware would refuse, refused on the host by the same
// function on both builds, naming the field.

struct Bad_map_case {
  const char* name;
  // Changes the valid description in place so that it breaks a rule. The test encodes the
  // description first, which ties a later refusal to this change.
  std::function<void(Tensor_map_description&)> spoil;
  // Compared in full, so a change to the encoder's wording, numbers or order of checks shows up
  // here.
  const char* message;
  friend void PrintTo(const Bad_map_case& c, std::ostream* os) { *os << c.name; }
};

class TensorMapRefusals : public testing::TestWithParam<Bad_map_case> {};

TEST_P(TensorMapRefusals, NameTheField) {
  // Encoding runs on the host and no kernel is launched, so ordinary host memory can stand in for
  // the tensor. It is aligned to 16 bytes to meet the address rule.
  alignas(16) static std::uint8_t storage[4096];
  Tensor_map_description m;
  m.type = Tensor_map_type::bfloat16;
  m.rank = 2;
  m.address = storage;
  m.dims[0] = 64;
  m.dims[1] = 16;
  m.strides[0] = 128;
  // 64 bf16 elements are 128 bytes, exactly the swizzle width and the row stride. That is why
  // switching to the 64-byte swizzle alone is enough to make the box too wide.
  m.box[0] = 64;
  m.box[1] = 16;
  m.swizzle = Tensor_map_swizzle::bytes128;
  Tensor_map map;
  ASSERT_EQ(quill_platform::encode_tensor_map(m, &map), "") << "the unspoilt map is valid";
  GetParam().spoil(m);
  EXPECT_EQ(quill_platform::encode_tensor_map(m, &map), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, TensorMapRefusals,
    testing::Values(
        Bad_map_case{"RankSix", [](auto& m) { m.rank = 6; }, "tensor map: rank 6 is outside 1-5"},
        Bad_map_case{"DimensionZero", [](auto& m) { m.dims[1] = 0; },
                     "tensor map: dimension 1 has 0 elements (1 to 2^32)"},
        Bad_map_case{"StrideNotMultipleOf16", [](auto& m) { m.strides[0] = 136 - 4; },
                     "tensor map: stride of dimension 1 is 132 bytes (a multiple of 16 below "
                     "2^40)"},
        Bad_map_case{"BoxTooLarge", [](auto& m) { m.box[1] = 257; },
                     "tensor map: box dimension 1 is 257 elements (1 to 256)"},
        Bad_map_case{"InnerBoxNotMultipleOf16Bytes",
                     [](auto& m) {
                       // 12 elements of 2 bytes are 24 bytes. The swizzle is turned off as well,
                       // so no swizzle width bears on the box and the multiple-of-16 rule is what
                       // refuses it.
                       m.box[0] = 12;
                       m.swizzle = Tensor_map_swizzle::none;
                     },
                     "tensor map: box dimension 0 spans 24 bytes, not a multiple of 16"},
        Bad_map_case{"InnerBoxWiderThanTheSwizzle",
                     [](auto& m) { m.swizzle = Tensor_map_swizzle::bytes64; },
                     "tensor map: swizzle 64 B takes an inner box of at most 64 bytes, not 128"},
        Bad_map_case{"IllegalSwizzle",
                     [](auto& m) { m.swizzle = static_cast<Tensor_map_swizzle>(9); },
                     "tensor map: swizzle 9 is not a swizzle mode"},
        Bad_map_case{"ElementStrideNine", [](auto& m) { m.element_strides[0] = 9; },
                     "tensor map: element stride of dimension 0 is 9 (1 to 8)"},
        Bad_map_case{"NanFillOfIntegers",
                     [](auto& m) {
                       // uint16 is as wide as bf16, so the strides and box stay legal and the
                       // conflict is between the NaN fill and an integer type.
                       m.type = Tensor_map_type::uint16;
                       m.oob_fill = quill_platform::Tensor_map_oob_fill::nan;
                     },
                     "tensor map: out-of-bounds fill with NaN needs a floating-point type, not 1"}),
    Case_name{});

// The message of the misaligned address carries the pointer: checked apart.
TEST(TensorMapRefusals, MisalignedAddressNamesTheAddress) {
  alignas(16) static std::uint8_t storage[64];
  Tensor_map_description m;
  m.type = Tensor_map_type::uint8;
  m.rank = 1;
  // The array is 16-byte aligned, so adding 8 guarantees a misaligned address wherever it is
  // placed. The 32 elements end at byte 40 of 64, and the 16-byte box is legal.
  m.address = storage + 8;
  m.dims[0] = 32;
  m.box[0] = 16;
  Tensor_map map;
  EXPECT_THAT(
      quill_platform::encode_tensor_map(m, &map),
      testing::AllOf(HasSubstr("tensor map: global address"), HasSubstr("is not 16-byte aligned")));
}

}  // namespace
