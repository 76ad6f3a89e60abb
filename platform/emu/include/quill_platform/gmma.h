// Warpgroup matrix multiply-accumulate (wgmma) of kernel code on the
// emulated device: atoms with the register signatures of CuTe's SM90 GMMA
// atoms, whose MMA_Traits inherit the real atoms' traits, so make_tiled_mma,
// partition_fragment_A/B/C, CuTe's descriptor construction and cute::gemm
// work unchanged; only the instruction itself is the emulator's
// (quill_emu/gmma.h). Kernel code names these quill_platform:: explicitly:
// an unqualified warpgroup_fence_operand(tensor) would find CuTe's by
// argument-dependent lookup.
#pragma once

#include <cstdint>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include "quill_emu/gmma.h"

namespace quill_platform {
namespace gmma_detail {

using Major = cute::SM90::GMMA::Major;
using ScaleIn = cute::SM90::GMMA::ScaleIn;
using ScaleOut = cute::SM90::GMMA::ScaleOut;

// Covers both of CuTe's majors, K and MN: whatever is not MN becomes k. It is constexpr because
// the `instruction` variable below calls it in a constant initializer.
constexpr quill_emu::gmma::Major major_of(Major major) {
  return major == Major::MN ? quill_emu::gmma::Major::mn : quill_emu::gmma::Major::k;
}

// One compile-time description for each combination of template arguments, copied by the atoms'
// fma. The initializer is positional, so its order must follow the fields of
// quill_emu::gmma::Instruction: swapping the two majors or the two scale flags would still
// compile. The scales become negation flags, ScaleIn::One giving false and ScaleIn::Neg true. N is
// the one extent passed, since the atoms here share m64 and k16 and differ in n, 64 or 256.
template <int N, quill_emu::gmma::Element_type type, bool register_a, Major tnspA, Major tnspB,
          ScaleIn scaleA, ScaleIn scaleB>
inline constexpr quill_emu::gmma::Instruction instruction{
    N,
    type,
    register_a,
    major_of(tnspA),
    major_of(tnspB),
    scaleA == ScaleIn::Neg,
    scaleB == ScaleIn::Neg,
};

// Issues one instruction with its accumulators handed over by reference:
// as one array when they are consecutive (as CuTe's fragments hand them),
// else one address each.
template <class... D>
inline void issue_accumulating(const quill_emu::gmma::Instruction& form, std::uint64_t desc_a,
                               quill_emu::gmma::Registers<const std::uint32_t> a,
                               std::uint64_t desc_b, bool accumulate, float& first, D&... rest) {
  // Splitting `first` from the pack requires at least one accumulator and names the start of a
  // possible run. The count follows from the argument list: 1 + 31 = 32 for n64, 1 + 127 = 128 for
  // n256.
  constexpr int kCount = 1 + sizeof...(D);
  // Decided from the addresses on each call, since fma receives separate references and does not
  // know how the caller stored them. Accumulators in scattered variables, or in an array but
  // passed in another order, take the second branch and issue the same instruction with a longer
  // address list.
  if (quill_emu::gmma::consecutive(first, rest...)) {
    // The register list is a list of addresses, so even a single run is passed as a pointer to a
    // pointer. `base` is a local, so &base is valid only until issue returns.
    float* const base = &first;
    // With `true`, one address stands for kCount floats, element i lying at base + i. With
    // `false`, as in the other branch, the list has to hold kCount addresses.
    quill_emu::gmma::issue(form, desc_a, a, desc_b, {&base, kCount, true}, accumulate);
  } else {
    // Slot i is the address of accumulator i in argument order, the order of the thread's
    // fragment; a changed order would put results into the wrong matrix elements. Holding
    // addresses instead of values lets the results reach the caller's variables.
    float* const accumulators[] = {&first, &rest...};
    quill_emu::gmma::issue(form, desc_a, a, desc_b, {accumulators, kCount, false}, accumulate);
  }
}

// m64n64k16, A and B from shared memory.
template <quill_emu::gmma::Element_type type, Major tnspA, Major tnspB, ScaleIn scaleA,
          ScaleIn scaleB>
struct Mma_64x64x16_ss {
  using DRegisters = void;
  using ARegisters = std::uint64_t[1];
  using BRegisters = std::uint64_t[1];
  using CRegisters = float[32];

