/*
 * calvane: edge-aware wavelet speckle reduction for 8-bit ultrasound frames.
 *
 * One public header for the whole family. Each library exports one filter
 * function (plus, for the CUDA back-end, one data symbol, and for libcalvane
 * the stream calls, the settings estimate, calvane_frame_filtered() and
 * calvane_version()); a host loads one library and calls its export once per
 * frame. Unless a section says otherwise, call each export from one thread
 * at a time. libcalvane's streams (calvane_stream_*) are re-entrant: frames
 * of different streams may be filtered at the same time from different
 * threads.
 */
#ifndef CALVANE_H
#define CALVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CALVANE_EXPORT __declspec(dllexport)
#else
#define CALVANE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Version. The macros give the version of this header; calvane_version(),
 * exported by libcalvane, gives the version of the library actually loaded
 * ("MAJOR.MINOR.PATCH", a static string). The build reads the project's
 * version from these lines, so they are the one place it is set.
 * ---------------------------------------------------------------------- */
#define CALVANE_VERSION_MAJOR 0
#define CALVANE_VERSION_MINOR 1
#define CALVANE_VERSION_PATCH 0
#define CALVANE_VERSION_STRING "0.1.0"

CALVANE_EXPORT const char *calvane_version(void);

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
CALVANE_EXPORT int32_t spfilter2(uint8_t *frame, uint8_t *packed, int32_t width, int32_t pitch,
                                 int32_t height, int32_t gradth, double edge, double sigma, double coeffexp,
                                 int32_t mode, int32_t levels, int32_t filtertype);

/* ---- Streams (libcalvane) ----
 *
 * A stream holds what one sequence of frames needs: the buffers of one
 * working geometry (working width, working height, level count) and a team
 * of threads. spfilter2 is a call on one process-wide stream. A host with
 * several probes, or a program filtering the frames of a cine loop side by
 * side, gives each sequence its own stream:
 *
 *     calvane_stream *s = calvane_stream_create();
 *     calvane_stream_set_threads(s, 2);          (optional)
 *     for each frame:
 *         calvane_stream_filter(s, frame, packed, width, pitch, height, ...);
 *     calvane_stream_destroy(s);
 *
 * - Different streams may be used from different threads at the same time;
 *   each call gives exactly the bytes of the same call on spfilter2 (or on
 *   any other stream), whatever the team sizes and whatever runs beside it.
 * - Calls on one stream take turns: a second thread calling the same stream
 *   waits until the first call returns.
 * - Threads: a stream's team is the calling thread plus team size - 1
 *   threads of the stream's own (no OpenMP). They stay awake for about
 *   0.2 ms after a call, then sleep until the next one; a call never waits
 *   for them to wake up: the calling thread starts at once and the others
 *   join as they come, so a sleeping or preempted thread only does less of
 *   the work. When calls come at a steady pace (a scanner's frame every
 *   33 ms) they wake 1 ms before the next call is due and wait for it
 *   awake until 1 ms after it. They block all signals. In a child process
 *   of fork() a stream starts new threads at its next call.
 * - Allocation and thread creation: calvane_stream_create allocates the
 *   stream itself (about 20 KB) and starts nothing. The first call that
 *   filters a frame allocates the buffers and starts the team's threads;
 *   so does the first call after the working geometry changes (buffers) or
 *   the team size changes (threads). No other call allocates or starts a
 *   thread, whichever thread it comes from. spfilter2 is the same on its
 *   process-wide stream.
 * - Failures: if a buffer allocation fails, frame and packed are left
 *   untouched, the call returns W' and the next call tries again. If a
 *   thread cannot be started the call runs with those that could (the
 *   calling thread alone at worst): the same bytes, more slowly. Nothing in
 *   the library ends the process on a failed allocation.
 */
typedef struct calvane_stream calvane_stream;

/* A new stream with no buffers and the default team size (no threads yet);
 * NULL when the stream cannot be allocated. */
CALVANE_EXPORT calvane_stream *calvane_stream_create(void);

