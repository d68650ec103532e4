// A minimal vector type per instruction set. Included only by the per-ISA
// translation units, each compiled with its own -m flags.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace calvane::core::simd {
// Internal to each translation unit (each is built with its own -m flags).
namespace {

#if defined(__SSE2__)
// SSE2 only: the SSE path is the one every x86-64 processor without AVX
// runs, SSE4.1 or not.
struct Sse {
    using reg = __m128;
    static constexpr int N = 4;
    static reg zero() { return _mm_setzero_ps(); }
    static reg set1(float x) { return _mm_set1_ps(x); }
    static reg load(const float *p) { return _mm_loadu_ps(p); }
    static void store(float *p, reg v) { _mm_storeu_ps(p, v); }
    static reg add(reg a, reg b) { return _mm_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm_mul_ps(a, b); }
    static reg div(reg a, reg b) { return _mm_div_ps(a, b); }
    // a*b + c, rounded twice
    static reg madd(reg a, reg b, reg c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
    static float smadd(float a, float b, float c) { return a * b + c; }
    static reg abs(reg a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
    // NaN in a gives b (the maxps/minps rule): used by the clamp
    static reg max(reg a, reg b) { return _mm_max_ps(a, b); }
    static reg min(reg a, reg b) { return _mm_min_ps(a, b); }
    static reg gt(reg a, reg b) { return _mm_cmpgt_ps(a, b); }
    // Bitwise select on full-lane masks from comparisons. (blendv invites the
    // compiler to rewrite it as a lane-wise conditional, which it scalarises.)
    static reg select(reg mask, reg t, reg f) {
        return _mm_or_ps(_mm_and_ps(mask, t), _mm_andnot_ps(mask, f));
    }
    static reg and_(reg a, reg b) { return _mm_and_ps(a, b); }
    static reg or_(reg a, reg b) { return _mm_or_ps(a, b); }
    static reg sqrt(reg a) { return _mm_sqrt_ps(a); }
    static int movemask(reg a) { return _mm_movemask_ps(a); }
    // lanes whose mask byte is nonzero
    static reg bytes_nonzero(const unsigned char *m) {
        int v;
        std::memcpy(&v, m, 4);
        const __m128i z = _mm_setzero_si128();
        __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v), z);
        b = _mm_unpacklo_epi16(b, z);
        return _mm_castsi128_ps(_mm_cmpgt_epi32(b, z));
    }
    // (e0 o0 e1 o1 ...) into two registers
    static void interleave(reg e, reg o, reg &lo, reg &hi) {
        lo = _mm_unpacklo_ps(e, o);
        hi = _mm_unpackhi_ps(e, o);
    }
    // 2N consecutive floats into their even- and odd-indexed halves
    static void deinterleave(const float *p, reg &even, reg &odd) {
        const reg a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4);
        even = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        odd = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    }
    // The first n lanes (0 <= n <= 4); the other lanes read as 0.
    static reg load_n(const float *p, int n) {
        alignas(16) float t[4] = {};
        std::memcpy(t, p, sizeof(float) * size_t(n));
        return _mm_load_ps(t);
    }
    static void store_n(float *p, reg v, int n) {
        alignas(16) float t[4];
        _mm_store_ps(t, v);
        std::memcpy(p, t, sizeof(float) * size_t(n));
    }
};
#endif

