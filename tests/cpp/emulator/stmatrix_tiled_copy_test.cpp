// stmatrix through CuTe on the emulated device, as an attention epilogue uses
// it: the 64x64 accumulator fragment of the SM90 m64n64 MMA, converted to 16
// bits, goes to a 128-byte-swizzled shared tile by make_tiled_copy_C and
// cute::copy: row-major with the x4 atom, column-major with the transposed x4
// atom (the narrower forms share the mechanism; stmatrix_test.cpp covers
// their stores). Each element must land at the byte the hardware's swizzle
// gives for its row and column.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <vector>

#include "quill_platform/device.h"
#include "quill_platform/fences.h"
#include "quill_platform/stmatrix.h"
#include "test_support.h"

namespace {

using namespace cute;

constexpr int kTileBytes = 64 * 64 * 2;

// Only the MMA's layouts are used (the tiled copy follows its accumulator),
// so CuTe's own atom serves; no MMA is issued.
using Tiled_mma = decltype(make_tiled_mma(
    SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>{}));

// K-major: rows of 64 elements (128 bytes); M-major: columns of 64 elements.
using K_major_tile =
    decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<std::uint16_t>{}, Shape<_64, _64>{}));
using M_major_tile =
    decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<std::uint16_t>{}, Shape<_64, _64>{}));

__host__ __device__ std::uint16_t element_code(int row, int col) {
  return static_cast<std::uint16_t>(0x4000 | row << 6 | col);
}

// The 128-byte swizzle on the byte offset of (row, col): the 16-byte chunk
// index (bits 4..6) is XORed with the 128-byte line index mod 8 (bits 7..9).
int swizzle_128b(int byte) { return byte ^ ((byte >> 7) & 7) << 4; }
int k_major_byte(int row, int col) { return swizzle_128b(row * 128 + col * 2); }
int m_major_byte(int row, int col) { return swizzle_128b(col * 128 + row * 2); }

// The byte of (row, col) in a shared tile laid out as Tile, by CuTe; the
// swizzle acts on address bits, so the probe starts on a 1024-byte boundary.
template <class Tile>
int layout_byte(int row, int col) {
  alignas(1024) static std::uint16_t probe[64 * 64];
  auto tile = make_tensor(make_smem_ptr(probe), Tile{});
  return static_cast<int>(reinterpret_cast<std::uint8_t*>(&tile(row, col)) -
                          reinterpret_cast<std::uint8_t*>(probe));
}

template <class Store_op, class Tile>
__global__ void epilogue_kernel(std::uint8_t* tile_out) {
  auto* smem = quill_platform::dynamic_shared_memory<std::uint16_t>();
  const int t = threadIdx.x;
  Tiled_mma mma;
  auto accumulator = partition_fragment_C(mma, Shape<_64, _64>{});
  auto values = make_fragment_like<std::uint16_t>(accumulator);
  // The accumulator fragment of m64nN: thread t (warp w, lane l) holds
  // d[4j + 2a + b] = D[16w + l/4 + 8a][8j + 2(l%4) + b].
  const int w = t / 32;
  const int l = t % 32;
  for (int j = 0; j < 8; ++j) {
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        values(4 * j + 2 * a + b) = element_code(16 * w + l / 4 + 8 * a, 8 * j + 2 * (l % 4) + b);
      }
    }
  }
  auto tile = make_tensor(make_smem_ptr(smem), Tile{});
  auto store = make_tiled_copy_C(Copy_Atom<Store_op, std::uint16_t>{}, mma);
  auto thread_store = store.get_slice(t);
  copy(store, thread_store.retile_S(values), thread_store.partition_D(tile));
  // Where a wgmma would read the tile next.
  quill_platform::fence_view_async_shared();
  __syncthreads();
  if (t == 0) std::memcpy(tile_out, smem, kTileBytes);
}

struct Epilogue_case {
  const char* name;
  void (*kernel)(std::uint8_t*);
  bool m_major;
  friend void PrintTo(const Epilogue_case& c, std::ostream* os) { *os << c.name; }
};

class StmatrixTiledCopy : public testing::TestWithParam<Epilogue_case> {};

TEST_P(StmatrixTiledCopy, PutsEveryAccumulatorElementAtItsSwizzledByte) {
  const Epilogue_case& c = GetParam();
  std::vector<std::uint8_t> tile(kTileBytes);
  {
    const Declared_buffers declared(tile);
    quill_platform::launch_kernel(c.kernel, dim3(1), dim3(128), kTileBytes, nullptr, tile.data());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int row = 0; row < 64; ++row) {
    for (int col = 0; col < 64; ++col) {
      const int byte = c.m_major ? m_major_byte(row, col) : k_major_byte(row, col);
      // The shared layout the kernel copied into names the same byte.
      ASSERT_EQ(
          c.m_major ? layout_byte<M_major_tile>(row, col) : layout_byte<K_major_tile>(row, col),
          byte)
          << "row " << row << " col " << col;
      std::uint16_t stored;
      std::memcpy(&stored, &tile[byte], 2);
      ASSERT_EQ(stored, element_code(row, col)) << "row " << row << " col " << col;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Atoms, StmatrixTiledCopy,
    testing::Values(Epilogue_case{"X4IntoKMajor",
                                  epilogue_kernel<quill_platform::SM90_U32x4_STSM_N, K_major_tile>,
                                  false},
                    Epilogue_case{"X4TransIntoMMajor",
                                  epilogue_kernel<quill_platform::SM90_U16x8_STSM_T, M_major_tile>,
                                  true}),
    Case_name{});

}  // namespace