/* spfilter2 on this stream: the same arguments, the same result, the same
 * bytes. A NULL stream touches nothing and returns W', like a NULL frame. */
CALVANE_EXPORT int32_t calvane_stream_filter(calvane_stream *stream, uint8_t *frame, uint8_t *packed,
                                             int32_t width, int32_t pitch, int32_t height, int32_t gradth,
                                             double edge, double sigma, double coeffexp, int32_t mode,
                                             int32_t levels, int32_t filtertype);

/* Team size of the stream's calls: 1 runs every call on the calling thread
 * alone, n > 1 uses exactly n threads (the calling one included; at most
 * 64), 0 restores the default team: one thread per processor the process
 * may run on, at most 10, with dynamic adjustment: a call then uses at most
 * as many of them as there are processors left free by the other runnable
 * threads of the system when it starts (looked up at most every 10 ms), so
 * that on a loaded machine it does not wait for its own descheduled threads.
 * Streams that run side by side are fastest when their teams together do
 * not exceed the processors. Returns the team size now in effect (the
 * default's full size for 0), or -1 (nothing changed) for a NULL stream or
 * a negative count. The bytes never depend on it. */
CALVANE_EXPORT int32_t calvane_stream_set_threads(calvane_stream *stream, int32_t threads);

/* Stops the stream's threads and releases it and its buffers. NULL is
 * ignored. The stream must not be in use by another thread. */
CALVANE_EXPORT void calvane_stream_destroy(calvane_stream *stream);

/* ---- settings estimate (libcalvane) ----
 *
 * The five filter settings of spfilter2 (and of every back-end and variant,
 * which take them with the same meanings). */
typedef struct calvane_settings {
    int32_t levels;
    double sigma;
    int32_t gradth;
    double edge;
    double coeffexp;
} calvane_settings;

/* Fixed settings tuned on simulated 50 dB speckle filling the whole grey
 * range: the "standard" preset, and what the estimate falls back to. */
static inline calvane_settings calvane_standard_settings(void) {
    calvane_settings s = {5, 32.0, 24, 0.2, 0.5};
    return s;
}

/* Estimates filter settings that suit this frame, from the frame itself: the
 * speckle level (standard deviation of textured tissue and the robust spread
 * of the finest detail band of one analysis step) and the gradient level the
 * edge map sees there, mapped to the settings by numbers calibrated on a
 * phantom family of 30..70 dB dynamic range, dark to bright tissue and
 * speckle cells of 2..6 pixels (scripts/quality/).
 *
 * frame, width, pitch, height  as for spfilter2; the frame is only read.
 * mask       NULL, or width*height bytes (row stride width): nonzero where
 *            pixels may be measured. Black background, saturated pixels,
 *            bright overlays and flat areas are left out whatever the mask.
 *
 * Measures at most 16 patches of 32 x 32 pixels spread over the frame, on
 * the calling thread, so its cost does not grow with the frame size;
 * deterministic, the same result on every processor; no allocation; safe to
 * call from several threads at once.
 * When the frame shows too little textured tissue to measure (a constant
 * frame, a frame with room for fewer than three patches, a mask with
 * almost nothing set) it returns calvane_standard_settings().
 *
 * Returns 0 and fills *out; or -1, with *out untouched, when frame or out is
 * NULL or the frame is one spfilter2 would not filter at full resolution
 * (width or height outside 16..3000). */
CALVANE_EXPORT int32_t calvane_estimate_settings(const uint8_t *frame, int32_t width, int32_t pitch,
                                                 int32_t height, const uint8_t *mask, calvane_settings *out);

/* ---- Which frames a call filters (libcalvane) ----
 *
 * Every export filters only frames within its size limits (see its section)
 * and leaves any other frame untouched. calvane_frame_filtered answers, for
 * any export of the family, whether a call with these arguments (and every
 * buffer non-NULL) would filter a width x height frame: 1 if so, 0 if the
 * call would leave it untouched for its size, -1 when `function` is none of
 * the values below. A host or a tool asks it to refuse a frame up front
 * instead of receiving it back unfiltered. It is answered by the same rule
 * the filters apply; the GPU back-ends' answer is about the size alone (not
 * whether a device is there). No allocation, no thread; safe to call from
 * several threads at once.
 */
