// The attention launcher with real work on the emulated device: the schedule
// kernel's rows, the split-KV kernel and the combine kernel, against a float64
// reference. The AddressSanitizer build runs this too, so that every access
// the kernels make to these buffers is checked there.

#include <cutlass/numeric_types.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "attention/dense.h"
#include "common/params.h"
#include "params_fixture.h"
#include "quill_emu/schedule_order.h"
#include "schedule/metadata.h"
#include "test_support.h"

namespace {

constexpr int kPage = 64;

// Memory the kernels read or write: device allocations, so that any access
// outside them faults.
template <class T>
Device_buffer<T> to_device(const std::vector<T>& host) {
  return Device_buffer<T>(host);
}

template <class T>
std::vector<T> to_host(const Device_buffer<T>& buffer) {
  return buffer.to_host();
}

template <class T>
double as_double(T value) {
  return static_cast<double>(static_cast<float>(value));
}

struct Attention_case {
  const char* name;
  bool fp16;
  std::vector<int> seqlens;
  int positions;  // caller query length
  int heads;      // query heads on the one key head
  bool causal;
  int num_sm_parts;
  std::vector<int> num_splits;  // what the schedule gives, to show the splits taken
  std::uint64_t schedule_seed;  // 0: the fixed thread order
};

const Attention_case kCases[] = {
    // Partition 0: sequence 0 whole (5 blocks) and the first split of
    // sequence 1, staged as float32 after a whole tile of T; partition 1: the
    // second split, then an empty sequence.
    {"WholeThenSplitThenEmpty", false, {300, 70, 0}, 1, 64, false, 2, {0, 1, 3, 4}, 0},
    // 16 positions x 8 heads: two query blocks; the first position excludes
    // 15 tokens, 5 in the last block and 10 in the one before, inside the
    // second split (blocks 8 to 10). Threads in a shuffled order.
    {"CausalTwoQueryBlocks", true, {645}, 16, 8, true, 2, {0, 2}, 0x5EED},
    // The same two schedules with the other element type of each.
    {"WholeThenSplitThenEmptyFp16", true, {300, 70, 0}, 1, 64, false, 2, {0, 1, 3, 4}, 0},
    {"CausalTwoQueryBlocksBf16", false, {645}, 16, 8, true, 2, {0, 2}, 0x5EED},
};

struct Reference_row {
  double lse;
  std::vector<double> out;
};

template <class T>
void check_attention(const Attention_case& c) {
  constexpr bool kBf16 = std::is_same_v<T, cutlass::bfloat16_t>;
  const int batch = static_cast<int>(c.seqlens.size());
  const int rows = c.positions * c.heads;  // folded query rows of the one key head
  const int parts = c.num_sm_parts;
  const float scale = 1.0f / std::sqrt(float(kHeadSize));

  // Pages shuffled across the sequences, one spare page; every slot that
  // holds no token is NaN, which a product must never see.
  std::vector<int> blocks(batch);
  for (int b = 0; b < batch; ++b) blocks[b] = (c.seqlens[b] + kPage - 1) / kPage;
  const int max_blocks = std::max(1, *std::max_element(blocks.begin(), blocks.end()));
  const int pages = std::accumulate(blocks.begin(), blocks.end(), 1);
  std::vector<int> order(pages);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(rows + parts);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<int> table(batch * max_blocks, order.back());
  std::vector<T> kcache(std::size_t(pages) * kPage * kHeadSize,
                        T(std::numeric_limits<float>::quiet_NaN()));
  std::normal_distribution<float> normal;
  for (int b = 0, next = 0; b < batch; ++b) {
    for (int j = 0; j < blocks[b]; ++j) table[b * max_blocks + j] = order[next++];
    for (int token = 0; token < c.seqlens[b]; ++token) {
      const int page = table[b * max_blocks + token / kPage];
      T* row = &kcache[(std::size_t(page) * kPage + token % kPage) * kHeadSize];
      for (int e = 0; e < kHeadSize; ++e) row[e] = T(normal(rng));
    }
  }
  std::vector<T> q(std::size_t(batch) * rows * kHeadSize);
  for (T& v : q) v = T(normal(rng));
  auto key = [&](int b, int token) {
    const int page = table[b * max_blocks + token / kPage];
    return &kcache[(std::size_t(page) * kPage + token % kPage) * kHeadSize];
  };

  auto d_seqlens = to_device(c.seqlens);
  auto d_metadata = to_device(std::vector<int>(parts * TileSchedulerMetaDataSize, -1));
  auto d_num_splits = to_device(std::vector<int>(batch + 1, -1));
  Mla_metadata_params schedule{};
  schedule.seqlens_k_ptr = d_seqlens.data;
  schedule.tile_scheduler_metadata_ptr = d_metadata.data;
  schedule.num_splits_ptr = d_num_splits.data;
  schedule.batch_size = batch;
  schedule.block_size_n = kScheduleBlockSize;
  schedule.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
  schedule.num_sm_parts = parts;
  get_mla_metadata_func(schedule, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << quill_emu::device_error().report;
  ASSERT_EQ(to_host(d_num_splits), c.num_splits);

  auto d_q = to_device(q);
  auto d_kcache = to_device(kcache);
  auto d_table = to_device(table);
  auto d_out = to_device(std::vector<T>(std::size_t(batch) * rows * kHeadSizeV, T(-7.0f)));
  auto d_lse = to_device(std::vector<float>(std::size_t(batch) * rows, -7.0f));
  const std::size_t slots = batch + parts;
  auto d_lse_accum = to_device(std::vector<float>(slots * rows));
  auto d_out_accum = to_device(std::vector<float>(slots * rows * kHeadSizeV));

  // The folded layout the entry point builds: [batch][row][head 0][channel].
  Quill_fwd_mla_params params = one_head_params(batch, rows, kPage);
  params.q_heads_per_head_k = c.heads;
  params.is_causal = c.causal;
  params.softmax_scale = scale;
  params.softmax_scale_log2 = static_cast<float>(double(scale) * M_LOG2E);
  params.seqlens_k_ptr = d_seqlens.data;
  params.q_ptr = d_q.data;
  params.k_ptr = d_kcache.data;
  params.v_ptr = d_kcache.data;
  params.o_ptr = d_out.data;
  params.softmax_lse_ptr = d_lse.data;
  params.block_table_ptr = d_table.data;
  params.block_table_batch_stride = max_blocks;
  params.num_blocks = pages;
  params.max_num_blocks_per_seq = max_blocks;
  params.num_split_slots = static_cast<int>(slots);
  params.tile_scheduler_metadata_ptr = d_metadata.data;
  params.num_sm_parts = parts;
  params.num_splits_ptr = d_num_splits.data;
  params.softmax_lse_accum_ptr = d_lse_accum.data;
  params.o_accum_ptr = d_out_accum.data;
  run_mha_fwd_splitkv_mla<T, kHeadSize>(params, nullptr);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << quill_emu::device_error().report;
  const std::vector<T> out = to_host(d_out);
  const std::vector<float> lse = to_host(d_lse);

  // Rounding to T: P before it multiplies V (2^-9 max|v| for bf16) and the
  // output once more (2^-9 |o|), twice over for the combine of splits; the
  // float32 score sums are far below that.
  const double unit = kBf16 ? std::ldexp(1.0, -9) : std::ldexp(1.0, -12);
  for (int b = 0; b < batch; ++b) {
    const int n = c.seqlens[b];
    double v_max = 0.0;
    for (int token = 0; token < n; ++token) {
      for (int e = 0; e < kHeadSizeV; ++e)
        v_max = std::max(v_max, std::abs(as_double(key(b, token)[e])));
    }
    for (int r = 0; r < rows; ++r) {
      // Caller position r / heads sees tokens 0 .. n - positions + r / heads.
      const int visible = c.causal ? n - (rows - 1 - r) / c.heads : n;
      const T* qr = &q[(std::size_t(b) * rows + r) * kHeadSize];
      std::vector<double> s(visible);
      double m = -INFINITY;
      for (int token = 0; token < visible; ++token) {
        double dot = 0.0;
        for (int e = 0; e < kHeadSize; ++e) dot += as_double(qr[e]) * as_double(key(b, token)[e]);
        s[token] = dot * scale;
        m = std::max(m, s[token]);
      }
      double sum = 0.0;
      std::vector<double> o(kHeadSizeV, 0.0);
      for (int token = 0; token < visible; ++token) {
        const double p = std::exp(s[token] - m);
        sum += p;
        for (int e = 0; e < kHeadSizeV; ++e) o[e] += p * as_double(key(b, token)[e]);
      }
      const double want_lse = visible > 0 ? m + std::log(sum) : INFINITY;
      const float got_lse = lse[std::size_t(b) * rows + r];
      if (visible > 0) {
        ASSERT_NEAR(got_lse, want_lse, 1e-4 + 1e-5 * std::abs(want_lse))
            << "b " << b << " row " << r;
      } else {
        ASSERT_EQ(got_lse, INFINITY) << "b " << b << " row " << r;
      }
      for (int e = 0; e < kHeadSizeV; ++e) {
        const double got = as_double(out[(std::size_t(b) * rows + r) * kHeadSizeV + e]);
        // A row without keys is written as exact zeros.
        if (visible == 0) {
          ASSERT_EQ(got, 0.0) << "b " << b << " row " << r << " column " << e;
          continue;
        }
        const double want = o[e] / sum;
        ASSERT_LE(std::abs(got - want), 4 * unit * v_max + 2 * unit * std::abs(want))
            << "b " << b << " row " << r << " column " << e << ": got " << got << ", want " << want;
      }
    }
  }
}

class AttentionLauncherWork : public Emulated_device_param_test<Attention_case> {
 protected:
  void TearDown() override {
    quill_emu::set_schedule_seed(0);
    Emulated_device_param_test::TearDown();
  }
};

TEST_P(AttentionLauncherWork, MatchesTheFloat64Reference) {
  quill_emu::set_schedule_seed(GetParam().schedule_seed);
  if (GetParam().fp16) {
    check_attention<cutlass::half_t>(GetParam());
  } else {
    check_attention<cutlass::bfloat16_t>(GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Launcher, AttentionLauncherWork, testing::ValuesIn(kCases), Case_name{});

}  // namespace
