// The layouts of a key-cache token row that the attention kernels read and
// the cache writer writes. They are data formats that engines own and store:
// every offset here is part of the format, not a choice of the kernels.
#pragma once

#include <cstdint>

enum class Kv_cache_format : int32_t {
  k16Bit = 0,      // 576 channels of the query's element type (bf16 or fp16)
  kFp8Flat = 1,    // 576 e4m3 channels; true value = code x one float32 k_scale
  kFp8Grouped = 2  // 656 bytes: 512 e4m3 latent channels, 4 float32 group
                   // scales, 64 bf16 rotary channels
};

// Flat fp8: one byte per channel.
inline constexpr int kFp8FlatRowBytes = 576;

// Grouped fp8, byte offsets within a token's 656-byte row.
inline constexpr int kFp8GroupedRowBytes = 656;
inline constexpr int kFp8GroupedLatentChannels = 512;  // bytes [0, 512): e4m3 codes
inline constexpr int kFp8GroupedScalesOffset = 512;    // bytes [512, 528): float32 scales
inline constexpr int kFp8GroupedRopeOffset = 528;      // bytes [528, 656): bf16 rotary
inline constexpr int kFp8GroupedRopeChannels = 64;
inline constexpr int kFp8GroupSize = 128;  // latent channels per scale
inline constexpr int kFp8Groups = 4;

// Largest finite e4m3 magnitude (S.1111.110); S.1111.111 is NaN, and the
// format has no infinities.
inline constexpr float kE4m3Max = 448.0f;