#if defined(__AVX__)
struct Avx {
    using reg = __m256;
    static constexpr int N = 8;
    static reg zero() { return _mm256_setzero_ps(); }
    static reg set1(float x) { return _mm256_set1_ps(x); }
    static reg load(const float *p) { return _mm256_loadu_ps(p); }
    static void store(float *p, reg v) { _mm256_storeu_ps(p, v); }
    static reg add(reg a, reg b) { return _mm256_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm256_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm256_mul_ps(a, b); }
    static reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
    static reg madd(reg a, reg b, reg c) { return _mm256_add_ps(_mm256_mul_ps(a, b), c); }
    static float smadd(float a, float b, float c) { return a * b + c; }
    static reg abs(reg a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    static reg max(reg a, reg b) { return _mm256_max_ps(a, b); }
    static reg min(reg a, reg b) { return _mm256_min_ps(a, b); }
    static reg gt(reg a, reg b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static reg select(reg mask, reg t, reg f) {
        return _mm256_or_ps(_mm256_and_ps(mask, t), _mm256_andnot_ps(mask, f));
    }
    static reg and_(reg a, reg b) { return _mm256_and_ps(a, b); }
    static reg or_(reg a, reg b) { return _mm256_or_ps(a, b); }
    static reg sqrt(reg a) { return _mm256_sqrt_ps(a); }
    static int movemask(reg a) { return _mm256_movemask_ps(a); }
    static reg bytes_nonzero(const unsigned char *m) {
        long long v;
        std::memcpy(&v, m, 8);
        __m128i b = _mm_cvtsi64_si128(v);
        __m128i z = _mm_setzero_si128();
        __m128i lo = _mm_cvtepu8_epi32(b);
        __m128i hi = _mm_cvtepu8_epi32(_mm_srli_si128(b, 4));
        __m128 l = _mm_castsi128_ps(_mm_cmpgt_epi32(lo, z));
        __m128 h = _mm_castsi128_ps(_mm_cmpgt_epi32(hi, z));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(l), h, 1);
    }
    static void interleave(reg e, reg o, reg &lo, reg &hi) {
        reg a = _mm256_unpacklo_ps(e, o);  // e0 o0 e1 o1 | e4 o4 e5 o5
        reg b = _mm256_unpackhi_ps(e, o);  // e2 o2 e3 o3 | e6 o6 e7 o7
        lo = _mm256_permute2f128_ps(a, b, 0x20);
        hi = _mm256_permute2f128_ps(a, b, 0x31);
    }
    // The first n lanes (0 <= n <= 8) through a lane mask: no bytes past
    // them are touched, the other lanes read as 0.
    static __m256i first_lanes(int n) {
        alignas(64) static const int kMask[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kMask + 8 - n));
    }
    static reg load_n(const float *p, int n) { return _mm256_maskload_ps(p, first_lanes(n)); }
    static void store_n(float *p, reg v, int n) { _mm256_maskstore_ps(p, first_lanes(n), v); }
    static void deinterleave(const float *p, reg &even, reg &odd) {
        const reg a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
        const reg t0 = _mm256_permute2f128_ps(a, b, 0x20);  // a0..a3 b0..b3
        const reg t1 = _mm256_permute2f128_ps(a, b, 0x31);  // a4..a7 b4..b7
        even = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(2, 0, 2, 0));
        odd = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 1, 3, 1));
    }
};
#endif

#if defined(__FMA__)
// The AVX path with its multiply-adds fused.
struct Fma : Avx {
    static reg madd(reg a, reg b, reg c) { return _mm256_fmadd_ps(a, b, c); }
    static float smadd(float a, float b, float c) { return std::fma(a, b, c); }
};
#endif