typedef enum calvane_function {
    CALVANE_SPFILTER2 = 0,      /* spfilter2 and calvane_stream_filter */
    CALVANE_SPFILTER2PDI = 1,   /* libcalvanepdi */
    CALVANE_SPFILTER2CFM = 2,   /* libcalvanecfm */
    CALVANE_SPFILTER2M = 3,     /* libcalvanem */
    CALVANE_SPFILTER2IMCL = 4,  /* libOpenCLcalvane */
    CALVANE_SPFILTER2IMCUDA = 5 /* libcalvanecuda */
} calvane_function;

/* function   a calvane_function value.
 * width, height, mode, levels, filtertype   as the call would take them (the
 *            rule of libcalvane reads only width, height and mode; those of
 *            the GPU back-ends also levels; those of the variants all five). */
CALVANE_EXPORT int32_t calvane_frame_filtered(int32_t function, int32_t width, int32_t height, int32_t mode,
                                              int32_t levels, int32_t filtertype);

/* ---- imaging-mode variants (libcalvanepdi, libcalvanecfm, libcalvanem) ----
 *
 * The filter of spfilter2 for particular imaging modes, each in a library of
 * its own exporting one function. They take spfilter2's arguments with the
 * same meanings except as noted, return nothing, run the SSE code path on
 * every processor, allocate what they need within the call and free it
 * before returning (nothing is kept between calls but the library's team of
 * threads, started by its first call; see Streams for how teams behave), and
 * differ from spfilter2 in:
 *
 * - decimation: only mode 1 decimates (every 2nd column, W' = (width+1)/2);
 *   every other mode, 2 to 4 included, filters at full resolution. The
 *   height is never decimated.
 * - size limits: frames with a working width or a height above 3000 are not
 *   filtered. With levels >= 1, the working width must be at least L - 1
 *   (7 for the 8-tap filter, 15 for the 16-tap one); spfilter2m also needs a
 *   height of at least L - 1. Frames outside these limits, calls with a NULL
 *   buffer and calls whose allocation fails leave frame, packed (and
 *   workarea) untouched.
 * - levels above 9 filter with 9; levels <= 0 only convert, clamp and
 *   restore.
 */

/* Power-Doppler frames: bytes 0..255 in, results limited to 0..127.
 * Frames of 3 rows or more are filtered (2 rows or fewer: the call returns at
 * once); below 16 rows the 8-tap filter is used whatever filtertype says. */
CALVANE_EXPORT void spfilter2pdi(uint8_t *frame, uint8_t *packed, int32_t width, int32_t pitch,
                                 int32_t height, int32_t gradth, double edge, double sigma, double coeffexp,
                                 int32_t mode, int32_t levels, int32_t filtertype);

/* Colour-flow frames: every byte of frame and packed is a signed value
 * -128..127 in two's complement; results are limited to -128..127. Sampled
 * pixels are truncated toward zero, the interpolated columns of mode 1 are
 * rounded to the nearest integer, halves up. Row and filter rules as
 * spfilter2pdi. */
CALVANE_EXPORT void spfilter2cfm(uint8_t *frame, uint8_t *packed, int32_t width, int32_t pitch,
                                 int32_t height, int32_t gradth, double edge, double sigma, double coeffexp,
                                 int32_t mode, int32_t levels, int32_t filtertype);

/* Greyscale frames (0..255, as spfilter2) filtered in a work area the caller
 * supplies: every float plane of the call lives in `workarea`, which must
 * hold at least spfilter2m_workarea_floats(width, height, mode, levels,
 * filtertype) floats. The library cannot check its size: a smaller block is
 * the caller's error. Its contents on entry do not matter; on return its
 * first W' x height floats hold the filtered working image (clamped to
 * 0..255). filtertype is never overridden. */
