// Register fragments of wgmma on a warpgroup: which matrix element each
// thread's register holds. Thread t of the warpgroup, warp w = t / 32,
// lane l = t % 32.
#pragma once

namespace quill_emu::gmma {

struct Element {
  int row;
  int column;
};

// Accumulator of m64nN: value v = 4 j + 2 a + b (j < N / 8, a, b < 2) is
// D[16 w + l / 4 + 8 a][8 j + 2 (l % 4) + b].
constexpr Element accumulator_element(int thread, int value) {
  const int warp = thread / 32, lane = thread % 32;
  const int j = value / 4, a = value / 2 % 2, b = value % 2;
  return {16 * warp + lane / 4 + 8 * a, 8 * j + 2 * (lane % 4) + b};
}

// Register A of m64k16 for 16-bit types: value v (register v / 2, low half
// first) is A[16 w + l / 4 + 8 a][2 (l % 4) + b + 8 c] for v = b + 2 a + 4 c.
constexpr Element register_a_element(int thread, int value) {
  const int warp = thread / 32, lane = thread % 32;
  const int b = value % 2, a = value / 2 % 2, c = value / 4;
  return {16 * warp + lane / 4 + 8 * a, 2 * (lane % 4) + b + 8 * c};
}

}  // namespace quill_emu::gmma