  // CuTe's unpacking calls fma by position: A, B, the accumulators, then the scale, so the
  // parameter order is part of the interface. The count is the thread's share of the result: 64 x
  // 64 = 4096 elements over the 128 threads of a warpgroup are 32 each. The accumulators are input
  // and output at once, listed in CRegisters, while DRegisters is void.
  static void fma(std::uint64_t const& desc_a, std::uint64_t const& desc_b, float& d00, float& d01,
                  float& d02, float& d03, float& d04, float& d05, float& d06, float& d07,
                  float& d08, float& d09, float& d10, float& d11, float& d12, float& d13,
                  float& d14, float& d15, float& d16, float& d17, float& d18, float& d19,
                  float& d20, float& d21, float& d22, float& d23, float& d24, float& d25,
                  float& d26, float& d27, float& d28, float& d29, float& d30, float& d31,
                  ScaleOut const scale_D = ScaleOut::One) {
    // register_a is false, so A is described by desc_a and the register list passed next is empty.
    constexpr auto form = instruction<64, type, false, tnspA, tnspB, scaleA, scaleB>;
    // ScaleOut::Zero becomes accumulate = false, which starts a new sum in the accumulators;
    // ScaleOut::One, the default, adds to what they hold. A k loop therefore passes Zero at most
    // for its first step, or it would drop the earlier products.
    issue_accumulating(form, desc_a, {}, desc_b, scale_D != ScaleOut::Zero, d00, d01, d02, d03, d04,
                       d05, d06, d07, d08, d09, d10, d11, d12, d13, d14, d15, d16, d17, d18, d19,
                       d20, d21, d22, d23, d24, d25, d26, d27, d28, d29, d30, d31);
  }
};

// m64n64k16, A from registers, B from shared memory.
template <quill_emu::gmma::Element_type type, Major tnspA, Major tnspB, ScaleIn scaleA,
          ScaleIn scaleB>
struct Mma_64x64x16_rs {
  using DRegisters = void;
  using ARegisters = std::uint32_t[4];
  using BRegisters = std::uint64_t[1];
  using CRegisters = float[32];

  // The register form has no choice of layout for A, so an MN request stops at compile time, when
  // the atom is instantiated. The major of B stays free because B is still read through a
  // descriptor.
  static_assert(tnspA == Major::K, "Register source operand A must have K major layout.");

  // Four words are the thread's share of A: 64 x 16 = 1024 elements of 16 bits over 128 threads
  // are 8 each, packed two to a word. They come by reference so that their addresses can be handed
  // on, and const because the instruction only reads them.
  static void fma(std::uint32_t const& a000, std::uint32_t const& a001, std::uint32_t const& a002,
                  std::uint32_t const& a003, std::uint64_t const& desc_b, float& d00, float& d01,
                  float& d02, float& d03, float& d04, float& d05, float& d06, float& d07,
                  float& d08, float& d09, float& d10, float& d11, float& d12, float& d13,
                  float& d14, float& d15, float& d16, float& d17, float& d18, float& d19,
                  float& d20, float& d21, float& d22, float& d23, float& d24, float& d25,
                  float& d26, float& d27, float& d28, float& d29, float& d30, float& d31,
                  ScaleOut const scale_D = ScaleOut::One) {
    constexpr auto form = instruction<64, type, true, tnspA, tnspB, scaleA, scaleB>;
    // Addresses in the order a000 to a003, which must match the fragment's order. The array is
    // local to this call, while the words it points to belong to the caller.
    const std::uint32_t* const a[] = {&a000, &a001, &a002, &a003};
    // The descriptor of A is 0 because register_a is true in the form and A comes from the
    // register list. Unlike the accumulators, all four addresses are listed in either case; the
    // flag tells whether the first alone locates the words.
    issue_accumulating(form, 0, {a, 4, quill_emu::gmma::consecutive(a000, a001, a002, a003)},
                       desc_b, scale_D != ScaleOut::Zero, d00, d01, d02, d03, d04, d05, d06, d07,
                       d08, d09, d10, d11, d12, d13, d14, d15, d16, d17, d18, d19, d20, d21, d22,
                       d23, d24, d25, d26, d27, d28, d29, d30, d31);
  }
};

// m64n256k16, A from registers, B from shared memory.
template <quill_emu::gmma::Element_type type, Major tnspA, Major tnspB, ScaleIn scaleA,
          ScaleIn scaleB>
struct Mma_64x256x16_rs {
  using DRegisters = void;
  using ARegisters = std::uint32_t[4];
  using BRegisters = std::uint64_t[1];
  using CRegisters = float[128];

