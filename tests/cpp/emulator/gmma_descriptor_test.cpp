// wgmma matrix descriptors: for every element of every instruction's
// operand, the shared-window byte that the emulator decodes from the
// descriptor CuTe hands to the atom is the byte where CuTe's layout puts
// that element. The tiles are those of the attention kernel (64 x 576
// query and key tiles in 128-byte swizzle, K-major; the first 512 columns of
// the key tile seen MN-major as the value operand) and one 64 x 64 tile of
// every other canonical layout.

#include "quill_emu/gmma_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cute/tensor.hpp>
#include <ostream>
#include <string>

#include "quill_platform/device.h"
#include "quill_platform/gmma.h"
#include "test_support.h"

namespace {

using namespace cute;
using quill_emu::gmma::Major;
using bf16 = cutlass::bfloat16_t;
using f16 = cutlass::half_t;

struct Address_check {
  long elements = 0;
  long mismatches = 0;
  char first[160] = {};
};

// Decodes the descriptors of the operand `which` of `tile` (A or B of one
// warpgroup's tiled MMA) and compares every element's address.
template <class TiledMma, class Tile>
void compare_descriptors(const TiledMma& mma, const Tile& tile, bool operand_b, Major major,
                         Address_check& check) {
  auto thread_mma = mma.get_slice(0);
  auto compare = [&](const auto& descriptors, int rows) {
    for (int i = 0; i < size<1>(descriptors); ++i) {
      for (int kk = 0; kk < size<2>(descriptors); ++kk) {
        const std::uint64_t bits = descriptors(0, i, kk);
        const auto descriptor = quill_emu::gmma::decode_descriptor(bits);
        for (int row = 0; row < rows; ++row) {
          for (int column = 0; column < 16; ++column) {
            const std::uint32_t decoded =
                quill_emu::gmma::element_address(descriptor, major, row, column);
            const std::uint32_t laid_out =
                quill_emu::shared_window_offset(&tile(i * rows + row, kk * 16 + column));
            ++check.elements;
            if (decoded == laid_out) continue;
            if (check.mismatches++ == 0) {
              std::snprintf(check.first, sizeof check.first,
                            "instruction tile (%d, %d) element (%d, %d): decoded 0x%x, CuTe 0x%x",
                            i, kk, row, column, decoded, laid_out);
            }
          }
        }
      }
    }
  };
  if (operand_b) {
    compare(thread_mma.partition_fragment_B(tile), int{tile_size<1>(mma)});
  } else {
    compare(thread_mma.partition_fragment_A(tile), 64);
  }
}

template <class Atom, class Layout, bool operand_b, Major major>
__global__ void descriptor_kernel(Address_check* check) {
  using Element = typename MMA_Traits<Atom>::ValTypeB;
  auto tile =
      make_tensor(make_smem_ptr(quill_platform::dynamic_shared_memory<Element>()), Layout{});
  compare_descriptors(make_tiled_mma(Atom{}), tile, operand_b, major, *check);
}

struct Layout_case {
  const char* name;
  void (*kernel)(Address_check*);
  std::size_t bytes;
  friend void PrintTo(const Layout_case& c, std::ostream* os) { *os << c.name; }
};

template <class Atom, class Layout, bool operand_b, Major major>
Layout_case layout_case(const char* name) {
  using Element = typename MMA_Traits<Atom>::ValTypeB;
  return Layout_case{name, descriptor_kernel<Atom, Layout, operand_b, major>,
                     cosize_v<Layout> * sizeof(Element)};
}

using Ss_kk = quill_platform::MMA_64x64x16_F32BF16BF16_SS<GMMA::Major::K, GMMA::Major::K>;
using Ss_mnmn = quill_platform::MMA_64x64x16_F32F16F16_SS<GMMA::Major::MN, GMMA::Major::MN>;
using Rs_kmn = quill_platform::MMA_64x256x16_F32BF16BF16_RS<GMMA::Major::K, GMMA::Major::MN>;

// The attention kernel's query and key tiles, and its value view of the key
// tile: element (c, j) is key column c of token j.
using Key_tile = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, Int<576>>{}));
using Value_view =
    decltype(composition(Key_tile{}, make_layout(Shape<Int<512>, _64>{}, GenRowMajor{})));

template <template <class> class Atom_layout>
using Tile_64x64 = decltype(tile_to_shape(Atom_layout<bf16>{}, Shape<_64, _64>{}));

class DescriptorAddresses : public Emulated_device_param_test<Layout_case> {};

