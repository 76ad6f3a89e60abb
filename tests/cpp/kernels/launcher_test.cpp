// The attention launcher's own checks, in this order: the line each returns
// to a caller with an error path, and for direct callers without one the
// same line on standard error, ending the process with status 1.

#include <cutlass/numeric_types.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "attention/dense.h"
#include "common/params.h"
#include "params_fixture.h"
#include "schedule/metadata.h"
#include "test_support.h"

namespace {

// A record for one sequence without keys: the schedule gives it to
// partition 0 and leaves the others empty, so that an accepted attention
// launch writes only that sequence's empty rows and reads no key.
struct Launch_fixture {
  static constexpr int kRows = 16;
  std::vector<int> metadata;
  std::vector<int> num_splits{0, 1};
  std::vector<int> seqlens{0};
  std::vector<std::uint16_t> out = std::vector<std::uint16_t>(kRows * 512);
  std::vector<float> lse = std::vector<float>(kRows);
  Quill_fwd_mla_params params{};
  int cache_marker = 0;
  Declared_buffers declared{metadata, num_splits, seqlens, out, lse};

  explicit Launch_fixture(int num_sm_parts)
      : metadata(std::max(num_sm_parts, 1) * TileSchedulerMetaDataSize, 0) {
    // Each row records where the next starts: after sequence 0.
    for (int p = 0; p < num_sm_parts; ++p) {
      int* row = &metadata[p * TileSchedulerMetaDataSize];
      row[0] = p == 0 ? 0 : 1;  // first_idx; last_idx 0, every token and split 0
      row[5] = 1;
    }
    params = one_head_params(1, kRows, 64);
    params.k_ptr = &cache_marker;
    params.v_ptr = &cache_marker;
    params.o_ptr = out.data();
    params.softmax_lse_ptr = lse.data();
    params.seqlens_k_ptr = seqlens.data();
    params.tile_scheduler_metadata_ptr = metadata.data();
    params.num_sm_parts = num_sm_parts;
    params.num_splits_ptr = num_splits.data();
    params.num_split_slots = params.batch_size + num_sm_parts;
  }
};

struct Launcher_case {
  const char* name;
  void (*break_record)(Quill_fwd_mla_params&);
  int num_sm_parts;
  const char* line;  // what follows "(<path>:<line>): "
};

const char* const kPageSizeLine =
    "Assertion failed \\(.*attention/launcher\\.h:[0-9]+\\): params\\.page_block_size >= 1 && "
    "params\\.page_block_size <= kMaxPageBlockSize && \\(params\\.page_block_size & "
    "\\(params\\.page_block_size - 1\\)\\) == 0";

const Launcher_case kCases[] = {
    {"ValueHeadSize", [](Quill_fwd_mla_params& p) { p.d_v = 576; }, 8,
     "Assertion failed \\(.*attention/launcher\\.h:[0-9]+\\): params\\.d_v == 512"},
    // The value head size is checked before the page size.
    {"ValueHeadSizeFirst",
     [](Quill_fwd_mla_params& p) {
       p.d_v = 576;
       p.page_block_size = 48;
     },
     8, "Assertion failed \\(.*attention/launcher\\.h:[0-9]+\\): params\\.d_v == 512"},
    {"DistinctValueCache", [](Quill_fwd_mla_params& p) { p.v_ptr = &p; }, 8,
     "Assertion failed \\(.*attention/launcher\\.h:[0-9]+\\): params\\.k_ptr == params\\.v_ptr"},
    {"PageSize48", [](Quill_fwd_mla_params& p) { p.page_block_size = 48; }, 8, kPageSizeLine},
    {"PageSize512", [](Quill_fwd_mla_params& p) { p.page_block_size = 512; }, 8, kPageSizeLine},
    {"PageSize0", [](Quill_fwd_mla_params& p) { p.page_block_size = 0; }, 8, kPageSizeLine},
    // No combine instance covers 161 partitions: refused before either
    // kernel is queued.
    {"TooManyPartitions", [](Quill_fwd_mla_params&) {}, 161,
     "Assertion failed \\(.*attention/launcher\\.h:[0-9]+\\): params\\.num_sm_parts <= "
     "kMaxSmParts"},
    // A zero grid dimension: the runtime refuses the attention launch.
    {"NoPartition", [](Quill_fwd_mla_params&) {}, 0,
     "CUDA error \\(.*attention/launcher\\.h:[0-9]+\\): invalid configuration argument"},
};

class AttentionLauncherCheck : public Emulated_device_param_test<Launcher_case> {};

TEST_P(AttentionLauncherCheck, EndsTheProcessWithItsLine) {
  const Launcher_case& c = GetParam();
  const auto run = [&c] {
    Launch_fixture fixture(c.num_sm_parts);
    c.break_record(fixture.params);
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(fixture.params, nullptr);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), std::string("^") + c.line + "\n$");
}

TEST_P(AttentionLauncherCheck, ReturnsItsLineToTheCaller) {
  const Launcher_case& c = GetParam();
  Launch_fixture fixture(c.num_sm_parts);
  c.break_record(fixture.params);
  const Launch_status status =
      queue_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(fixture.params, nullptr);
  EXPECT_THAT(launch_failure_line(status), testing::MatchesRegex(c.line));
  EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the status took the runtime's error";
}

