/* SPDX-License-Identifier: GPL-2.0-or-later */
#pragma once

/* The standard library's comparisons of doubles, four lanes at once with AVX2, picking as they
 * pick (the first argument where they compare equal, and the second where either is NaN), so
 * that code worked out four at a time equals its one at a time bit for bit. For functions built
 * for AVX2 alone. */

#include <immintrin.h>

namespace lensfold {

/* std::max(a, b) and std::min(a, b): (a < b) ? b : a and (b < a) ? b : a. */
__attribute__((target("avx2"))) inline __m256d max4(__m256d a, __m256d b)
{
	return _mm256_max_pd(b, a);
}

__attribute__((target("avx2"))) inline __m256d min4(__m256d a, __m256d b)
{
	return _mm256_min_pd(b, a);
}

/* std::clamp(v, lo, hi): v < lo ? lo : hi < v ? hi : v. */
__attribute__((target("avx2"))) inline __m256d clamp4(__m256d v, __m256d lo, __m256d hi)
{
	const __m256d high = _mm256_blendv_pd(v, hi, _mm256_cmp_pd(hi, v, _CMP_LT_OQ));
	return _mm256_blendv_pd(high, lo, _mm256_cmp_pd(v, lo, _CMP_LT_OQ));
}

} // namespace lensfold
