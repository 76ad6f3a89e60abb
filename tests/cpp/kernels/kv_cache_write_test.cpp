// The cache writer's launcher driven directly: every format's rows against a
// reference encoded here from the formats' definitions (bytes, exactly),
// padding slots skipped, every other byte of the cache untouched, and a slot
// past the cache stopped by the device check before anything is written, and
// the records it refuses to its caller. Under AddressSanitizer the kernel's own accesses are
// checked too.

#include "writer/kv_cache_write.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/kv_cache_format.h"
#include "test_support.h"

namespace {

int row_bytes(Kv_cache_format format) {
  switch (format) {
    case Kv_cache_format::k16Bit:
      return 2 * (kKvLatentChannels + kKvRopeChannels);
    case Kv_cache_format::kFp8Flat:
      return kFp8FlatRowBytes;
    default:
      return kFp8GroupedRowBytes;
  }
}

float bf16_value(uint16_t bits) {
  const uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float x;
  std::memcpy(&x, &wide, sizeof x);
  return x;
}

// Values of the non-negative finite e4m3 codes 0x00..0x7E.
double e4m3_value(int code) {
  const int exponent = code >> 3;
  const int mantissa = code & 7;
  return exponent == 0 ? std::ldexp(mantissa / 8.0, -6)
                       : std::ldexp(1.0 + mantissa / 8.0, exponent - 7);
}

// The nearest finite code, ties to the even one, saturated at +-448 (the
// inputs here are finite).
uint8_t e4m3_code(float x) {
  const uint8_t sign = std::signbit(x) ? 0x80 : 0x00;
  const double magnitude = std::fabs(double{x});
  int best = 0;
  for (int code = 1; code <= 0x7E; ++code) {
    const double d = std::fabs(e4m3_value(code) - magnitude);
    const double best_d = std::fabs(e4m3_value(best) - magnitude);
    if (d < best_d || (d == best_d && code % 2 == 0)) best = code;
  }
  return sign | static_cast<uint8_t>(best);
}

// A row from bf16 latent and rope bits. The quotients are float32 divisions:
// float64 quotients rounded once to float32 are those.
std::vector<uint8_t> reference_row(Kv_cache_format format, const uint16_t* latent,
                                   const uint16_t* rope, float k_scale) {
  std::vector<uint8_t> row(row_bytes(format));
  if (format == Kv_cache_format::k16Bit) {
    std::memcpy(row.data(), latent, 2 * kKvLatentChannels);
    std::memcpy(row.data() + 2 * kKvLatentChannels, rope, 2 * kKvRopeChannels);
  } else if (format == Kv_cache_format::kFp8Flat) {
    for (int c = 0; c < kKvLatentChannels + kKvRopeChannels; ++c) {
      const uint16_t bits = c < kKvLatentChannels ? latent[c] : rope[c - kKvLatentChannels];
      row[c] = e4m3_code(static_cast<float>(double{bf16_value(bits)} / k_scale));
    }
  } else {
    for (int g = 0; g < kFp8Groups; ++g) {
      double amax = 0.0;
      for (int c = g * kFp8GroupSize; c < (g + 1) * kFp8GroupSize; ++c) {
        amax = std::max(amax, std::fabs(double{bf16_value(latent[c])}));
      }
      const float scale = static_cast<float>(amax / kE4m3Max);
      const double divisor = amax > 0 ? scale : 1.0;
      for (int c = g * kFp8GroupSize; c < (g + 1) * kFp8GroupSize; ++c) {
        row[c] = e4m3_code(static_cast<float>(double{bf16_value(latent[c])} / divisor));
      }
      std::memcpy(row.data() + kFp8GroupedScalesOffset + 4 * g, &scale, 4);
    }
    std::memcpy(row.data() + kFp8GroupedRopeOffset, rope, 2 * kFp8GroupedRopeChannels);
  }
  return row;
}

struct Writer_case {
  const char* name;
  Kv_cache_format format;
  int page;
  int heads;
};

constexpr uint8_t kUnwritten = 0x5A;
constexpr float kScale = 0.0123f;

struct Writer_fixture {
  Writer_case c;
  int num_tokens;
  int num_blocks;
  std::vector<uint16_t> latent;
  std::vector<uint16_t> rope;
  std::vector<int64_t> slots;
  float k_scale = kScale;