INSTANTIATE_TEST_SUITE_P(Launcher, AttentionLauncherCheck, testing::ValuesIn(kCases), Case_name{});

// One sequence of 8 key blocks under a zero query: every score is 0, so a
// row's output is the mean of the value rows and its lse log(512), however
// the schedule cuts the sequence. Each token's value channels hold its block
// index, so the mean, 3.5, counts every split with its weight.
struct Split_fixture {
  static constexpr int kRows = 16;
  static constexpr int kBlocks = 8;
  static constexpr int kTokens = kBlocks * 64;
  std::vector<int> seqlens{kTokens};
  std::vector<int> metadata;
  std::vector<int> num_splits{-1, -1};
  std::vector<int> table;
  std::vector<cutlass::half_t> q = std::vector<cutlass::half_t>(kRows * 576, cutlass::half_t(0.0f));
  std::vector<cutlass::half_t> kcache = std::vector<cutlass::half_t>(kTokens * 576);
  std::vector<cutlass::half_t> out =
      std::vector<cutlass::half_t>(kRows * 512, cutlass::half_t(-7.0f));
  std::vector<float> lse = std::vector<float>(kRows, -7.0f);
  std::vector<float> lse_accum;
  std::vector<float> out_accum;
  Quill_fwd_mla_params params{};
  Declared_buffers declared{seqlens, metadata, num_splits, table,     q,
                            kcache,  out,      lse,        lse_accum, out_accum};

  explicit Split_fixture(int parts)
      : metadata(parts * TileSchedulerMetaDataSize, -1),
        table(kBlocks),
        lse_accum((1 + parts) * kRows),
        out_accum((1 + parts) * kRows * 512) {
    for (int b = 0; b < kBlocks; ++b) table[b] = b;
    for (int t = 0; t < kTokens; ++t) {
      for (int e = 0; e < 576; ++e) kcache[t * 576 + e] = cutlass::half_t(e < 512 ? t / 64 : 0);
    }
    Mla_metadata_params schedule{};
    schedule.seqlens_k_ptr = seqlens.data();
    schedule.tile_scheduler_metadata_ptr = metadata.data();
    schedule.num_splits_ptr = num_splits.data();
    schedule.batch_size = 1;
    schedule.block_size_n = kScheduleBlockSize;
    schedule.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
    schedule.num_sm_parts = parts;
    get_mla_metadata_func(schedule, nullptr);
    params = one_head_params(1, kRows, 64);
    params.softmax_scale = 1.0f / 24.0f;
    params.softmax_scale_log2 = params.softmax_scale * 1.4426950408889634f;
    params.seqlens_k_ptr = seqlens.data();
    params.q_ptr = q.data();
    params.k_ptr = kcache.data();
    params.v_ptr = kcache.data();
    params.o_ptr = out.data();
    params.softmax_lse_ptr = lse.data();
    params.block_table_ptr = table.data();
    params.block_table_batch_stride = kBlocks;
    params.num_blocks = kBlocks;
    params.max_num_blocks_per_seq = kBlocks;
    params.tile_scheduler_metadata_ptr = metadata.data();
    params.num_sm_parts = parts;
    params.num_splits_ptr = num_splits.data();
    params.num_split_slots = 1 + parts;
    params.softmax_lse_accum_ptr = lse_accum.data();
    params.o_accum_ptr = out_accum.data();
  }
};

TEST(AttentionLauncher, AcceptedRecordQueuesBothKernels) {
  // Every combine instance's partition count; past one partition the
  // sequence is split and the combine merges its pieces.
  for (int parts : {1, 32, 33, 64, 65, 96, 97, 128, 129, 160}) {
    Split_fixture fixture(parts);
    ASSERT_EQ(fixture.num_splits[0], 0);
    if (parts > 1) {
      ASSERT_GT(fixture.num_splits[1], 1) << parts << " partitions";
    }
    run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(fixture.params, nullptr);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << parts << " partitions";
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << quill_emu::device_error().report;
    // Rounding to half (2^-11 relative, twice over with the combine's
    // float32 weights) of the mean, and the float32 lse.
    const double mean = 3.5;
    const double log_tokens = std::log(double(Split_fixture::kTokens));
    for (int r = 0; r < Split_fixture::kRows; ++r) {
      EXPECT_NEAR(fixture.lse[r], log_tokens, 1e-4 + 1e-5 * log_tokens)
          << "row " << r << ", " << parts << " partitions";
      for (int e = 0; e < 512; ++e) {
        ASSERT_NEAR(float(fixture.out[r * 512 + e]), mean, 2 * std::ldexp(1.0, -11) * mean)
            << "row " << r << " column " << e << ", " << parts << " partitions";
      }
    }
  }
}

TEST(AttentionLauncher, EveryPowerOfTwoPageSizeIsServed) {
  for (int log2 = 0; (1 << log2) <= kMaxPageBlockSize; ++log2) {
    Launch_fixture fixture(8);
    fixture.params.page_block_size = 1 << log2;
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(fixture.params, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << fixture.params.page_block_size;
    EXPECT_EQ(fixture.params.page_block_size_log2, log2);
  }
}

}  // namespace
