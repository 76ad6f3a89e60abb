// The attention kernel's shared storage: its size is the 230400 bytes the
// launcher requests, and the CuTe layouts put every tile element where the
// 128-byte swizzled slab layout of the MMA descriptors expects it.

#include <cutlass/numeric_types.h>
#include <gtest/gtest.h>

#include <cstddef>

#include "attention/traits.h"

namespace {

using Traits = quill::Mla_kernel_traits<cutlass::bfloat16_t>;
using Storage = quill::SharedStorageMLA<Traits>;

// Byte offset of element (row, column) in a tile of 64-column slabs of
// 64 rows x 128 bytes, each row's 16-byte chunks permuted by XOR with row % 8.
std::size_t slab_offset(int row, int column, int rows) {
  const int slab = column / 64;
  const int chunk = (column % 64) / 8;
  return static_cast<std::size_t>(slab) * rows * 128 + row * 128 + 16 * (chunk ^ (row % 8)) +
         2 * (column % 8);
}

TEST(SharedStorage, FillsTheRequestedDynamicSharedMemoryExactly) {
  EXPECT_EQ(sizeof(Storage), 230400u);
  Storage s;
  const auto base = reinterpret_cast<const char*>(&s);
  EXPECT_EQ(reinterpret_cast<const char*>(s.smem_k.data()) - base, 64 * 576 * 2);
  EXPECT_EQ(reinterpret_cast<const char*>(s.smem_p.data()) - base, 3 * 64 * 576 * 2);
  EXPECT_EQ(reinterpret_cast<const char*>(s.smem_scale.data()) - base, 3 * 64 * 576 * 2 + 8192);
  // The staging tile of the epilogue stays inside the query tile and key
  // buffer 0, and starts on a swizzle period.
  const auto o = reinterpret_cast<const char*>(s.smem_o.data()) - base;
  EXPECT_EQ(o % 1024, 0);
  EXPECT_LE(o + static_cast<long>(sizeof(float)) * 64 * 512, 2 * 64 * 576 * 2);
}

// Byte offset that CuTe gives element (i, j) of a shared-memory tensor with
// `layout`: the swizzle of these layouts acts on the address, so it is seen
// through a tensor on a shared-memory pointer aligned to the swizzle period.
template <class Layout>
std::size_t cute_offset(Layout layout, int i, int j) {
  alignas(1024) static cutlass::bfloat16_t tile[64 * 576];
  auto tensor = cute::make_tensor(cute::make_smem_ptr(tile), layout);
  return reinterpret_cast<const char*>(&tensor(i, j)) - reinterpret_cast<const char*>(tile);
}

template <class Layout>
void expect_slab_layout(Layout layout, int rows, int columns) {
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      ASSERT_EQ(cute_offset(layout, row, column), slab_offset(row, column, rows))
          << "row " << row << " column " << column;
    }
  }
}

TEST(SharedStorage, QueryKeyAndOutputTilesAreSwizzledSlabs) {
  expect_slab_layout(Traits::SmemLayoutQ{}, 64, 576);
  expect_slab_layout(Traits::SmemLayoutK{}, 64, 576);
  expect_slab_layout(Traits::SmemLayoutO{}, 64, 512);
}

TEST(SharedStorage, ValueTileIsTheKeyTileReadInPlace) {
  const Traits::SmemLayoutV v{};
  for (int column = 0; column < 512; ++column) {
    for (int token = 0; token < 64; ++token) {
      ASSERT_EQ(cute_offset(v, column, token), slab_offset(token, column, 64));
    }
  }
}

}  // namespace
