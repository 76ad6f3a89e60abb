// The attention launcher's own checks, for direct callers: each ends the
// process with status 1 and one line on standard error, in this order.

#include <cutlass/numeric_types.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attention/dense.h"
#include "common/params.h"
#include "params_fixture.h"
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
    // The attention kernel is queued (and runs: every row is empty), then no
    // combine instance covers 161 partitions.
    {"TooManyPartitions", [](Quill_fwd_mla_params&) {}, 161,
     "Assertion failed \\(.*attention/launcher\\.h:[0-9]+\\): false"},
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

INSTANTIATE_TEST_SUITE_P(Launcher, AttentionLauncherCheck, testing::ValuesIn(kCases), Case_name{});

TEST(AttentionLauncher, AcceptedRecordQueuesBothKernels) {
  for (int parts : {1, 32, 33, 64, 65, 96, 97, 128, 129, 160}) {
    Launch_fixture fixture(parts);
    run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(fixture.params, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << parts << " partitions";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << parts << " partitions";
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
