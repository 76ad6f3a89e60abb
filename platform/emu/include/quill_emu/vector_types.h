// The CUDA vector types that kernels use for wide loads and stores.
#pragma once

#include <cstdint>

// Plain aggregates aligned to their full size, 16 or 8 bytes, so an address accessed through one
// must be a multiple of that; the make functions fill members in argument order.
struct alignas(16) int4 {
  int x, y, z, w;
};
struct alignas(16) uint4 {
  unsigned int x, y, z, w;
};
struct alignas(16) float4 {
  float x, y, z, w;
};
// Two ints alone would need only 4-byte alignment.
struct alignas(8) int2 {
  int x, y;
};
struct alignas(8) float2 {
  float x, y;
};

inline int4 make_int4(int x, int y, int z, int w) { return int4{x, y, z, w}; }
// A negative int argument wraps modulo 2^32: -1 is stored as 4294967295.
inline uint4 make_uint4(unsigned int x, unsigned int y, unsigned int z, unsigned int w) {
  return uint4{x, y, z, w};
}
inline float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }
inline int2 make_int2(int x, int y) { return int2{x, y}; }
inline float2 make_float2(float x, float y) { return float2{x, y}; }
