// The combine kernel driven directly on the emulated device: merged rows
// against a float64 reference, rows it must leave alone, the degenerate lse
// cases and its invariant check. The kernel finds the split sequences from
// the schedule: each fixture's schedule has a row for every piece of every
// sequence (only a sequence's last piece combines it) and an empty row.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "attention/combine.h"
#include "common/params.h"
#include "quill_emu/global_memory.h"
#include "test_support.h"

namespace {

constexpr int kDv = 512;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kUntouchedLse = 12345.0f;

// A batch's work buffers and outputs, with the sequences' split counts.
template <class T>
struct Combine_fixture {
  int num_heads;
  int seqlen_q;
  std::vector<int> num_splits{0};
  std::vector<float> lse_accum;
  std::vector<float> o_accum;
  std::vector<float> lse;
  std::vector<T> out;
  std::vector<int> schedule;
  float softmax_scale = 0.0f;  // up to 1: natural log units
  int64_t o_row_stride;

  Combine_fixture(const std::vector<int>& splits_per_sequence, int heads, int rows,
                  int row_padding = 0)
      : num_heads(heads), seqlen_q(rows), o_row_stride(heads * (kDv + row_padding)) {
    for (int s : splits_per_sequence) num_splits.push_back(num_splits.back() + s);
    const int batch = static_cast<int>(splits_per_sequence.size());
    const int slots = num_splits.back() + 1;
    lse_accum.assign(static_cast<size_t>(slots) * rows_per_batch(), 0.0f);
    o_accum.assign(lse_accum.size() * kDv, 0.0f);
    lse.assign(static_cast<size_t>(batch) * rows_per_batch(), kUntouchedLse);
    out.assign(static_cast<size_t>(batch) * seqlen_q * o_row_stride, T(-7.0f));
    // Pieces in schedule order, each in a row of its own, then a partition
    // that got nothing.
    for (int b = 0; b < batch; ++b) {
      for (int split = 0; split < splits_per_sequence[b]; ++split) {
        const bool last = split + 1 == splits_per_sequence[b];
        add_row(b, b, split, last ? b + 1 : b, last ? 0 : split + 1);
      }
    }
    add_row(batch, batch - 1, 0, batch, 0);
  }

  // A row and its record of where the next row starts (sequence, token 0,
  // split): the empty last row passes on the end of the batch.
  void add_row(int first_idx, int last_idx, int first_split_idx, int next_idx, int next_split) {
    const int row[TileSchedulerMetaDataSize] = {first_idx,       0,        last_idx, 0,
                                                first_split_idx, next_idx, 0,        next_split};
    schedule.insert(schedule.end(), row, row + TileSchedulerMetaDataSize);
  }
  int num_parts() const { return static_cast<int>(schedule.size()) / TileSchedulerMetaDataSize; }

  int rows_per_batch() const { return num_heads * seqlen_q; }
  int batch_size() const { return static_cast<int>(num_splits.size()) - 1; }
  float& lse_of(int slot, int row) { return lse_accum[slot * rows_per_batch() + row]; }
  float& o_of(int slot, int row, int c) {
    return o_accum[(static_cast<size_t>(slot) * rows_per_batch() + row) * kDv + c];
  }
  // Output element of folded row `row` (= head * seqlen_q + r) of sequence b.
  float out_of(int b, int row, int c) const {
    const int head = row / seqlen_q;
    const int r = row % seqlen_q;
    return float(out[b * seqlen_q * o_row_stride + r * o_row_stride +
                     head * (o_row_stride / num_heads) + c]);
  }

  void fill_random(std::mt19937& rng) {
    std::uniform_real_distribution<float> lse_dist(-4.0f, 8.0f);
    std::uniform_real_distribution<float> o_dist(-2.0f, 2.0f);
    for (float& v : lse_accum) v = lse_dist(rng);
    for (float& v : o_accum) v = o_dist(rng);
  }

