// The two halves of sparse attention driven directly: the compaction of index
// rows (-1 and entries past a row's length dropped, order and repeats kept,
// entries outside the cache a device fault), and the attention kernel over
// compacted slots, whose row-address policy checks each slot it reads
// itself, so that a list not made by the compaction cannot reach outside
// the cache.

#include <cutlass/numeric_types.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "attention/sparse.h"
#include "common/params.h"
#include "params_fixture.h"
#include "schedule/metadata.h"
#include "sparse_indices/sparse_indices.h"
#include "test_support.h"

namespace {

using bf16 = cutlass::bfloat16_t;

constexpr int kTopk = 6;
constexpr int kSlots = 256;

struct Compaction {
  Device_buffer<int> indices;
  Device_buffer<int> lengths;
  Device_buffer<int> slots{std::size_t{3 * kTopk}};
  Device_buffer<int> counts{std::size_t{3}};

  Compaction(const std::vector<int>& rows, const std::vector<int>& row_lengths)
      : indices(rows), lengths(row_lengths) {}

  Sparse_indices_params params() {
    Sparse_indices_params p{};
    p.indices_ptr = indices.data;
    p.indices_row_stride = kTopk;
    p.topk_length_ptr = lengths.data;
    p.slots_ptr = slots.data;
    p.slots_row_stride = kTopk;
    p.counts_ptr = counts.data;
    p.rows = 3;
    p.topk = kTopk;
    p.num_slots = kSlots;
    return p;
  }
};

TEST(SparseIndices, ValidSlotsFirstInOrderWithRepeatsAndTheirCount) {
  // Past a row's length, entries are neither read nor checked.
  Compaction c({5, -1, 5, 255, -1, 0, /**/ -1, -1, -1, -1, -1, -1, /**/ 9, 2, -7, 999, 1, 1},
               {kTopk, kTopk, 2});
  Sparse_indices_params p = c.params();
  const quill_emu::Device_error result =
      device_fault_of([&] { compact_sparse_indices_func(p, nullptr); });
  ASSERT_EQ(result.error, cudaSuccess) << result.report;
  EXPECT_THAT(c.counts.to_host(), testing::ElementsAre(4, 0, 2));
  const std::vector<int> slots = c.slots.to_host();
  EXPECT_THAT(std::vector<int>(slots.begin(), slots.begin() + 4),
              testing::ElementsAre(5, 5, 255, 0));
  EXPECT_THAT(std::vector<int>(slots.begin() + 2 * kTopk, slots.begin() + 2 * kTopk + 2),
              testing::ElementsAre(9, 2));
}

TEST(SparseIndices, RowsLongerThanABlockKeepTheirOrder) {
  // Rows of 600 entries, two and a third tiles of the block: every third
  // entry -1, the rest distinct and descending; the second row read to 300.
  constexpr int kLong = 600;
  std::vector<int> rows(2 * kLong);
  std::vector<int> want[2];
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < kLong; ++i) {
      rows[r * kLong + i] = i % 3 == 0 ? -1 : (kLong - i + r) % kSlots;
      if (rows[r * kLong + i] >= 0 && i < (r == 0 ? kLong : 300))
        want[r].push_back(rows[r * kLong + i]);
    }
  }
  Device_buffer<int> indices(rows);
  Device_buffer<int> lengths(std::vector<int>{kLong, 300});
  Device_buffer<int> slots{std::size_t{2 * kLong}};
  Device_buffer<int> counts{std::size_t{2}};
  Sparse_indices_params p{};
  p.indices_ptr = indices.data;
  p.indices_row_stride = kLong;
  p.topk_length_ptr = lengths.data;
  p.slots_ptr = slots.data;
  p.slots_row_stride = kLong;
  p.counts_ptr = counts.data;
  p.rows = 2;
  p.topk = kLong;
  p.num_slots = kSlots;
  const quill_emu::Device_error result =
      device_fault_of([&] { compact_sparse_indices_func(p, nullptr); });
  ASSERT_EQ(result.error, cudaSuccess) << result.report;
  EXPECT_THAT(counts.to_host(), testing::ElementsAre(int(want[0].size()), int(want[1].size())));
  const std::vector<int> got = slots.to_host();
  for (int r = 0; r < 2; ++r) {
    EXPECT_EQ(std::vector<int>(got.begin() + r * kLong, got.begin() + r * kLong + want[r].size()),
              want[r]);
  }
}

TEST(SparseIndices, EntriesOutsideTheCacheAndLengthsPastTopkFault) {
  const std::vector<std::vector<int>> rows = {{0, 1, 2, -2, 4, 5},       // below -1
                                              {0, 1, 2, kSlots, 4, 5}};  // one past the cache
  for (const std::vector<int>& row : rows) {
    std::vector<int> all(row);
    all.resize(3 * kTopk, -1);
    Compaction c(all, {kTopk, kTopk, kTopk});
    Sparse_indices_params p = c.params();
    const quill_emu::Device_error fault =
        device_fault_of([&] { compact_sparse_indices_func(p, nullptr); });
    EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
    EXPECT_THAT(fault.report, testing::HasSubstr("slot >= -1 && slot < params.num_slots"));
    // The row and the value, and the source file relative to the checkout.
    EXPECT_THAT(fault.report,
                testing::ContainsRegex("device-side assertion failed \\(quill_mla/sparse_indices/"
                                       "sparse_indices\\.cu:[0-9]+\\): .*: row 0 has slot = " +
                                       std::to_string(row[3]) + "$"));
  }
  Compaction c(std::vector<int>(3 * kTopk, 0), {kTopk + 1, 0, 0});
  Sparse_indices_params p = c.params();
  const quill_emu::Device_error fault =
      device_fault_of([&] { compact_sparse_indices_func(p, nullptr); });
  EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
  EXPECT_THAT(fault.report, testing::HasSubstr("length >= 0 && length <= params.topk"));
  EXPECT_THAT(fault.report,
              testing::HasSubstr(": row 0 has topk_length = " + std::to_string(kTopk + 1)));
}

