// wgmma register fragments: the thread and register that the emulator
// reads and writes for each matrix element are those of CuTe's thread-value
// layouts, CLayout_64xN for the accumulators and ALayout_64x16 for the
// register A operand, which map (thread, value) to the column-major index
// of the matrix.

#include "quill_emu/gmma_fragment.h"

#include <gtest/gtest.h>

#include <cute/atom/mma_traits_sm90_gmma.hpp>

namespace {

using namespace cute;

template <class Layout>
void expect_same_map(const Layout& layout, int rows, int values,
                     quill_emu::gmma::Element (*element)(int, int)) {
  for (int t = 0; t < 128; ++t) {
    for (int v = 0; v < values; ++v) {
      const int index = layout(t, v);
      const quill_emu::gmma::Element e = element(t, v);
      ASSERT_EQ(e.row, index % rows) << "thread " << t << " value " << v;
      ASSERT_EQ(e.column, index / rows) << "thread " << t << " value " << v;
    }
  }
}

TEST(AccumulatorFragment, IsCuTesCLayoutForN64) {
  expect_same_map(GMMA::CLayout_64x64{}, 64, 32, quill_emu::gmma::accumulator_element);
}

TEST(AccumulatorFragment, IsCuTesCLayoutForN256) {
  expect_same_map(GMMA::CLayout_64x256{}, 64, 128, quill_emu::gmma::accumulator_element);
}

TEST(RegisterAFragment, IsCuTesALayout64x16) {
  expect_same_map(GMMA::ALayout_64x16{}, 64, 8, quill_emu::gmma::register_a_element);
}

}  // namespace
