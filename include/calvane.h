/*
 * calvane: edge-aware wavelet speckle reduction for 8-bit ultrasound frames.
 *
 * One public header for the whole family. Each library exports exactly one
 * filter function (plus, for the CUDA back-end, one data symbol); a host
 * loads one library and calls its export once per frame, from one thread at
 * a time. The functions are not re-entrant.
 */
#ifndef CALVANE_H
#define CALVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  define CALVANE_EXPORT __declspec(dllexport)
#else
#  define CALVANE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * libcalvane: the multi-core CPU filter (SSE, AVX and FMA code paths chosen
 * on every call from the processor's features).
 *
 * frame      the caller's frame: `height` rows of `width` bytes, row y
 *            starting at byte y*pitch (64-bit offsets; a negative pitch, as
 *            bottom-up bitmaps use, is allowed). Read as input; on a filtered
 *            call the first `width` bytes of every row are overwritten with
 *            the result, bytes beyond `width` are never touched.
 * packed     caller buffer of width*height bytes; receives the result packed
 *            row after row (stride `width`) before it is copied into frame.
 * width      pixels per row.
 * pitch      bytes from the start of one row of frame to the next.
 * height     rows of the frame.
 * gradth     gradient-threshold base of the edge map: level 0 uses 5*gradth,
 *            each coarser level doubles it.
 * edge       edge-enhancement strength of levels 0 and 1 (coarser levels use
 *            it attenuated by 2^-0.5 per level); 1e-5 or less turns the edge
 *            map off.
 * sigma      shrinkage threshold of level 0, doubled per coarser level;
 *            values below 1 and NaN act as 1.
 * coeffexp   exponent that tilts the detail gain across levels (0: gain 1).
 * mode       decimation: 1 halves the width, 2 halves both axes, 3 and 4
 *            sample every 3rd/4th column and row; any other value filters at
 *            full resolution. The result is interpolated back to width x height.
 * levels     decomposition levels; 0 or less only decimates, clamps and
 *            restores; above 9 filters with 9.
 * filtertype 2 selects the 8-tap Symlet (sym4); every other value the
 *            16-tap one (sym8).
 *
 * Returns the working (decimated) width W'. The frame is filtered only when
 * 16 <= W' <= 3000, 16 <= height <= 3000 and the working height is >= 16;
 * otherwise, and when frame or packed is NULL, nothing is written.
 * ---------------------------------------------------------------------- */
CALVANE_EXPORT int32_t spfilter2(uint8_t *frame, uint8_t *packed, int32_t width,
                                 int32_t pitch, int32_t height, int32_t gradth,
                                 double edge, double sigma, double coeffexp,
                                 int32_t mode, int32_t levels, int32_t filtertype);

/* ---- imaging-mode variants (libcalvanepdi, libcalvanecfm, libcalvanem) ---- */

/* ---- CUDA back-end (libcalvanecuda) ---- */

/* ---- OpenCL back-end (libOpenCLcalvane) ---- */

#ifdef __cplusplus
}
#endif

#endif /* CALVANE_H */
