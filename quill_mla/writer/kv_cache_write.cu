// The cache writer kernel. One warp writes one (token, head) row: the 512
// latent channels as 64 16-byte input vectors, two per lane and each load
// instruction over 512 contiguous bytes; the 64 rotary channels by the first
// lanes. Every store is 16 bytes, and each store instruction of the latent
// part covers contiguous bytes of the row.

#include <cutlass/numeric_types.h>

#include <cfloat>
#include <cstdint>

#include "common/check.h"
#include "common/launch_status.h"
#include "common/vectors.h"
#include "quill_platform/device.h"
#include "quill_platform/e4m3_encode.h"
#include "writer/kv_cache_write.h"

namespace quill {

inline constexpr int kWriteWarpsPerBlock = 4;
inline constexpr uint32_t kFullMask = 0xffffffffu;

template <Kv_input_type Input>
__device__ __forceinline__ float to_float(uint32_t bits) {
  if constexpr (Input == Kv_input_type::kBf16) {
    return __uint_as_float(bits << 16);
  } else {
    return static_cast<float>(cutlass::half_t::bitcast(static_cast<uint16_t>(bits)));
  }
}

// The eight 16-bit values of a vector, in channel order.
template <Kv_input_type Input>
__device__ __forceinline__ void unpack(const uint4& v, float (&x)[8]) {
  const uint32_t words[4] = {v.x, v.y, v.z, v.w};
  for (int i = 0; i < 4; ++i) {
    x[2 * i] = to_float<Input>(words[i] & 0xFFFFu);
    x[2 * i + 1] = to_float<Input>(words[i] >> 16);
  }
}

__device__ __forceinline__ bool is_finite(float x) {
  return (__float_as_uint(x) & 0x7FFFFFFFu) < 0x7F800000u;
}

// The largest magnitude of the finite values (0 if none).
__device__ __forceinline__ float finite_amax(const float (&x)[8]) {
  float amax = 0.0f;
  for (float v : x) amax = fmaxf(amax, is_finite(v) ? fabsf(v) : 0.0f);
  return amax;
}

// Codes of x[i] / divisor (the float32 quotient, correctly rounded, then
// rounded to nearest even e4m3 and saturated at +-448). A non-finite input
// gets the NaN code: e4m3 has no infinity, and a saturated one would pass
// for a finite key.
__device__ __forceinline__ uint2 encode8(const float (&x)[8], float divisor) {
  uint32_t words[2] = {0u, 0u};
  for (int i = 0; i < 8; i += 2) {
    const float lo = is_finite(x[i]) ? __fdiv_rn(x[i], divisor) : __uint_as_float(0x7FC00000u);
    const float hi =
        is_finite(x[i + 1]) ? __fdiv_rn(x[i + 1], divisor) : __uint_as_float(0x7FC00000u);
    words[i / 4] |= static_cast<uint32_t>(quill_platform::e4m3x2_encode(lo, hi))
                    << (16 * (i / 2 % 2));
  }
  return make_uint2(words[0], words[1]);
}

__device__ __forceinline__ uint4 load16(const uint16_t* p) {
  return *reinterpret_cast<const uint4*>(p);
}

__device__ __forceinline__ void store16(uint8_t* p, const uint4& v) {
  *reinterpret_cast<uint4*>(p) = v;
}

__device__ __forceinline__ uint2 shfl_xor2(const uint2& v, int mask) {
  return make_uint2(__shfl_xor_sync(kFullMask, v.x, mask), __shfl_xor_sync(kFullMask, v.y, mask));
}

// The latent channels as e4m3 codes: lane l quantises vectors l and l + 32
// (channels 8l.. and 256 + 8l..) with the divisors of their groups; pairs of
// lanes then swap halves so that the even lane stores channels 16k..16k+15
// and the odd one 256 + 16k..256 + 16k + 15, each as one 16-byte store.
__device__ __forceinline__ void store_latent_codes(uint8_t* row, int lane, const float (&x0)[8],
                                                   const float (&x1)[8], float divisor0,
                                                   float divisor1) {
  const uint2 codes0 = encode8(x0, divisor0);
  const uint2 codes1 = encode8(x1, divisor1);
  const bool odd = lane & 1;
  // Selected word by word: a select of the whole pair would go through a
  // local-memory array.
  const uint2 given = make_uint2(odd ? codes0.x : codes1.x, odd ? codes0.y : codes1.y);
  const uint2 partner = shfl_xor2(given, 1);
  if (!odd) {
    store16(row + 16 * (lane / 2), make_uint4(codes0.x, codes0.y, partner.x, partner.y));
  } else {
    store16(row + 256 + 16 * (lane / 2), make_uint4(partner.x, partner.y, codes1.x, codes1.y));
  }
}

template <Kv_cache_format Format, Kv_input_type Input>
__global__ void __launch_bounds__(32 * kWriteWarpsPerBlock)
    write_kv_cache_kernel(Kv_cache_write_params params) {
  const int lane = threadIdx.x % 32;
  const int64_t row_index =
      static_cast<int64_t>(blockIdx.x) * kWriteWarpsPerBlock + threadIdx.x / 32;
  // Every branch up to the stores is uniform over the warp: the shuffles
  // below need all of its lanes.
  if (row_index >= static_cast<int64_t>(params.num_tokens) * params.num_heads) return;
  // The rows fit 32 bits (the launcher checks it): a 32-bit division.
  const int row32 = static_cast<int>(row_index);
  const int token = row32 / params.num_heads;
  const int head = row32 % params.num_heads;

  const int64_t slot =
      params.slot_mapping_is_int64
          ? static_cast<const int64_t*>(params.slot_mapping_ptr)[token * params.slot_mapping_stride]
          : static_cast<const int32_t*>(
                params.slot_mapping_ptr)[token * params.slot_mapping_stride];
  if (slot == -1) return;  // padding
  QUILL_DEVICE_CHECK_VALUE(slot >= 0 && slot < params.num_slots, "token", token, "slot", slot);
  const int64_t page = slot >> params.page_shift;
  const int64_t offset = slot & ((int64_t{1} << params.page_shift) - 1);
  uint8_t* row = static_cast<uint8_t*>(params.kcache_ptr) + page * params.page_stride_bytes +
                 offset * params.token_stride_bytes + head * params.head_stride_bytes;
  const uint16_t* latent = static_cast<const uint16_t*>(params.kv_latent_ptr) +
                           token * params.latent_token_stride + head * params.latent_head_stride;
  const uint16_t* rope = static_cast<const uint16_t*>(params.k_rope_ptr) +
                         token * params.rope_token_stride + head * params.rope_head_stride;

  if constexpr (Format == Kv_cache_format::k16Bit) {
    // A copy of the bits: 72 vectors of 16 bytes, latent then rotary.
    store16(row + 16 * lane, load16(latent + 8 * lane));
    store16(row + 512 + 16 * lane, load16(latent + 256 + 8 * lane));
    if (lane < kKvRopeChannels / 8) {
      store16(row + 2 * kKvLatentChannels + 16 * lane, load16(rope + 8 * lane));
    }
  } else {
    float x0[8];
    float x1[8];
    unpack<Input>(load16(latent + 8 * lane), x0);
    unpack<Input>(load16(latent + 256 + 8 * lane), x1);

    if constexpr (Format == Kv_cache_format::kFp8Flat) {
      const float k_scale = *params.k_scale_ptr;
      // Also refuses NaN: both comparisons are false for it.
      QUILL_DEVICE_CHECK_VALUE(k_scale > 0.0f && k_scale <= FLT_MAX, nullptr, 0, "k_scale",
                               k_scale);
      store_latent_codes(row, lane, x0, x1, k_scale, k_scale);
      // The rotary channels are codes too: lanes 0..3 take 16 each.
      if (lane < kKvRopeChannels / 16) {
        float r0[8];
        float r1[8];
        unpack<Input>(load16(rope + 16 * lane), r0);
        unpack<Input>(load16(rope + 16 * lane + 8), r1);
        const uint2 c0 = encode8(r0, k_scale);
        const uint2 c1 = encode8(r1, k_scale);
        store16(row + kKvLatentChannels + 16 * lane, make_uint4(c0.x, c0.y, c1.x, c1.y));
      }
    } else {
      static_assert(Format == Kv_cache_format::kFp8Grouped);
      // Group of vector l: l / 16 in the first half of the row, 2 + l / 16 in
      // the second: the amax of a group is reduced over 16 lanes.
      float amax0 = finite_amax(x0);
      float amax1 = finite_amax(x1);
      for (int mask = 8; mask >= 1; mask /= 2) {
        amax0 = fmaxf(amax0, __shfl_xor_sync(kFullMask, amax0, mask));
        amax1 = fmaxf(amax1, __shfl_xor_sync(kFullMask, amax1, mask));
      }
      const float scale0 = __fdiv_rn(amax0, kE4m3Max);
      const float scale1 = __fdiv_rn(amax1, kE4m3Max);
      // A group without a nonzero finite value stores scale 0 and codes of
      // +-0 (or NaN for its non-finite values): it decodes to its zeros.
      store_latent_codes(row, lane, x0, x1, amax0 > 0.0f ? scale0 : 1.0f,
                         amax1 > 0.0f ? scale1 : 1.0f);
      // Lane 0 holds the scales of groups 0 and 2, lane 16 those of 1 and 3.
      const float scale_g1 = __shfl_sync(kFullMask, scale0, 16);
      const float scale_g3 = __shfl_sync(kFullMask, scale1, 16);
      if (lane == 0) {
        *reinterpret_cast<float4*>(row + kFp8GroupedScalesOffset) =
            make_float4(scale0, scale_g1, scale1, scale_g3);
      }
      if (lane < kFp8GroupedRopeChannels / 8) {
        uint4 v = load16(rope + 8 * lane);
        if constexpr (Input == Kv_input_type::kFp16) {
          // Rounded to nearest even bf16.
          float r[8];
          unpack<Input>(v, r);
          uint32_t words[4];
          for (int i = 0; i < 4; ++i) {
            words[i] = static_cast<uint32_t>(cutlass::bfloat16_t(r[2 * i]).raw()) |
                       (static_cast<uint32_t>(cutlass::bfloat16_t(r[2 * i + 1]).raw()) << 16);
          }
          v = make_uint4(words[0], words[1], words[2], words[3]);
        }
        store16(row + kFp8GroupedRopeOffset + 16 * lane, v);
      }
    }
  }
}

template <Kv_cache_format Format, Kv_input_type Input>
void launch(const Kv_cache_write_params& params, cudaStream_t stream) {
  const int64_t rows = static_cast<int64_t>(params.num_tokens) * params.num_heads;
  const int64_t blocks = (rows + kWriteWarpsPerBlock - 1) / kWriteWarpsPerBlock;
  quill_platform::launch_kernel(write_kv_cache_kernel<Format, Input>,
                                dim3(static_cast<unsigned int>(blocks)),
                                dim3(32 * kWriteWarpsPerBlock), 0, stream, params);
}

}  // namespace quill