  Writer_fixture(const Writer_case& c, int num_tokens, uint32_t seed)
      : c(c),
        num_tokens(num_tokens),
        num_blocks(num_tokens / c.page + 2),
        latent(static_cast<size_t>(num_tokens) * c.heads * kKvLatentChannels),
        rope(static_cast<size_t>(num_tokens) * c.heads * kKvRopeChannels) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal;
    std::uniform_int_distribution<int> binade(-10, 3);
    // bf16 bits of values over many binades (truncated from float: any bf16
    // value will do).
    const auto draw = [&] {
      const float x = std::ldexp(normal(rng), binade(rng));
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      return static_cast<uint16_t>(bits >> 16);
    };
    for (uint16_t& v : latent) v = draw();
    for (uint16_t& v : rope) v = draw();
    // Distinct slots, the second token padding.
    std::vector<int64_t> all(static_cast<size_t>(num_blocks) * c.page);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
    std::shuffle(all.begin(), all.end(), rng);
    slots.assign(all.begin(), all.begin() + num_tokens);
    slots[1] = -1;
  }

  size_t cache_bytes() const {
    return static_cast<size_t>(num_blocks) * c.page * c.heads * row_bytes(c.format);
  }

  // The cache after one launch, the device fault it left and, where asked
  // for, the launcher's status, of a record that `edit` may break.
  std::vector<uint8_t> run(quill_emu::Device_error* fault, Launch_status* status = nullptr,
                           void (*edit)(Kv_cache_write_params&) = nullptr) {
    Device_buffer<uint16_t> d_latent(latent);
    Device_buffer<uint16_t> d_rope(rope);
    Device_buffer<int64_t> d_slots(slots);
    Device_buffer<float> d_scale(std::vector<float>{k_scale});
    Device_buffer<uint8_t> d_cache(cache_bytes(), kUnwritten);
    const int64_t row = row_bytes(c.format);
    Kv_cache_write_params params{};
    params.kv_latent_ptr = d_latent.data;
    params.k_rope_ptr = d_rope.data;
    params.kcache_ptr = d_cache.data;
    params.slot_mapping_ptr = d_slots.data;
    params.k_scale_ptr = d_scale.data;
    params.latent_token_stride = c.heads * kKvLatentChannels;
    params.latent_head_stride = kKvLatentChannels;
    params.rope_token_stride = c.heads * kKvRopeChannels;
    params.rope_head_stride = kKvRopeChannels;
    params.page_stride_bytes = c.page * c.heads * row;
    params.token_stride_bytes = c.heads * row;
    params.head_stride_bytes = row;
    params.slot_mapping_stride = 1;
    params.num_slots = static_cast<int64_t>(num_blocks) * c.page;
    params.num_tokens = num_tokens;
    params.num_heads = c.heads;
    while ((1 << params.page_shift) < c.page) ++params.page_shift;
    params.slot_mapping_is_int64 = true;
    if (edit != nullptr) edit(params);
    Launch_status launched = kLaunchOk;
    *fault = device_fault_of(
        [&] { launched = write_kv_cache_func(params, c.format, Kv_input_type::kBf16, nullptr); });
    if (status != nullptr) *status = launched;
    return d_cache.to_host();
  }

  std::vector<uint8_t> expected() const {
    std::vector<uint8_t> cache(cache_bytes(), kUnwritten);
    const size_t row = row_bytes(c.format);
    for (int t = 0; t < num_tokens; ++t) {
      if (slots[t] < 0) continue;
      for (int h = 0; h < c.heads; ++h) {
        const size_t i = static_cast<size_t>(t) * c.heads + h;
        const std::vector<uint8_t> bytes = reference_row(c.format, &latent[i * kKvLatentChannels],
                                                         &rope[i * kKvRopeChannels], k_scale);
        std::memcpy(&cache[(static_cast<size_t>(slots[t]) * c.heads + h) * row], bytes.data(), row);
      }
    }
    return cache;
  }
};

class KvCacheWrite : public Emulated_device_param_test<Writer_case> {};

TEST_P(KvCacheWrite, WritesExactlyTheRowsOfItsSlots) {
  Writer_fixture fixture(GetParam(), 9, 3);
  quill_emu::Device_error fault;
  const std::vector<uint8_t> got = fixture.run(&fault);
  ASSERT_EQ(fault.error, cudaSuccess) << fault.report;
  const std::vector<uint8_t> want = fixture.expected();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], want[i]) << "byte " << i << " of row " << i / row_bytes(GetParam().format);
  }
}