  // Checked here as well because this struct does not share a base with the n64 form.
  static_assert(tnspA == Major::K, "Register source operand A must have K major layout.");

  // Same argument order as the n64 form with a fourfold result: 64 x 256 = 16384 elements over 128
  // threads are 128 accumulators each. A keeps its four words, since its 64 x 16 share does not
  // depend on n.
  static void fma(std::uint32_t const& a000, std::uint32_t const& a001, std::uint32_t const& a002,
                  std::uint32_t const& a003, std::uint64_t const& desc_b, float& d000, float& d001,
                  float& d002, float& d003, float& d004, float& d005, float& d006, float& d007,
                  float& d008, float& d009, float& d010, float& d011, float& d012, float& d013,
                  float& d014, float& d015, float& d016, float& d017, float& d018, float& d019,
                  float& d020, float& d021, float& d022, float& d023, float& d024, float& d025,
                  float& d026, float& d027, float& d028, float& d029, float& d030, float& d031,
                  float& d032, float& d033, float& d034, float& d035, float& d036, float& d037,
                  float& d038, float& d039, float& d040, float& d041, float& d042, float& d043,
                  float& d044, float& d045, float& d046, float& d047, float& d048, float& d049,
                  float& d050, float& d051, float& d052, float& d053, float& d054, float& d055,
                  float& d056, float& d057, float& d058, float& d059, float& d060, float& d061,
                  float& d062, float& d063, float& d064, float& d065, float& d066, float& d067,
                  float& d068, float& d069, float& d070, float& d071, float& d072, float& d073,
                  float& d074, float& d075, float& d076, float& d077, float& d078, float& d079,
                  float& d080, float& d081, float& d082, float& d083, float& d084, float& d085,
                  float& d086, float& d087, float& d088, float& d089, float& d090, float& d091,
                  float& d092, float& d093, float& d094, float& d095, float& d096, float& d097,
                  float& d098, float& d099, float& d100, float& d101, float& d102, float& d103,
                  float& d104, float& d105, float& d106, float& d107, float& d108, float& d109,
                  float& d110, float& d111, float& d112, float& d113, float& d114, float& d115,
                  float& d116, float& d117, float& d118, float& d119, float& d120, float& d121,
                  float& d122, float& d123, float& d124, float& d125, float& d126, float& d127,
                  ScaleOut const scale_D = ScaleOut::One) {
    // The 256 here, CRegisters and the number of float parameters belong together: 64 x 256 / 128
    // = 128. Changing one means changing all three.
    constexpr auto form = instruction<256, type, true, tnspA, tnspB, scaleA, scaleB>;
    const std::uint32_t* const a[] = {&a000, &a001, &a002, &a003};
    // The arguments must stay in ascending order: a swapped pair compiles, but makes the run look
    // scattered and exchanges two result elements.
    issue_accumulating(
        form, 0, {a, 4, quill_emu::gmma::consecutive(a000, a001, a002, a003)}, desc_b,
        scale_D != ScaleOut::Zero, d000, d001, d002, d003, d004, d005, d006, d007, d008, d009, d010,
        d011, d012, d013, d014, d015, d016, d017, d018, d019, d020, d021, d022, d023, d024, d025,
        d026, d027, d028, d029, d030, d031, d032, d033, d034, d035, d036, d037, d038, d039, d040,
        d041, d042, d043, d044, d045, d046, d047, d048, d049, d050, d051, d052, d053, d054, d055,
        d056, d057, d058, d059, d060, d061, d062, d063, d064, d065, d066, d067, d068, d069, d070,
        d071, d072, d073, d074, d075, d076, d077, d078, d079, d080, d081, d082, d083, d084, d085,
        d086, d087, d088, d089, d090, d091, d092, d093, d094, d095, d096, d097, d098, d099, d100,
        d101, d102, d103, d104, d105, d106, d107, d108, d109, d110, d111, d112, d113, d114, d115,
        d116, d117, d118, d119, d120, d121, d122, d123, d124, d125, d126, d127);
  }
};

}  // namespace gmma_detail

// The atoms under CuTe's names and template parameters.
template <gmma_detail::Major tnspA, gmma_detail::Major tnspB,
          gmma_detail::ScaleIn scaleA = gmma_detail::ScaleIn::One,
          gmma_detail::ScaleIn scaleB = gmma_detail::ScaleIn::One>
struct MMA_64x64x16_F32BF16BF16_SS
    : gmma_detail::Mma_64x64x16_ss<quill_emu::gmma::Element_type::bf16, tnspA, tnspB, scaleA,
                                   scaleB> {};

// A derived struct and not an alias: being declared in quill_platform itself, it makes that
// namespace associated with the atom, so argument-dependent lookup reaches the mma_unpack declared
// below.
template <gmma_detail::Major tnspA, gmma_detail::Major tnspB,
          gmma_detail::ScaleIn scaleA = gmma_detail::ScaleIn::One,
          gmma_detail::ScaleIn scaleB = gmma_detail::ScaleIn::One>
struct MMA_64x64x16_F32F16F16_SS : gmma_detail::Mma_64x64x16_ss<quill_emu::gmma::Element_type::f16,
                                                                tnspA, tnspB, scaleA, scaleB> {};

// tnspA has to be Major::K here, or the assertion in the base fails. Both scales default to One,
// meaning no negation.
template <gmma_detail::Major tnspA, gmma_detail::Major tnspB,
          gmma_detail::ScaleIn scaleA = gmma_detail::ScaleIn::One,
          gmma_detail::ScaleIn scaleB = gmma_detail::ScaleIn::One>
struct MMA_64x64x16_F32BF16BF16_RS
    : gmma_detail::Mma_64x64x16_rs<quill_emu::gmma::Element_type::bf16, tnspA, tnspB, scaleA,
                                   scaleB> {};

template <gmma_detail::Major tnspA, gmma_detail::Major tnspB,
          gmma_detail::ScaleIn scaleA = gmma_detail::ScaleIn::One,
          gmma_detail::ScaleIn scaleB = gmma_detail::ScaleIn::One>
struct MMA_64x64x16_F32F16F16_RS : gmma_detail::Mma_64x64x16_rs<quill_emu::gmma::Element_type::f16,
                                                                tnspA, tnspB, scaleA, scaleB> {};

// Adds no members; fma and the register types, with 128 accumulators, come from the base.
template <gmma_detail::Major tnspA, gmma_detail::Major tnspB,
          gmma_detail::ScaleIn scaleA = gmma_detail::ScaleIn::One,
          gmma_detail::ScaleIn scaleB = gmma_detail::ScaleIn::One>
struct MMA_64x256x16_F32BF16BF16_RS
    : gmma_detail::Mma_64x256x16_rs<quill_emu::gmma::Element_type::bf16, tnspA, tnspB, scaleA,
                                    scaleB> {};

template <gmma_detail::Major tnspA, gmma_detail::Major tnspB,
          gmma_detail::ScaleIn scaleA = gmma_detail::ScaleIn::One,
          gmma_detail::ScaleIn scaleB = gmma_detail::ScaleIn::One>
struct MMA_64x256x16_F32F16F16_RS
    : gmma_detail::Mma_64x256x16_rs<quill_emu::gmma::Element_type::f16, tnspA, tnspB, scaleA,
                                    scaleB> {};

// CuTe unpacks GMMA fragments (descriptors, registers, scale-d) with the
// unpacking of its SM90 namespace, which argument-dependent lookup finds
// from the atoms' namespace through this declaration.
using cute::SM90::GMMA::mma_unpack;

// wgmma.fence.sync.aligned: before the first wgmma, and between other
// accesses to a wgmma's registers and that wgmma.
inline void warpgroup_arrive() { quill_emu::gmma::fence(); }

// wgmma.commit_group.sync.aligned.
inline void warpgroup_commit_batch() { quill_emu::gmma::commit_group(); }

// wgmma.wait_group.sync.aligned N.
template <int N>
inline void warpgroup_wait() {
  // N is a template argument, so a value out of range fails at compile time instead of in a
  // running kernel.
  static_assert(N >= 0 && N <= 7, "WGMMA wait: N must be in range [0, 7]");
  quill_emu::gmma::wait_group(N);
}

// On hardware a compiler-only fence that keeps register accesses from moving
// across the asynchronous instructions; the emulated device runs kernel code
// in program order, so there is nothing to fence.
template <class Engine, class Layout>
inline void warpgroup_fence_operand(cute::Tensor<Engine, Layout>&) {
  // A tensor with a dynamic layout, such as a view of memory sized at run time, is rejected even
  // though the body does nothing. The parameter is a non-const reference, so temporaries do not
  // bind either.
  static_assert(cute::is_static<Layout>::value, "register fragments have static layouts");
}
// Overloads for single registers, an accumulator here and a word of A below, so that kernels which
// hold them outside a tensor compile unchanged.
inline void warpgroup_fence_operand(float&) {}
inline void warpgroup_fence_operand(std::uint32_t&) {}

}  // namespace quill_platform