TEST_P(DescriptorAddresses, AreWhereCuTeLaysOutEveryElement) {
  const Layout_case& c = GetParam();
  ASSERT_EQ(cudaFuncSetAttribute(c.kernel, cudaFuncAttributeMaxDynamicSharedMemorySize,
                                 static_cast<int>(c.bytes)),
            cudaSuccess);
  Address_check check;
  {
    const Declared_buffers declared(check);
    quill_platform::launch_kernel(c.kernel, dim3(1), dim3(1), c.bytes, nullptr, &check);
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_GT(check.elements, 0);
  EXPECT_EQ(check.mismatches, 0) << "of " << check.elements << "; first: " << check.first;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, DescriptorAddresses,
    testing::Values(
        layout_case<Ss_kk, Key_tile, false, Major::k>("QueryTileAsA_K_SW128_64x576"),
        layout_case<Ss_kk, Key_tile, true, Major::k>("KeyTileAsB_K_SW128_64x576"),
        layout_case<Rs_kmn, Value_view, true, Major::mn>("ValueViewAsB_MN_SW128_512x64"),
        layout_case<Ss_kk, Tile_64x64<GMMA::Layout_K_INTER_Atom>, true, Major::k>("K_INTER"),
        layout_case<Ss_kk, Tile_64x64<GMMA::Layout_K_SW32_Atom>, true, Major::k>("K_SW32"),
        layout_case<Ss_kk, Tile_64x64<GMMA::Layout_K_SW64_Atom>, false, Major::k>("K_SW64"),
        layout_case<Ss_mnmn, Tile_64x64<GMMA::Layout_MN_INTER_Atom>, true, Major::mn>("MN_INTER"),
        layout_case<Ss_mnmn, Tile_64x64<GMMA::Layout_MN_SW32_Atom>, false, Major::mn>("MN_SW32"),
        layout_case<Ss_mnmn, Tile_64x64<GMMA::Layout_MN_SW64_Atom>, true, Major::mn>("MN_SW64"),
        layout_case<Ss_mnmn, Tile_64x64<GMMA::Layout_MN_SW128_Atom>, false, Major::mn>("MN_SW128")),
    Case_name{});

// The value view reads the key tile in place: the same bytes, transposed.
__global__ void value_view_kernel(long* mismatches) {
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  auto key = make_tensor(make_smem_ptr(smem), Key_tile{});
  auto value = make_tensor(make_smem_ptr(smem), Value_view{});
  for (int c = 0; c < 512; ++c) {
    for (int j = 0; j < 64; ++j) *mismatches += &value(c, j) != &key(j, c);
  }
}

TEST(ValueView, IsTheKeyTileTransposed) {
  constexpr int bytes = 64 * 576 * 2;
  ASSERT_EQ(
      cudaFuncSetAttribute(value_view_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes),
      cudaSuccess);
  long mismatches = 0;
  {
    const Declared_buffers declared(mismatches);
    quill_platform::launch_kernel(value_view_kernel, dim3(1), dim3(1), bytes, nullptr, &mismatches);
  }
  EXPECT_EQ(mismatches, 0);
}

// A 128-byte-swizzled tile that starts 128 b bytes past a 1024-byte boundary
// holds its data in the pattern of the absolute address (as CuTe's layout
// and TMA place it); the descriptor reads it with base offset b.
__global__ void base_offset_kernel(Address_check* check) {
  bf16* smem = quill_platform::dynamic_shared_memory<bf16>();
  for (int b = 1; b < 8; ++b) {
    auto tile = make_tensor(make_smem_ptr(smem + 1024 + 64 * b),
                            tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
    auto descriptors = make_tiled_mma(Ss_kk{}).get_slice(0).partition_fragment_A(tile);
    for (int kk = 0; kk < size<2>(descriptors); ++kk) {
      GmmaDescriptor descriptor = descriptors(0, 0, kk);
      descriptor.bitfield.base_offset_ = b;
      const auto decoded = quill_emu::gmma::decode_descriptor(descriptor);
      for (int row = 0; row < 64; ++row) {
        for (int column = 0; column < 16; ++column) {
          ++check->elements;
          check->mismatches += quill_emu::gmma::element_address(decoded, Major::k, row, column) !=
                               quill_emu::shared_window_offset(&tile(row, kk * 16 + column));
        }
      }
    }
  }
}

TEST(DescriptorBaseOffset, ReadsATileThatStartsInsideTheSwizzlePattern) {
  constexpr int bytes = 4 * 8192;
  Address_check check;
  {
    const Declared_buffers declared(check);
    quill_platform::launch_kernel(base_offset_kernel, dim3(1), dim3(1), bytes, nullptr, &check);
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(check.mismatches, 0) << "of " << check.elements;
}

}  // namespace