Launch_status write_kv_cache_func(const Kv_cache_write_params& params, Kv_cache_format format,
                                  Kv_input_type input_type, cudaStream_t stream) {
  QUILL_REFUSE_UNLESS(params.num_tokens > 0 && params.num_heads > 0);
  QUILL_REFUSE_UNLESS(params.page_shift >= 0 && (1 << params.page_shift) <= kMaxWritePageBlockSize);
  QUILL_REFUSE_UNLESS(is_16_byte_aligned(params.kv_latent_ptr));
  QUILL_REFUSE_UNLESS(is_16_byte_aligned(params.k_rope_ptr));
  QUILL_REFUSE_UNLESS(is_16_byte_aligned(params.kcache_ptr));
  QUILL_REFUSE_UNLESS(is_16_byte_multiple(2 * params.latent_token_stride) &&
                      is_16_byte_multiple(2 * params.latent_head_stride) &&
                      is_16_byte_multiple(2 * params.rope_token_stride) &&
                      is_16_byte_multiple(2 * params.rope_head_stride));
  QUILL_REFUSE_UNLESS(is_16_byte_multiple(params.page_stride_bytes) &&
                      is_16_byte_multiple(params.token_stride_bytes) &&
                      is_16_byte_multiple(params.head_stride_bytes));
  QUILL_REFUSE_UNLESS(format != Kv_cache_format::kFp8Flat || params.k_scale_ptr != nullptr);
  QUILL_REFUSE_UNLESS(static_cast<int64_t>(params.num_tokens) * params.num_heads <= INT32_MAX);
  QUILL_REFUSE_UNLESS(format == Kv_cache_format::k16Bit || format == Kv_cache_format::kFp8Flat ||
                      format == Kv_cache_format::kFp8Grouped);

  const bool bf16 = input_type == Kv_input_type::kBf16;
  switch (format) {
    case Kv_cache_format::k16Bit:
      // A copy of the bits, whatever the 16-bit type.
      quill::launch<Kv_cache_format::k16Bit, Kv_input_type::kBf16>(params, stream);
      break;
    case Kv_cache_format::kFp8Flat:
      bf16 ? quill::launch<Kv_cache_format::kFp8Flat, Kv_input_type::kBf16>(params, stream)
           : quill::launch<Kv_cache_format::kFp8Flat, Kv_input_type::kFp16>(params, stream);
      break;
    case Kv_cache_format::kFp8Grouped:
      bf16 ? quill::launch<Kv_cache_format::kFp8Grouped, Kv_input_type::kBf16>(params, stream)
           : quill::launch<Kv_cache_format::kFp8Grouped, Kv_input_type::kFp16>(params, stream);
      break;
  }
  return QUILL_LAST_LAUNCH_STATUS();
}