  template <int kMaxSplits>
  void run() {
    Quill_fwd_mla_params params{};
    params.batch_size = batch_size();
    params.num_heads = num_heads;
    params.seqlen_q = seqlen_q;
    params.num_splits_ptr = num_splits.data();
    params.num_split_slots = num_splits.back() + 1;
    params.softmax_lse_accum_ptr = lse_accum.data();
    params.o_accum_ptr = o_accum.data();
    params.softmax_lse_ptr = lse.data();
    params.o_ptr = out.data();
    params.o_batch_stride = seqlen_q * o_row_stride;
    params.o_row_stride = o_row_stride;
    params.o_head_stride = o_row_stride / num_heads;
    params.tile_scheduler_metadata_ptr = schedule.data();
    params.num_sm_parts = num_parts();
    params.softmax_scale = softmax_scale;
    const Declared_buffers declared(num_splits, lse_accum, o_accum, lse, out, schedule);
    const dim3 grid(static_cast<unsigned>(quill::combine_row_groups(num_heads, seqlen_q)),
                    num_parts());
    quill_platform::launch_kernel(
        quill::quill_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kDv, kMaxSplits>, grid,
        dim3(quill::kCombineThreads), 0, nullptr, params);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  }
};

// The merge in float64: lse = log sum exp(lse_s), out = sum exp(lse_s - lse) o_s.
struct Merged {
  double lse;
  std::vector<double> out;
};

template <class T>
Merged reference(Combine_fixture<T>& f, int b, int row) {
  const int first = f.num_splits[b];
  const int count = f.num_splits[b + 1] - first;
  double max_lse = -INFINITY;
  for (int s = 0; s < count; ++s) max_lse = std::max<double>(max_lse, f.lse_of(first + s, row));
  if (max_lse == -INFINITY) max_lse = 0.0;
  double sum = 0.0;
  for (int s = 0; s < count; ++s) sum += std::exp(f.lse_of(first + s, row) - max_lse);
  Merged m{sum == 0.0 ? INFINITY : std::log(sum) + max_lse, std::vector<double>(kDv, 0.0)};
  for (int s = 0; s < count; ++s) {
    const double w = std::exp(f.lse_of(first + s, row) - m.lse);
    for (int c = 0; c < kDv; ++c) m.out[c] += w * f.o_of(first + s, row, c);
  }
  return m;
}

// One rounding to T (relative 2^-8 for bf16, 2^-11 for fp16) dominates: the
// float32 weights and sums add a few 2^-24 per split.
template <class T>
double output_tolerance(double magnitude) {
  const double unit = std::is_same_v<T, cutlass::bfloat16_t> ? 1.0 / 256 : 1.0 / 2048;
  return unit * magnitude + 1e-5;
}

template <class T>
void expect_merged(Combine_fixture<T>& f) {
  for (int b = 0; b < f.batch_size(); ++b) {
    const bool split = f.num_splits[b + 1] - f.num_splits[b] != 1;
    for (int row = 0; row < f.rows_per_batch(); ++row) {
      const float lse = f.lse[b * f.rows_per_batch() + row];
      if (!split) {
        ASSERT_EQ(lse, kUntouchedLse) << "sequence " << b << " has one split: leave it";
        ASSERT_EQ(f.out_of(b, row, 0), -7.0f);
        continue;
      }
      const Merged m = reference(f, b, row);
      ASSERT_NEAR(lse, m.lse, 4e-6 * std::max(1.0, std::abs(m.lse))) << "b " << b << " row " << row;
      for (int c = 0; c < kDv; ++c) {
        ASSERT_NEAR(f.out_of(b, row, c), m.out[c], output_tolerance<T>(std::abs(m.out[c])))
            << "b " << b << " row " << row << " column " << c;
      }
    }
  }
}

template <class T>
class CombineKernel : public Emulated_device_test {};
using Element_types = testing::Types<cutlass::bfloat16_t, cutlass::half_t>;
TYPED_TEST_SUITE(CombineKernel, Element_types);

TYPED_TEST(CombineKernel, MergesSplitRowsAndLeavesWholeOnesAlone) {
  std::mt19937 rng(7);
  // Sequences with 1, 3, 2, 1 and 32 splits; 2 heads of 3 folded rows; a
  // padded output row stride.
  Combine_fixture<TypeParam> f({1, 3, 2, 1, 32}, 2, 3, 64);
  f.fill_random(rng);
  f.template run<32>();
  expect_merged(f);
}

TYPED_TEST(CombineKernel, OneHeadOf128RowsUsesTheRowStride) {
  std::mt19937 rng(11);
  Combine_fixture<TypeParam> f({2, 5}, 1, 128);
  f.fill_random(rng);
  f.template run<64>();
  expect_merged(f);
}

TYPED_TEST(CombineKernel, EveryCapacityMergesItsLargestSplitCount) {
  std::mt19937 rng(13);
  for (int splits : {64, 96, 128, 160}) {
    Combine_fixture<TypeParam> f({splits, 2}, 1, 1);
    f.fill_random(rng);
    testing::internal::CaptureStdout();
    switch (splits) {
      case 64:
        f.template run<64>();
        break;
      case 96:
        f.template run<96>();
        break;
      case 128:
        f.template run<128>();
        break;
      default:
        f.template run<160>();
        break;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expect_merged(f);
  }
}

TYPED_TEST(CombineKernel, EqualLsesGiveTheMeanAndLsePlusLn2) {
  Combine_fixture<TypeParam> f({2}, 1, 1);
  f.lse_of(0, 0) = 1.5f;
  f.lse_of(1, 0) = 1.5f;
  for (int c = 0; c < kDv; ++c) {
    f.o_of(0, 0, c) = 1.0f;
    f.o_of(1, 0, c) = static_cast<float>(c % 8) - 2.0f;
  }
  f.template run<32>();
  EXPECT_FLOAT_EQ(f.lse[0], 1.5f + std::log(2.0f));
  for (int c = 0; c < kDv; ++c) {
    EXPECT_EQ(f.out_of(0, 0, c), 0.5f * (1.0f + static_cast<float>(c % 8) - 2.0f));
  }
}

// Above a scale of 1 the partial values count in units of the scale: the
// combined log-sum-exp is scale * lse + ln(sum of the weights), and outside
// the float32 range it is the infinity of its sign.
TYPED_TEST(CombineKernel, ScalesAbove1CountThePartialLseInUnitsOfTheScale) {
  Combine_fixture<TypeParam> f({2, 2, 2}, 1, 1);
  const float lses[6] = {4.0f, 4.0f, 4.0f, 3.75f, -4.0f, -4.0f};
  for (int slot = 0; slot < 6; ++slot) {
    f.lse_of(slot, 0) = lses[slot];
    for (int c = 0; c < kDv; ++c) f.o_of(slot, 0, c) = static_cast<float>(slot + c % 4);
  }
  f.softmax_scale = 1e30f;
  f.template run<32>();
  EXPECT_EQ(f.lse[0], 4e30f);  // ln 2 is below its rounding
  EXPECT_EQ(f.lse[1], 4e30f);
  EXPECT_EQ(f.lse[2], -4e30f);
  f.softmax_scale = 1e38f;
  f.template run<32>();
  EXPECT_EQ(f.lse[0], INFINITY);
  EXPECT_EQ(f.lse[2], -INFINITY);
  for (int c = 0; c < kDv; ++c) {
    // Equal values weigh half each; 3.75e38 below 4e38 weighs nothing.
    ASSERT_EQ(f.out_of(0, 0, c), 0.5f + static_cast<float>(c % 4)) << c;
    ASSERT_EQ(f.out_of(1, 0, c), 2.0f + static_cast<float>(c % 4)) << c;
    ASSERT_EQ(f.out_of(2, 0, c), 4.5f + static_cast<float>(c % 4)) << c;
  }
}

TYPED_TEST(CombineKernel, SplitsThatSawNoKeyWeighNothing) {
  Combine_fixture<TypeParam> f({3, 2}, 1, 1);
  for (int c = 0; c < kDv; ++c) {
    for (int slot = 0; slot < 5; ++slot) f.o_of(slot, 0, c) = 100.0f + slot;
  }
  f.lse_of(0, 0) = kNegInf;
  f.lse_of(1, 0) = 0.25f;
  f.lse_of(2, 0) = kNegInf;
  f.lse_of(3, 0) = kNegInf;  // every split of sequence 1 empty
  f.lse_of(4, 0) = kNegInf;
  f.template run<32>();
  EXPECT_FLOAT_EQ(f.lse[0], 0.25f);
  EXPECT_EQ(f.out_of(0, 0, 17), 101.0f);
  EXPECT_EQ(f.lse[1], INFINITY);
  EXPECT_EQ(f.out_of(1, 0, 17), 0.0f);
}

TYPED_TEST(CombineKernel, TooManySplitsPrintTheAssertionAndLeaveTheRow) {
  std::mt19937 rng(17);
  Combine_fixture<TypeParam> f({33}, 1, 1);
  f.fill_random(rng);
  testing::internal::CaptureStdout();
  f.template run<32>();
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string line = "): actual_num_splits <= kMaxSplits\n";
  size_t count = 0;
  for (size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 128u) << "every thread of the block prints";
  EXPECT_NE(printed.find("Assertion failed ("), std::string::npos);
  EXPECT_NE(printed.find("attention/combine.h:"), std::string::npos);
  EXPECT_EQ(f.lse[0], kUntouchedLse);
}

TEST(CombineKernelTypes, Bf16AndFp16WriteTheSameLse) {
  std::mt19937 rng(19);
  Combine_fixture<cutlass::bfloat16_t> a({4, 3}, 2, 2);
  a.fill_random(rng);
  Combine_fixture<cutlass::half_t> b({4, 3}, 2, 2);
  b.lse_accum = a.lse_accum;
  b.o_accum = a.o_accum;
  a.run<32>();
  b.run<32>();
  EXPECT_EQ(a.lse, b.lse);
}

// Virtual address space reserved without backing, declared as device
// memory: only the pages a kernel touches take memory, so a work buffer of
// many gigabytes costs a few pages.
struct Sparse_buffer {
  float* data = nullptr;
  size_t bytes = 0;
  uint64_t device_memory = 0;
  Sparse_buffer(const char* name, size_t floats) : bytes(floats * sizeof(float)) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    data = static_cast<float*>(p);
    device_memory = quill_emu::declare_device_memory(name, data, bytes);
  }
  ~Sparse_buffer() {
    if (data == nullptr) return;
    quill_emu::retire_device_memory(device_memory);
    munmap(data, bytes);
  }
};

TEST(CombineKernelOffsets, SlotsPast2To31FloatsAreReadWhereTheAttentionKernelWroteThem) {
  // One folded row per sequence and a first slot whose row starts past
  // 2^31 floats (8 GiB): a 32-bit offset would wrap below the buffer.
  constexpr int64_t kFirstSlot = (int64_t{1} << 31) / kDv + 3;
  static_assert(kFirstSlot * kDv > std::numeric_limits<int32_t>::max());
  constexpr int kSplits = 2;
  const int64_t slots = kFirstSlot + kSplits;
  Sparse_buffer o_accum("out_accum", static_cast<size_t>(slots) * kDv);
  Sparse_buffer lse_accum("softmax_lse_accum", static_cast<size_t>(slots));
  if (o_accum.data == nullptr || lse_accum.data == nullptr) GTEST_SKIP() << "no address space";

  const float lses[kSplits] = {0.5f, -1.0f};
  auto partial = [](int s, int c) { return static_cast<float>((c + 7 * s) % 13) - 6.0f; };
  for (int s = 0; s < kSplits; ++s) {
    lse_accum.data[kFirstSlot + s] = lses[s];
    for (int c = 0; c < kDv; ++c) o_accum.data[(kFirstSlot + s) * kDv + c] = partial(s, c);
  }
  Device_buffer<int> num_splits(
      std::vector<int>{static_cast<int>(kFirstSlot), static_cast<int>(kFirstSlot) + kSplits});
  // The sequence's last split opens the one partition.
  Device_buffer<int> schedule(std::vector<int>{0, 0, 0, 0, kSplits - 1, 0, 0, 0});
  Device_buffer<float> lse(1, kUntouchedLse);
  Device_buffer<cutlass::bfloat16_t> out(kDv, cutlass::bfloat16_t(-7.0f));

  Quill_fwd_mla_params params{};
  params.batch_size = 1;
  params.num_heads = 1;
  params.seqlen_q = 1;
  params.num_splits_ptr = num_splits.data;
  params.num_split_slots = static_cast<int>(slots);
  params.softmax_lse_accum_ptr = lse_accum.data;
  params.o_accum_ptr = o_accum.data;
  params.softmax_lse_ptr = lse.data;
  params.o_ptr = out.data;
  params.o_batch_stride = kDv;
  params.o_row_stride = kDv;
  params.o_head_stride = kDv;
  params.tile_scheduler_metadata_ptr = schedule.data;
  params.num_sm_parts = 1;
  quill_platform::launch_kernel(
      quill::quill_fwd_splitkv_mla_combine_kernel<cutlass::bfloat16_t, float, int64_t, kDv, 32>,
      dim3(1, 1), dim3(quill::kCombineThreads), 0, nullptr, params);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << quill_emu::device_error().report;

  const double combined = std::log(std::exp(double{lses[0]}) + std::exp(double{lses[1]}));
  EXPECT_NEAR(lse.to_host()[0], combined, 4e-6);
  const std::vector<cutlass::bfloat16_t> merged = out.to_host();
  for (int c = 0; c < kDv; ++c) {
    double expected = 0.0;
    for (int s = 0; s < kSplits; ++s) expected += std::exp(lses[s] - combined) * partial(s, c);
    ASSERT_NEAR(float(merged[c]), expected,
                output_tolerance<cutlass::bfloat16_t>(std::abs(expected)))
        << "column " << c;
  }
}

}  // namespace