CALVANE_EXPORT void spfilter2m(uint8_t *frame, uint8_t *packed, float *workarea, int32_t width, int32_t pitch,
                               int32_t height, int32_t gradth, double edge, double sigma, double coeffexp,
                               int32_t mode, int32_t levels, int32_t filtertype);

/* Floats of the work area spfilter2m needs for these arguments; 0 when width
 * or height is not positive or the working width W' or the height is above
 * 3000 (frames the call does not filter). Layout, planes back to back: the
 * working image (W' x H), then the three detail bands of each level i
 * (high-pass along the rows, across them, and both; w_i x h_i each, w_0 =
 * (W' + 20)/2, w_(i+1) = (w_i + 20)/2, h_i likewise from H), then five
 * scratch planes of (2((W'+1)/2) + 38) x (2((H+1)/2) + 38). The band planes
 * are sized for the longer filter, so filtertype does not change the size.
 * All arithmetic is 64-bit. */
static inline size_t spfilter2m_workarea_floats(int32_t width, int32_t height, int32_t mode, int32_t levels,
                                                int32_t filtertype) {
    int64_t wp, h, bw, bh, total;
    int i, n;
    (void)filtertype;
    if (width <= 0 || height <= 0) return 0;
    wp = mode == 1 ? ((int64_t)width + 1) / 2 : (int64_t)width;
    h = height;
    if (wp > 3000 || h > 3000) return 0;
    n = levels < 0 ? 0 : (levels > 9 ? 9 : levels);
    total = wp * h;
    bw = (wp + 20) / 2;
    bh = (h + 20) / 2;
    for (i = 0; i < n; ++i) {
        total += 3 * bw * bh;
        bw = (bw + 20) / 2;
        bh = (bh + 20) / 2;
    }
    total += 5 * ((2 * ((wp + 1) / 2) + 38) * (2 * ((h + 1) / 2) + 38));
    return (size_t)total;
}

/* ---- CUDA back-end (libcalvanecuda) ---- */

/* ------------------------------------------------------------------------
 * spfilter2imcuda: the same filter on an NVIDIA GPU (always the 16-tap
 * filter), in device memory that the caller allocates.
 *
 * frame      as for spfilter2: height rows of width bytes, pitch apart;
 *            filtered in place.
 * packed     accepted for symmetry with spfilter2; never read or written.
 * devblock   device memory (cudaMalloc) of at least
 *            calvanecuda_devblock_bytes(width, height, mode, levels) bytes;
 *            the library only reads and writes it. Its start must satisfy the
 *            device's texture alignment (cudaMalloc's pointers do).
 * reserved   never read.
 * hostimage  host memory of calvanecuda_hostimage_bytes(width, height, mode)
 *            bytes; receives the filtered working image (P x H' floats, P the
 *            working width rounded up to a multiple of 32).
 * width, pitch, height, gradth, edge, coeffexp   as for spfilter2.
 * sigma      as for spfilter2, except that NaN stays NaN (every detail
 *            coefficient outside edges then becomes 0).
 * mode       1 halves the width, 2 halves width and height; every other
 *            value (3 and 4 included) filters at full resolution.
 * levels     decomposition levels, at most 10 (larger values run 10); 0 or
 *            less only converts, clamps and restores.
 * filtertype never read (the 16-tap filter is always used).
 * errflag    one byte: 0 when the frame was filtered, 1 when a CUDA error
 *            occurred anywhere in the call or the call was rejected.
 *
 * A call is rejected, with the line "Error: frame size out of range" on
 * standard output, errflag = 1 and frame untouched, when the working width
 * W' or height H' is above 3000, below 16 while levels >= 1, or below 1, and
 * when frame, devblock, hostimage or errflag is NULL (errflag then stays
 * untouched). CUDA errors are printed as "Error: <text>" on standard output
 * where they are found; after a CUDA error frame is left untouched. A host
 * allocation that fails ends the call with "Error: out of host memory",
 * errflag = 1 and frame untouched; no C++ exception leaves the call.
 * Thread safety: the edge map's textures are process-wide, so calls made
 * from several threads at once take turns (a process-wide lock); each
 * concurrent call needs its own devblock and hostimage.
 * ---------------------------------------------------------------------- */