TEST_P(KvCacheWrite, SlotPastTheCacheStopsBeforeAnyWrite) {
  Writer_fixture fixture(GetParam(), 4, 5);
  fixture.slots = {fixture.num_blocks * int64_t{GetParam().page}, -1, -1, -1};
  quill_emu::Device_error fault;
  const std::vector<uint8_t> got = fixture.run(&fault);
  EXPECT_EQ(fault.error, cudaErrorLaunchFailure);
  EXPECT_THAT(fault.report, testing::HasSubstr("slot >= 0 && slot < params.num_slots"));
  // The token and the value, and the source file relative to the checkout.
  EXPECT_THAT(fault.report,
              testing::ContainsRegex("device-side assertion failed \\(quill_mla/writer/"
                                     "kv_cache_write\\.cu:[0-9]+\\): .*: token 0 has slot = " +
                                     std::to_string(fixture.slots[0])));
  EXPECT_EQ(got, std::vector<uint8_t>(fixture.cache_bytes(), kUnwritten));
}

const Writer_case kCases[] = {
    {"Copy_Page1", Kv_cache_format::k16Bit, 1, 1},
    {"Copy_Page64_TwoHeads", Kv_cache_format::k16Bit, 64, 2},
    {"Flat_Page16", Kv_cache_format::kFp8Flat, 16, 1},
    {"Flat_Page256_TwoHeads", Kv_cache_format::kFp8Flat, 256, 2},
    {"Grouped_Page2_TwoHeads", Kv_cache_format::kFp8Grouped, 2, 2},
    {"Grouped_Page128", Kv_cache_format::kFp8Grouped, 128, 1},
};

INSTANTIATE_TEST_SUITE_P(Formats, KvCacheWrite, testing::ValuesIn(kCases), Case_name{});

// Records the kernel cannot take, inputs it cannot read in 16-byte vectors
// first: the launcher returns its line to the caller and queues nothing; the
// process, the device and the cache are as they were.
struct Refused_record_case {
  const char* name;
  void (*break_record)(Kv_cache_write_params&);
  const char* check;  // a regex of the condition the line names
};

const Refused_record_case kRefusedRecords[] = {
    {"LatentAtAnOddAddress",
     [](Kv_cache_write_params& p) {
       p.kv_latent_ptr = static_cast<const uint16_t*>(p.kv_latent_ptr) + 1;
     },
     "is_16_byte_aligned\\(params\\.kv_latent_ptr\\)"},
    {"RopeTokensOfOddVectors", [](Kv_cache_write_params& p) { p.rope_token_stride += 4; },
     "is_16_byte_multiple\\(2 \\* params\\.rope_token_stride\\)"},
    {"CacheHeadsOfOddVectors", [](Kv_cache_write_params& p) { p.head_stride_bytes += 8; },
     "is_16_byte_multiple\\(params\\.head_stride_bytes\\)"},
    {"FlatWithoutScale", [](Kv_cache_write_params& p) { p.k_scale_ptr = nullptr; },
     "params\\.k_scale_ptr != nullptr"},
    {"PagesOf512Tokens", [](Kv_cache_write_params& p) { p.page_shift = 9; },
     "\\(1 << params\\.page_shift\\) <= kMaxWritePageBlockSize"},
};

class KvCacheWriteRefusal : public Emulated_device_param_test<Refused_record_case> {};

TEST_P(KvCacheWriteRefusal, FailsTheCallWithItsLineAndQueuesNothing) {
  Writer_fixture fixture({"Flat_Page16_TwoHeads", Kv_cache_format::kFp8Flat, 16, 2}, 4, 7);
  quill_emu::Device_error fault;
  Launch_status status = kLaunchOk;
  const std::vector<uint8_t> got = fixture.run(&fault, &status, GetParam().break_record);
  ASSERT_FALSE(is_ok(status));
  EXPECT_THAT(launch_failure_line(status),
              testing::MatchesRegex(std::string("Assertion failed \\(.*writer/kv_cache_write\\.cu:"
                                                "[0-9]+\\): .*") +
                                    GetParam().check + ".*"));
  EXPECT_EQ(fault.error, cudaSuccess) << fault.report;
  EXPECT_EQ(got, std::vector<uint8_t>(fixture.cache_bytes(), kUnwritten));
}

INSTANTIATE_TEST_SUITE_P(Records, KvCacheWriteRefusal, testing::ValuesIn(kRefusedRecords),
                         Case_name{});

}  // namespace
