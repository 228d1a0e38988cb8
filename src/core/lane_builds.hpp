// A lane kernel compiled twice in the file that includes this one: for the baseline instruction
// set into tw::lanes_base, and where TW_AVX2_LANES, for AVX2 into tw::lanes_avx2.
//
// Use: include every header the kernel needs, define TW_LANE_KERNEL as the kernel file's name
// (named *-inl.hpp: it is re-included, not a header), include this file, and call the kernel
// through TW_WIDEST (core/lanes.hpp). In each build `Wide` is the widest lane type, Lanes2 in the
// baseline build and Lanes4 in the AVX2 one; the kernel may use it.
//
// Each build sits in an unnamed namespace, so each of its functions has internal linkage and is
// compiled for the build's instruction set whatever the compiler inlines: no function of one build
// can stand in for the other's, and no 32-byte vector is passed between code built for AVX2 and
// code built for the baseline (the two pass it differently). Code the kernel calls from outside it
// keeps the instruction set of its own definition; where it takes or returns a Lanes4 by value it
// must be built for AVX2 and always inlined, as the four-lane helpers of core/lanes.hpp and the
// four-lane fee parts of core/fees.hpp are. The compiler holds this: a call of such a function from
// code built for the baseline fails to build at every optimisation level (the inlining fails on
// the instruction sets), and so does a baseline function that takes or returns a Lanes4 (-Wpsabi,
// an error under -Werror). Without the AVX2 target below, the AVX2 build of any kernel that uses
// them would not build.
//
// A kernel file holds code only, no #include (.ci/check-layering refuses one). A header first
// included inside the AVX2 region would compile its inline functions for AVX2 there, and those
// have external linkage: the linker keeps one copy of each for the whole program, possibly this
// one, which the baseline callers elsewhere would then run, an illegal instruction on a processor
// without AVX2. So the file that includes this one includes every header first.
//
// No include guard: included once for each kernel file.
#include "core/lanes.hpp"

#ifndef TW_LANE_KERNEL
#error "define TW_LANE_KERNEL as the kernel file before including core/lane_builds.hpp"
#endif

namespace tw::lanes_base {
namespace {
using Wide = Lanes2;
#include TW_LANE_KERNEL
}  // namespace
}  // namespace tw::lanes_base

#if TW_AVX2_LANES
#pragma GCC push_options
#pragma GCC target("avx2")
namespace tw::lanes_avx2 {
namespace {
using Wide = Lanes4;
#include TW_LANE_KERNEL
}  // namespace
}  // namespace tw::lanes_avx2
#pragma GCC pop_options
#endif

#undef TW_LANE_KERNEL