CALVANE_EXPORT void spfilter2imcuda(uint8_t *frame, uint8_t *packed, float *devblock, void *reserved,
                                    float *hostimage, int32_t width, int32_t pitch, int32_t height,
                                    int32_t gradth, double edge, double sigma, double coeffexp, int32_t mode,
                                    int32_t levels, int32_t filtertype, uint8_t *errflag);

/* Read by hybrid-graphics drivers to run the process on the NVIDIA GPU; 1. */
CALVANE_EXPORT extern int32_t NvOptimusEnablementCuda;

/* Working width or height of the CUDA back-end for a decimation mode. */
static inline int32_t calvanecuda_working_width(int32_t width, int32_t mode) {
    return (mode == 1 || mode == 2) ? (int32_t)(((int64_t)width + 1) / 2) : width;
}
static inline int32_t calvanecuda_working_height(int32_t height, int32_t mode) {
    return mode == 2 ? (int32_t)(((int64_t)height + 1) / 2) : height;
}

/* Bytes of host memory that spfilter2imcuda's hostimage must hold; 0 when
 * the working width or height is below 1 or above 3000 (frames the call
 * rejects). All arithmetic is 64-bit. */
static inline size_t calvanecuda_hostimage_bytes(int32_t width, int32_t height, int32_t mode) {
    int64_t w = calvanecuda_working_width(width, mode), h = calvanecuda_working_height(height, mode);
    if (w < 1 || h < 1 || w > 3000 || h > 3000) return 0;
    return (size_t)((w + 31) / 32 * 32 * h * (int64_t)sizeof(float));
}

/* Bytes of device memory that spfilter2imcuda's devblock must hold (0 where
 * calvanecuda_hostimage_bytes gives 0), in this layout (floats, regions back
 * to back): the working image (P x H' rounded up to 64); six planes S1..S5
 * and the noedge mask of alignUp(alignUp(2((W'+1)/2)+38, 32) x (2((H'+1)/2)+38), 64)
 * each; per level i < min(levels, 10) the bands hi_fast, hi_slow, hi_both of alignUp(w_i, 32) x
 * h_i each (w_0 = (W'+20)/2, w_{i+1} = (w_i+20)/2, h_i likewise from H');
 * then P x H' bytes of upload staging. All arithmetic is 64-bit. */
static inline size_t calvanecuda_devblock_bytes(int32_t width, int32_t height, int32_t mode, int32_t levels) {
    int64_t w = calvanecuda_working_width(width, mode), h = calvanecuda_working_height(height, mode);
    int64_t P, work, plane, total, pw, ph, bw, bh;
    int32_t n, i;
    if (w < 1 || h < 1 || w > 3000 || h > 3000) return 0;
    P = (w + 31) / 32 * 32;
    work = (P * h + 63) / 64 * 64;
    pw = (2 * ((w + 1) / 2) + 38 + 31) / 32 * 32;
    ph = 2 * ((h + 1) / 2) + 38;
    plane = (pw * ph + 63) / 64 * 64;
    total = work + 6 * plane;
    n = levels < 0 ? 0 : (levels > 10 ? 10 : levels);
    bw = (w + 20) / 2;
    bh = (h + 20) / 2;
    for (i = 0; i < n; ++i) {
        total += 3 * ((bw + 31) / 32 * 32) * bh;
        bw = (bw + 20) / 2;
        bh = (bh + 20) / 2;
    }
    return (size_t)(total * (int64_t)sizeof(float) + P * h);
}

/* ---- OpenCL back-end (libOpenCLcalvane) ---- */

