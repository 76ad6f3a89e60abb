// Warpgroup matrix multiply-accumulate (wgmma) of kernel code on Hopper:
// CuTe's SM90 atoms (for make_tiled_mma and cute::gemm) and its warpgroup
// synchronisation. Translation units using them compile for sm_90a.
#pragma once

#include <cute/arch/mma_sm90.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

namespace quill_platform {

// m64n64k16, A and B from shared memory (descriptors).
template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,
          cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,
          cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>
using MMA_64x64x16_F32BF16BF16_SS =
    cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<tnspA, tnspB, scaleA, scaleB>;

template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,
          cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,
          cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>
using MMA_64x64x16_F32F16F16_SS =
    cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<tnspA, tnspB, scaleA, scaleB>;

// m64n64k16, A from registers (K-major), B from shared memory.
template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,
          cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,
          cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>
using MMA_64x64x16_F32BF16BF16_RS =
    cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_RS<tnspA, tnspB, scaleA, scaleB>;

template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,
          cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,
          cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>
using MMA_64x64x16_F32F16F16_RS =
    cute::SM90::GMMA::MMA_64x64x16_F32F16F16_RS<tnspA, tnspB, scaleA, scaleB>;

// m64n256k16, A from registers (K-major), B from shared memory.
template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,
          cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,
          cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>
using MMA_64x256x16_F32BF16BF16_RS =
    cute::SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<tnspA, tnspB, scaleA, scaleB>;

template <cute::SM90::GMMA::Major tnspA, cute::SM90::GMMA::Major tnspB,
          cute::SM90::GMMA::ScaleIn scaleA = cute::SM90::GMMA::ScaleIn::One,
          cute::SM90::GMMA::ScaleIn scaleB = cute::SM90::GMMA::ScaleIn::One>
using MMA_64x256x16_F32F16F16_RS =
    cute::SM90::GMMA::MMA_64x256x16_F32F16F16_RS<tnspA, tnspB, scaleA, scaleB>;

// wgmma.fence, wgmma.commit_group, wgmma.wait_group N.
using cute::warpgroup_arrive;
using cute::warpgroup_commit_batch;
using cute::warpgroup_fence_operand;
using cute::warpgroup_wait;

}  // namespace quill_platform