// One query token of 16 heads over compacted slots of a 4-page cache in
// which every channel of slot s holds value_of(s). Zero queries give every
// key weight 1, so the output is the mean of the selected values: exact.
constexpr int kRows = 16;
constexpr int kPages = 4;
constexpr int kSmParts = 4;
constexpr int kSlotRow = 256;

float value_of(int slot) { return float(slot % 4) * 0.25f; }

struct Sparse_attention {
  Device_buffer<bf16> q{std::vector<bf16>(kRows * kHeadSize, bf16(0.0f))};
  Device_buffer<bf16> kcache{[] {
    std::vector<bf16> cache(kSlots * kHeadSize);
    for (int s = 0; s < kSlots; ++s)
      for (int c = 0; c < kHeadSize; ++c) cache[s * kHeadSize + c] = bf16(value_of(s));
    return cache;
  }()};
  Device_buffer<int> slots;
  Device_buffer<int> counts;
  Device_buffer<int> metadata{std::size_t{kSmParts * TileSchedulerMetaDataSize}};
  Device_buffer<int> num_splits{std::size_t{2}};
  Device_buffer<bf16> out{std::size_t{kRows * kHeadSizeV}};
  Device_buffer<float> lse{std::size_t{kRows}};
  Device_buffer<float> lse_accum{std::size_t{(1 + kSmParts) * kRows}};
  Device_buffer<float> o_accum{std::size_t{(1 + kSmParts) * kRows * kHeadSizeV}};

  Sparse_attention(std::vector<int> row, int count)
      : slots([&] {
          row.resize(kSlotRow, 0);
          return row;
        }()),
        counts(std::vector<int>{count}) {}

  Quill_fwd_mla_params params() {
    Mla_metadata_params schedule{};
    schedule.seqlens_k_ptr = counts.data;
    schedule.tile_scheduler_metadata_ptr = metadata.data;
    schedule.num_splits_ptr = num_splits.data;
    schedule.batch_size = 1;
    schedule.block_size_n = kScheduleBlockSize;
    schedule.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
    schedule.num_sm_parts = kSmParts;
    get_mla_metadata_func(schedule, nullptr);

    Quill_fwd_mla_params p = one_head_params(1, kRows, kScheduleBlockSize);
    p.softmax_scale = 1.0f / std::sqrt(float(kHeadSize));
    p.softmax_scale_log2 = p.softmax_scale * 1.4426950408889634f;
    p.seqlens_k_ptr = counts.data;
    p.q_ptr = q.data;
    p.k_ptr = p.v_ptr = kcache.data;
    p.o_ptr = out.data;
    p.softmax_lse_ptr = lse.data;
    p.block_table_ptr = slots.data;
    p.block_table_batch_stride = kSlotRow;
    p.num_blocks = kPages;
    p.max_num_blocks_per_seq = kSlotRow / kScheduleBlockSize;
    p.num_split_slots = 1 + kSmParts;
    p.tile_scheduler_metadata_ptr = metadata.data;
    p.num_sm_parts = kSmParts;
    p.num_splits_ptr = num_splits.data;
    p.softmax_lse_accum_ptr = lse_accum.data;
    p.o_accum_ptr = o_accum.data;
    p.kv_cache_format = Kv_cache_format::k16Bit;
    return p;
  }
};

TEST(SparseAttention, KeysAreTheSlotsOfTheRowRepeatsCounted) {
  // 2 + 3 + 3 + 3 quarters over four keys (slot 255 three times): mean
  // 11 / 16, where the distinct slots alone would give 10 / 16. Slots of three pages,
  // the last one included; the row past the count holds an out-of-cache
  // slot, which is never read.
  Sparse_attention a({2, 255, 67, 255, kSlots}, 4);
  Quill_fwd_mla_params p = a.params();
  const quill_emu::Device_error result =
      device_fault_of([&] { run_mha_fwd_sparse_mla_bf16(p, nullptr); });
  ASSERT_EQ(result.error, cudaSuccess) << result.report;
  for (bf16 value : a.out.to_host()) ASSERT_EQ(float(value), 0.6875f);
  for (float lse : a.lse.to_host()) ASSERT_FLOAT_EQ(lse, std::log(4.0f));
}

TEST(SparseAttention, RowPolicyChecksEverySlotItReads) {
  for (int bad : {-1, kSlots}) {
    Sparse_attention a({1, 2, bad, 3}, 4);
    Quill_fwd_mla_params p = a.params();
    const quill_emu::Device_error fault =
        device_fault_of([&] { run_mha_fwd_sparse_mla_bf16(p, nullptr); });
    EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
    EXPECT_THAT(fault.report, testing::HasSubstr("slots_inside_cache"));
  }
}

}  // namespace