/* spfilter2imcl: the same filter (16-tap Symlet only) computed by OpenCL
 * kernels on the CPU device of an OpenCL platform. The kernel program is
 * read from "OpenCLcalvane.cl" beside the library on the first call and its
 * build cached as "OpenCLcalvane.bin" there; the context, program and
 * kernels live for the process. Informational lines go to standard output,
 * failures of OpenCL calls (with the status name) to standard error.
 *
 * frame      `height` rows, `pitch` bytes apart, filtered in place. Without
 *            decimation and with pitch equal to the padded working pitch
 *            P0 = (W' rounded up to a multiple of 32), all height*pitch bytes
 *            are written (the padding of each row too); otherwise only the
 *            first `width` bytes of each row.
 * packed     not used.
 * hostblock  caller memory of spfilter2imcl_hostblock_size() bytes; its
 *            contents initialise the device buffer set whenever the set is
 *            (re)created; never written. A new address recreates the set.
 * unused4/5  not used.
 * width, pitch, height, gradth, edge, coeffexp as for spfilter2; sigma as
 *            for spfilter2 except that NaN stays NaN.
 * mode       1: W' = (width+1)/2; 2: W' = (width+1)/2, H' = (height+1)/2;
 *            every other value (3 and 4 included) filters at full size.
 * levels     decomposition levels, lowered to 10 when larger; 0 or less
 *            only converts, clamps and writes back (any size from 1 x 1).
 *
 * Returns 0 when the frame was filtered; -1 when no OpenCL platform has a
 * CPU device, the program cannot be loaded or built, frame or hostblock is
 * NULL, width or height is below 1, W' or H' is above 3000, or levels >= 1
 * with W' or H' below 16; otherwise the failing OpenCL status (kernel name
 * query, buffer creation, write, launch or mapping); -1 also when a host
 * allocation fails (no C++ exception leaves the call). The frame is written
 * only when the result is 0. Thread safety: the context, program, kernels and
 * device buffers are process-wide, so calls made from several threads at
 * once take turns (a process-wide lock); a different host block or geometry
 * on each thread recreates the device buffers on every call.
 */
CALVANE_EXPORT int32_t spfilter2imcl(uint8_t *frame, void *packed, const void *hostblock, void *unused4,
                                     void *unused5, int32_t width, int32_t pitch, int32_t height,
                                     int32_t gradth, double edge, double sigma, double coeffexp, int32_t mode,
                                     int32_t levels);

/* Bytes of the `hostblock` that spfilter2imcl needs for a frame of this
 * size, mode and level count: 4*T, T the float count of the device buffer
 * set (image plane, five scratch planes, mask plane, three band planes per
 * level and the byte staging plane). 0 when width or height is below 1 or
 * the working width or height is above 3000 (frames the call rejects). All
 * arithmetic is 64-bit. */
static inline size_t spfilter2imcl_hostblock_size(int32_t width, int32_t height, int32_t mode,
                                                  int32_t levels) {
    int64_t w, h, p0, we, he, e, i, a, b, bands = 0, total;
    int32_t n = levels > 10 ? 10 : levels, k;
    if (width < 1 || height < 1) return 0;
    w = width;
    h = height;
    if (mode == 1 || mode == 2) w = (w + 1) / 2;
    if (mode == 2) h = (h + 1) / 2;
    if (w > 3000 || h > 3000) return 0;
    p0 = (w + 31) / 32 * 32;
    we = 2 * ((w + 1) / 2);
    he = 2 * ((h + 1) / 2);
    e = (p0 * h + 63) / 64 * 64;
    i = (((we + 38 + 31) / 32 * 32) * (he + 38) + 63) / 64 * 64;
    a = (w + 20) / 2;
    b = (h + 20) / 2;
    for (k = 0; k < n; ++k) {
        bands += 3 * ((a + 31) / 32 * 32) * b;
        a = (a + 20) / 2;
        b = (b + 20) / 2;
    }
    total = e + 6 * i + bands + ((((we + 38 + 15) / 16 * 16) / 4 + 15) / 16 * 16) * (he + 38);
    return (size_t)(4 * total);
}

#ifdef __cplusplus
}
#endif

#endif /* CALVANE_H */
