// The attention launcher on a cache view that is not 16-byte aligned, driven
// directly (the operator refuses such views before any launch): the key
// tile copies fault with a misaligned address, the process goes on, and after
// a reset the same launch on an aligned view runs clean.

#include <cutlass/numeric_types.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "attention/dense.h"
#include "common/params.h"
#include "params_fixture.h"
#include "schedule/metadata.h"
#include "test_support.h"

namespace {

using bf16 = cutlass::bfloat16_t;

constexpr int kRows = 16;  // query heads on the one key head, one query token
constexpr int kSeqlen = 100;
constexpr int kPages = 2;
constexpr int kSmParts = 4;

// One sequence of 100 keys over two pages, every buffer in device memory. The
// cache has one spare element so that a view one element in stays inside it.
struct Attention_buffers {
  Device_buffer<bf16> q{std::vector<bf16>(kRows * kHeadSize, bf16(0.5f))};
  Device_buffer<bf16> kcache{
      std::vector<bf16>(kPages * kScheduleBlockSize * kHeadSize + 8, bf16(0.25f))};
  Device_buffer<int> block_table{std::vector<int>{1, 0}};
  Device_buffer<int> seqlens{std::vector<int>{kSeqlen}};
  Device_buffer<int> metadata{std::size_t{kSmParts * TileSchedulerMetaDataSize}};
  Device_buffer<int> num_splits{std::size_t{2}};
  Device_buffer<bf16> out{std::size_t{kRows * kHeadSizeV}};
  Device_buffer<float> lse{std::size_t{kRows}};
  Device_buffer<float> lse_accum{std::size_t{(1 + kSmParts) * kRows}};
  Device_buffer<float> o_accum{std::size_t{(1 + kSmParts) * kRows * kHeadSizeV}};

  Quill_fwd_mla_params params(int cache_offset) {
    Mla_metadata_params schedule{};
    schedule.seqlens_k_ptr = seqlens.data;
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
    p.seqlens_k_ptr = seqlens.data;
    p.q_ptr = q.data;
    p.k_ptr = kcache.data + cache_offset;
    p.v_ptr = p.k_ptr;
    p.o_ptr = out.data;
    p.softmax_lse_ptr = lse.data;
    p.block_table_ptr = block_table.data;
    p.block_table_batch_stride = kPages;
    p.num_blocks = kPages;
    p.max_num_blocks_per_seq = kPages;
    p.num_split_slots = 1 + kSmParts;
    p.tile_scheduler_metadata_ptr = metadata.data;
    p.num_sm_parts = kSmParts;
    p.num_splits_ptr = num_splits.data;
    p.softmax_lse_accum_ptr = lse_accum.data;
    p.o_accum_ptr = o_accum.data;
    return p;
  }
};

TEST(AttentionFault, MisalignedCacheViewIsAMisalignedAddressAndResetRecovers) {
  Attention_buffers buffers;
  Quill_fwd_mla_params misaligned = buffers.params(1);
  const quill_emu::Device_error fault =
      device_fault_of([&] { run_mha_fwd_splitkv_mla<bf16, kHeadSize>(misaligned, nullptr); });
  EXPECT_EQ(fault.error, cudaErrorMisalignedAddress);
  EXPECT_THAT(fault.report, testing::ContainsRegex("^block \\([0-9]+, 0, 0\\) thread [0-9]+: "
                                                   "cp\\.async source 0x[0-9a-f]+ is not "
                                                   "16-byte aligned"));

  // Every key is 0.25 and every query 0.5, so each output is 0.25 whatever
  // the weights; bf16 holds it exactly.
  Quill_fwd_mla_params aligned = buffers.params(0);
  const quill_emu::Device_error clean =
      device_fault_of([&] { run_mha_fwd_splitkv_mla<bf16, kHeadSize>(aligned, nullptr); });
  ASSERT_EQ(clean.error, cudaSuccess) << clean.report;
  for (bf16 value : buffers.out.to_host()) ASSERT_EQ(float(value), 0.25f);
}

}  // namespace