namespace cute {

// Both sides receive the four parameters in the same order, so the emulated atom gets the layouts
// of the real atom with the same majors and scales. These specializations must be visible before
// CuTe first instantiates MMA_Traits for the atom, otherwise the primary template would be chosen.
template <SM90::GMMA::Major tnspA, SM90::GMMA::Major tnspB, SM90::GMMA::ScaleIn scaleA,
          SM90::GMMA::ScaleIn scaleB>
struct MMA_Traits<quill_platform::MMA_64x64x16_F32BF16BF16_SS<tnspA, tnspB, scaleA, scaleB>>
    : MMA_Traits<SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<tnspA, tnspB, scaleA, scaleB>> {};

template <SM90::GMMA::Major tnspA, SM90::GMMA::Major tnspB, SM90::GMMA::ScaleIn scaleA,
          SM90::GMMA::ScaleIn scaleB>
struct MMA_Traits<quill_platform::MMA_64x64x16_F32F16F16_SS<tnspA, tnspB, scaleA, scaleB>>
    : MMA_Traits<SM90::GMMA::MMA_64x64x16_F32F16F16_SS<tnspA, tnspB, scaleA, scaleB>> {};

// The inherited layout of A must agree with ARegisters: 128 threads x 4 words x 2 elements = 1024
// = 64 x 16.
template <SM90::GMMA::Major tnspA, SM90::GMMA::Major tnspB, SM90::GMMA::ScaleIn scaleA,
          SM90::GMMA::ScaleIn scaleB>
struct MMA_Traits<quill_platform::MMA_64x64x16_F32BF16BF16_RS<tnspA, tnspB, scaleA, scaleB>>
    : MMA_Traits<SM90::GMMA::MMA_64x64x16_F32BF16BF16_RS<tnspA, tnspB, scaleA, scaleB>> {};

template <SM90::GMMA::Major tnspA, SM90::GMMA::Major tnspB, SM90::GMMA::ScaleIn scaleA,
          SM90::GMMA::ScaleIn scaleB>
struct MMA_Traits<quill_platform::MMA_64x64x16_F32F16F16_RS<tnspA, tnspB, scaleA, scaleB>>
    : MMA_Traits<SM90::GMMA::MMA_64x64x16_F32F16F16_RS<tnspA, tnspB, scaleA, scaleB>> {};

// The n256 atoms need the n256 traits: 128 threads x 128 accumulators = 16384 = 64 x 256.
template <SM90::GMMA::Major tnspA, SM90::GMMA::Major tnspB, SM90::GMMA::ScaleIn scaleA,
          SM90::GMMA::ScaleIn scaleB>
struct MMA_Traits<quill_platform::MMA_64x256x16_F32BF16BF16_RS<tnspA, tnspB, scaleA, scaleB>>
    : MMA_Traits<SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<tnspA, tnspB, scaleA, scaleB>> {};

template <SM90::GMMA::Major tnspA, SM90::GMMA::Major tnspB, SM90::GMMA::ScaleIn scaleA,
          SM90::GMMA::ScaleIn scaleB>
struct MMA_Traits<quill_platform::MMA_64x256x16_F32F16F16_RS<tnspA, tnspB, scaleA, scaleB>>
    : MMA_Traits<SM90::GMMA::MMA_64x256x16_F32F16F16_RS<tnspA, tnspB, scaleA, scaleB>> {};

}  // namespace cute
