// stmatrix (sm_90's warp-collective 8x8 matrix store): CuTe's own atoms, whose
// copy is the stmatrix instruction when compiled for sm_90.
#pragma once

#include <cute/arch/copy_sm90.hpp>
#include <cute/atom/copy_traits_sm90.hpp>

namespace quill_platform {

using cute::SM90_U16x2_STSM_T;
using cute::SM90_U16x4_STSM_T;
using cute::SM90_U16x8_STSM_T;
using cute::SM90_U32x1_STSM_N;
using cute::SM90_U32x2_STSM_N;
using cute::SM90_U32x4_STSM_N;

}  // namespace quill_platform
