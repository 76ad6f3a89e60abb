// The warpgroup matrix multiply-accumulate unit (wgmma) of the emulated
// device, behind the CuTe atoms of quill_platform/gmma.h.
//
// What a kernel sees is what the hardware guarantees and no more:
// - an instruction is issued by each of the 128 threads of a warpgroup for its
//   own fragment; the product is computed once, for the whole warpgroup, when
//   the first thread waits on its commit group after all 128 have committed it;
// - from issue until that thread's covering wait, its accumulator registers
//   read as NaN; the wait writes the results;
// - the shared-memory operands and the A registers (register-A form) are read
//   at that wait, so a kernel that changes them before it gets a wrong answer;
// - chained instructions on the same accumulators (k-slices with scale-d 1)
//   add onto the pending result, not onto the NaN in the registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace quill_emu::gmma {

enum class Element_type : std::uint8_t { bf16, f16 };

// Which extent of a shared operand is contiguous in 16-byte chunks: K
// (K-major) or M/N (MN-major, the transposed form; 16-bit types only).
enum class Major : std::uint8_t { k, mn };

// One form of wgmma.mma_async: m64nNk16 with f32 accumulators.
struct Instruction {
  int n;  // 64 or 256 here; any multiple of 8 up to 256 decodes
  Element_type type;
  bool register_a;  // A from registers (RS) rather than a descriptor (SS)
  Major major_a;
  Major major_b;
  bool negate_a;  // the instruction's imm-scale-a / imm-scale-b of -1
  bool negate_b;
};

// A thread's registers of one operand, as an atom receives them: references
// into its fragment. When `consecutive`, only addresses[0] is read: register
// i is at addresses[0] + i.
template <class T>
struct Registers {
  T* const* addresses;
  int count;
  bool consecutive;
};

namespace fragment_detail {
template <class T, std::size_t... I, class... Rest>
inline bool consecutive_after(const T& first, std::index_sequence<I...>, const Rest&... rest) {
  const auto base = reinterpret_cast<std::uintptr_t>(&first);
  return ((reinterpret_cast<std::uintptr_t>(&rest) == base + (I + 1) * sizeof(T)) & ...);
}
}  // namespace fragment_detail

// Whether the references are consecutive elements of one array. CuTe's
// fragments hand an atom consecutive elements, which the compiler proves
// where the atom is inlined, so the check costs nothing there.
template <class T, class... Rest>
inline bool consecutive(const T& first, const Rest&... rest) {
  return fragment_detail::consecutive_after(first, std::index_sequence_for<Rest...>{}, rest...);
}

// The calling thread's part of one instruction. `a` holds the four A
// registers (register-A form; count 0 otherwise), `accumulators` the n/2 f32
// registers of its accumulator fragment, in the fragment order of
// accumulator_element (gmma_fragment.h). `accumulate` is scale-d: false
// means D = A B, true D = A B + D.
void issue(const Instruction& instruction, std::uint64_t descriptor_a,
           Registers<const std::uint32_t> a, std::uint64_t descriptor_b,
           Registers<float> accumulators, bool accumulate);

// wgmma.fence: orders the calling thread's earlier register accesses before
// its later instructions.
void fence();
// wgmma.commit_group: the calling thread's instructions since its last
// commit form its next group.
void commit_group();
// wgmma.wait_group `pending`: returns when at most `pending` of the calling
// thread's committed groups remain outstanding, their results in its
// registers.
void wait_group(int pending);

}  // namespace quill_emu::gmma