#if defined(__AVX512F__) && defined(__FMA__)
// The FMA path at twice the width: the same operations in the same order on
// 16 lanes, so every lane computes exactly what the FMA path computes. Only
// AVX-512F instructions: comparisons give full-lane masks (all ones or
// zero) like the narrower types, built from the k-mask the compare returns.
struct Avx512 {
    using reg = __m512;
    static constexpr int N = 16;
    static constexpr __mmask16 kAll = 0xffff;
    static reg zero() { return _mm512_setzero_ps(); }
    static reg set1(float x) { return _mm512_set1_ps(x); }
    static reg load(const float *p) { return _mm512_loadu_ps(p); }
    static void store(float *p, reg v) { _mm512_storeu_ps(p, v); }
    static reg add(reg a, reg b) { return _mm512_add_ps(a, b); }
    static reg sub(reg a, reg b) { return _mm512_sub_ps(a, b); }
    static reg mul(reg a, reg b) { return _mm512_mul_ps(a, b); }
    static reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
    static reg madd(reg a, reg b, reg c) { return _mm512_fmadd_ps(a, b, c); }
    static float smadd(float a, float b, float c) { return std::fma(a, b, c); }
    static reg abs(reg a) { return and_(a, _mm512_castsi512_ps(_mm512_set1_epi32(0x7fffffff))); }
    // vmaxps/vminps keep the SSE rule: NaN in a gives b. (Written as the
    // all-lanes masked forms: GCC 12's unmasked wrappers trip its own
    // -Wmaybe-uninitialized, PR 105593; the instruction is the same.)
    static reg max(reg a, reg b) { return _mm512_mask_max_ps(a, kAll, a, b); }
    static reg min(reg a, reg b) { return _mm512_mask_min_ps(a, kAll, a, b); }
    static reg from_mask(__mmask16 k) { return _mm512_castsi512_ps(_mm512_maskz_set1_epi32(k, -1)); }
    static reg gt(reg a, reg b) { return from_mask(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ)); }
    static reg select(reg mask, reg t, reg f) {
        const __m512i m = _mm512_castps_si512(mask);
        return _mm512_castsi512_ps(
            _mm512_or_si512(_mm512_and_si512(m, _mm512_castps_si512(t)),
                            _mm512_maskz_andnot_epi32(kAll, m, _mm512_castps_si512(f))));
    }
    static reg and_(reg a, reg b) {
        return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
    }
    static reg or_(reg a, reg b) {
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
    }
    static reg sqrt(reg a) { return _mm512_mask_sqrt_ps(a, kAll, a); }
    // sign bits, as movmskps gives them
    static int movemask(reg a) {
        return int(_mm512_cmplt_epi32_mask(_mm512_castps_si512(a), _mm512_setzero_si512()));
    }
    static reg bytes_nonzero(const unsigned char *m) {
        const __m512i b =
            _mm512_maskz_cvtepu8_epi32(kAll, _mm_loadu_si128(reinterpret_cast<const __m128i *>(m)));
        return from_mask(_mm512_test_epi32_mask(b, b));
    }
    static void interleave(reg e, reg o, reg &lo, reg &hi) {
        const __m512i il = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i ih = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        lo = _mm512_permutex2var_ps(e, il, o);
        hi = _mm512_permutex2var_ps(e, ih, o);
    }
    static void deinterleave(const float *p, reg &even, reg &odd) {
        const reg a = _mm512_loadu_ps(p), b = _mm512_loadu_ps(p + 16);
        const __m512i ie = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        const __m512i io = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
        even = _mm512_permutex2var_ps(a, ie, b);
        odd = _mm512_permutex2var_ps(a, io, b);
    }
    static __mmask16 first_lanes(int n) { return __mmask16((1u << n) - 1u); }
    static reg load_n(const float *p, int n) { return _mm512_maskz_loadu_ps(first_lanes(n), p); }
    static void store_n(float *p, reg v, int n) { _mm512_mask_storeu_ps(p, first_lanes(n), v); }
};
#endif

// A loaded vector that feeds two multiply-adds is loaded once: without
// this the compiler folds the load into both, and unaligned loads that
// split a cache line then cost the first-level cache twice. Emits nothing.
template <class R>
inline R in_register(R v) {
    __asm__("" : "+v"(v));
    return v;
}

// Loads and stores of the first n < N lanes, for the ends of lines; the
// other lanes read as 0 and are not written.
template <class V>
inline typename V::reg load_part(const float *p, int n) {
    return V::load_n(p, n);
}
template <class V>
inline void store_part(float *p, typename V::reg v, int n) {
    V::store_n(p, v, n);
}

}  // namespace
}  // namespace calvane::core::simd
