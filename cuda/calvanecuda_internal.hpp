// Host routines of the CUDA back-end below the export: one routine per pass,
// each computing its launch configurations and launching its kernels on the
// default stream. Plain C++ so that the tests can call the passes one by one
// on the emulated build. All plane pointers are device pointers; pitches are
// in floats.
#ifndef CALVANECUDA_INTERNAL_HPP
#define CALVANECUDA_INTERNAL_HPP

#include <cstddef>
#include <cstdint>

#include "taps.hpp"

namespace calvane::cuda {

// The sym8 reconstruction low-pass filter as the kernels take it (coef0..15).
inline constexpr const calvane::core::SingleTaps &kTaps = calvane::core::kSym8Single;

// Error check: takes the pending error; if there is one, prints
// "Error: <text>\n" to standard output `times` times (the interior edge
// pass reports twice) and counts it once. Returns true when an error was
// pending.
bool check_error(int times = 1);
// Errors found by check_error since the last reset (on this thread).
int checked_errors();
void reset_checked_errors();

// Filter bank (16 taps).
// Slow-axis analysis: X is B x D with pitch Pi; low -> yr1, high -> yr2, both
// B x (D + 15) / 2 with pitch Pi. Checks after every launch and once more.
void analysis_slow(const float *X, int B, int D, int Pi, float *yr1, float *yr2);
// Fast-axis analysis: X is B x D with pitch Pi; yr1, yr2 are (B + 15) / 2 x D
// with pitch alignUp((B + 15) / 2, 32). Checks after every launch.
void analysis_fast(const float *X, int B, int D, int Pi, float *yr1, float *yr2);
// Fast-axis synthesis of low a and high b (Wb x Nb, pitch Pb) into T
// (2Wb - 14 columns written, pitch alignUp(2Wb + 14, 32)).
void synthesis_fast(const float *a, const float *b, int Wb, int Nb, int Pb, float *T);
// Slow-axis synthesis of T1 (low) and T2 (high), pitch Pt, (H + 15) / 2 rows,
// into out: W x H with pitch alignUp(W, 32).
void synthesis_slow(const float *T1, const float *T2, int Pt, int W, int H, float *out);

// Edge map of one level: xr is W x H with pitch P; S1..S5 and noedge are
// scratch planes of at least P x H entries. Writes yr into S1 and noedge
// (one int per position: nonzero off edges). gradth is the level's gradient threshold.
void edge_map(const float *xr, float *S1, float *S2, float *S3, float *S4, float *S5, int32_t *noedge, int W,
              int H, int P, float gradth, float edge, size_t tex_alignment);
// Soft threshold of the three bands of a level (W x H, pitch P).
void shrink(float *hi_fast, float *hi_slow, float *hi_both, const int32_t *noedge, int W, int H, int P,
            float sigma, float coeff);
// Bytes (P x H, pitch P) to floats.
void convert(const uint8_t *bytes, float *xr, int P, int H);
// Clamp of P x H floats to [0, 255]; NaN stays.
void clamp(float *xr, int P, int H);

}  // namespace calvane::cuda

#endif
