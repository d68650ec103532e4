#include "cllaunch.h"

#include "filterbank.hpp"

#include <cmath>
#include <cstring>

namespace calvane::opencl {

namespace {
inline int up16(int x) { return (x + 15) / 16 * 16; }
inline int up32(int x) { return (x + 31) / 32 * 32; }
inline int clampT(int x) { return x < 16 ? 16 : x > 48 ? 48 : x; }
}  // namespace

void Launcher::arg(Slot s, cl_uint i, size_t n, const void *p) {
    if (status != CL_SUCCESS) return;
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    const uint64_t bit = uint64_t(1) << i;
    if ((table->known[s] & bit) && table->last[s][i] == v) return;
    table->known[s] &= ~bit;
    status = clSetKernelArg(table->k[s], i, n, p);
    if (status == CL_SUCCESS) {
        table->last[s][i] = v;
        table->known[s] |= bit;
    }
}

void Launcher::enqueue(Slot s, cl_kernel k, size_t gx, size_t gy, size_t lx, size_t ly) {
    if (trace) trace->push_back(LaunchRecord{int(s), {gx, gy}, {lx, ly}});
    size_t global[2] = {gx, gy}, local[2] = {lx, ly};
    status = clEnqueueNDRangeKernel(queue, k, 2, nullptr, global, local, 0, nullptr, nullptr);
}

const Launcher::Taps &sym8_taps() {
    static const Launcher::Taps t = [] {
        Launcher::Taps r{};
        for (int k = 0; k < 16; ++k) r.c[k] = float(calvane::core::kSym8[k]);
        return r;
    }();
    return t;
}

void tile_table(int x, int *E, int *D) {
    static const struct {
        int below, E, D;
    } rows[] = {{32, 0, 32},   {64, 1, 32},   {96, 1, 64},   {128, 1, 96},  {160, 1, 128},
                {192, 1, 160}, {224, 1, 192}, {256, 1, 224}, {288, 1, 256}, {320, 3, 96},
                {384, 2, 160}, {448, 2, 192}, {480, 2, 224}, {512, 3, 160}};
    for (const auto &r : rows)
        if (x < r.below) {
            *E = r.E;
            *D = r.D;
            return;
        }
    *E = x / 128;
    *D = 128;
}

void launch_convert(Launcher &L, cl_mem staging, cl_mem img, int P0, int H) {
    L(k_dataconvertbytetofloatGPUkernel, size_t(P0 / 4), size_t(H), size_t(P0 / 4), 1, staging, img);
}

void launch_analysis_slow(Launcher &L, cl_mem img, cl_mem s1, cl_mem s2, int w, int p, int Y) {
    const auto &c = sym8_taps();
    int N2 = (Y + 15) / 2;
    int T = clampT(up16(Y + 15));
    int G = (Y - 15) / T;
    int F = 16 * (w / 16), R = w - F;
    int Yodd = Y | 1;
    if (G > 0 && F >= 16)
        L(k_conv21norm2rowcenter3gpukernel, F, 4 * G, 16, 4, img, c, s1, s2, p, N2, T, T / 4);
    if (G > 0 && R > 0)
        L(k_conv21norm2rowcenter2endgpukernel, R, 4 * G, R, 4, img, c, s1, s2, p, N2, T, 4 * p, F);
    if (F >= 16)
        L(k_conv21norm2rowtop2gpukernel, F, 4, 16, 4, img, c, s1, s2, p, N2, 15, Y + 15, 4 * p, 14, -15);
    if (R > 0)
        L(k_conv21norm2rowtop2endgpukernel, R, 8, R, 8, img, c, s1, s2, p, N2, 15, Y + 15, F, 8 * p, 14, -15);
    // One work-group row: every output of this part is written once.
    if (F >= 16)
        L(k_conv21norm2rowbottom4gpukernel, F, 1, 16, 1, img, c, s1, s2, p, Y, N2, Y - G * T - 15, G * T + 15,
          G * T);
    if (F >= 16)
        L(k_conv21norm2rowbottomaprongpukernel, F, 8, 16, 8, img, c, s1, s2, p, Y, N2, Y - Yodd + 15, Yodd,
          Y + 14, Yodd - 15, 8 * p, 2 * Y - 1);
    if (R > 0)
        L(k_conv21norm2rowbottom2endgpukernel, R, 8, R, 8, img, c, s1, s2, p, Y, N2, Y - G * T, F, G * T + 15,
          Y + 14, G * T, 8 * p, 2 * Y - 1);
}

void launch_analysis_fast(Launcher &L, cl_mem xr, cl_mem yr1, cl_mem yr2, int w, int p, int N, int p2) {
    const auto &c = sym8_taps();
    int M2 = (w + 15) / 2;
    int E, D;
    tile_table(w - 15, &E, &D);
    int G3 = w - E * D;
    L(k_conv21norm2column1start1gpukernel, 31, N, 31, 1, xr, c, yr1, yr2, p, N, M2, p2, 15, 30);
    if (E > 0)
        L(k_conv21norm2column1center2gpukernel, E * (D / 2 + 16), N, D / 2 + 16, 1, xr, c, yr1, yr2, p / 2, N,
          M2, p2, D / 2, (D + 15) / 2);
    L(k_conv21norm2column1end1gpukernel, G3 + 16, N, G3 + 16, 1, xr, c, yr1, yr2, w, p, N, M2, p2, G3, w + 15,
      E * D, E * D + 15, G3 + 15, w + G3 + 14, 15);
}

void launch_edge_map(Launcher &L, const EdgePlanes &e, int w, int p, int h, float gradth2, float edge) {
    const int ne = p * h;
    const int q1 = (ne - 2) / 256, r1 = ne - 256 * q1;
    const float k = std::exp(-0.5f);
    const int hq = h / 256, hr = h % 256;

    // 1. fast-axis difference into S4
    if (p < 500) {
        L(k_gradycalc2GPUkernel, p, h, p, 1, e.img, e.s4, p, w);
    } else {
        if (q1 > 0) L(k_gradycalc1GPUkernel, 258 * q1, 1, 258, 1, e.img, e.s4);
        L(k_gradycalc1restGPUkernel, r1, 1, r1, 1, e.img, e.s4, 256 * q1);
    }
    if (hq > 0) L(k_gradycalc1startendGPUkernel, 256 * hq, 1, 256, 1, e.img, e.s4, w, p, 0);
    if (hr > 0) L(k_gradycalc1startendGPUkernel, hr, 1, hr, 1, e.img, e.s4, w, p, 256 * hq * p);

    // 2. slow-axis difference into S3
    const int q2 = (ne - 2 * p) / 256, r2 = ne - 2 * p - 256 * q2, q3 = w / 256, wr = w % 256;
    if (q2 > 0) L(k_matrixpointsubGPUkernel, 256 * q2, 1, 256, 1, e.img, e.s3, p);
    if (r2 > 0) L(k_matrixpointsubrestGPUkernel, r2, 1, r2, 1, e.img, e.s3, 256 * q2, p);
    if (q3 > 0) L(k_gradxcalctopbottomGPUkernel, 256 * q3, 1, 256, 1, e.img, e.s3, w, p, ne - p);
    if (wr > 0) L(k_gradxcalctopbottomrestGPUkernel, wr, 1, wr, 1, e.img, e.s3, w, p, ne - p, 256 * q3);

    // 3. smoothed tensor products
    const int T3 = clampT(up16(h)), u = (h - 2) / T3, F3 = 16 * (w / 16), R3 = w - F3;
    const int tileStart = T3 * u + 1, tileEnd = h - 2, apronStart = T3 * u, apronEnd = h - 1;
    auto columns = [&](cl_mem in, cl_mem out) {
        // Tiles only where a 16-column group exists.
        if (u > 0 && F3 >= 16)
            L(k_convolutionColumnGauss3centerGPUkernel, F3, 8 * u, 16, 8, in, out, p, T3, T3 / 8, k);
        if (u > 0 && R3 > 0)
            L(k_convolutionColumnGauss3centerendGPUkernel, R3, 8 * u, R3, 8, in, out, p, T3, T3 / 8, F3, k);
        if (F3 >= 16)
            L(k_convolutionColumnGauss3bottomGPUkernel, F3, 8, 16, 8, in, out, p, tileStart, tileEnd,
              apronStart, apronEnd, 8 * p, 128, k);
        if (R3 > 0)
            L(k_convolutionColumnGauss3bottomendGPUkernel, R3, 8, R3, 8, in, out, p, F3, tileStart, tileEnd,
              apronStart, apronEnd, 8 * p, 128, k);
    };
    auto rows2 = [&](cl_mem in, cl_mem out) {
        if (p < 500) {
            L(k_convolutionGauss3Row3grad2GPUkernel, p, h, p, 1, in, out, p, w, k);
        } else {
            if (q1 > 0) L(k_convolutionGauss3Row2grad2GPUkernel, 258 * q1, 1, 258, 1, in, out, k);
            L(k_convolutionGauss3Row2grad2restGPUkernel, r1, 1, r1, 1, in, out, k, 256 * q1);
        }
    };
    if (p < 500) {
        L(k_convolutionGauss3Row3gradxyGPUkernel, p, h, p, 1, e.s3, e.s4, e.s1, p, w, k);
    } else {
        if (q1 > 0) L(k_convolutionGauss3Row2gradxyGPUkernel, 258 * q1, 1, 258, 1, e.s3, e.s4, e.s1, k);
        L(k_convolutionGauss3Row2gradxyrestGPUkernel, r1, 1, r1, 1, e.s3, e.s4, e.s1, k, 256 * q1);
    }
    columns(e.s1, e.s5);
    rows2(e.s4, e.s2);
    columns(e.s2, e.s4);
    rows2(e.s3, e.s2);
    columns(e.s2, e.s3);

    // 4. enhancement and mask
    const int T4 = clampT(up16(h)), a = (h - 2) / T4, g = (w - 2) / 16, K = up16(w - 16 * g);
    if (a > 0 && g > 0)
        L(k_edgesenhanc1center2GPUkernel, 32 * g, 4 * a, 32, 4, e.img, e.s3, e.s4, e.s5, e.mask, e.s1,
          gradth2, edge, w, p, h, 4 * p, T4, 17, T4 / 4);
    if (a > 0)
        L(k_edgesenhanc1centerendGPUkernel, K, 4 * a, K, 4, e.img, e.s3, e.s4, e.s5, e.mask, e.s1, gradth2,
          edge, w, p, h, 72, 4 * p, T4, 16 * g + 1, 16 * g, 16 * g + 1, w - 1, w - 2, w - 16 * g - 1);
    if (g > 0)
        L(k_edgesenhanc1bottomGPUkernel, 32 * g, 4, 32, 4, e.img, e.s3, e.s4, e.s5, e.mask, e.s1, gradth2,
          edge, w, p, h, 72, 4 * p, T4, T4 * a, T4 * a + 1, h - 1, h - 2);
    L(k_edgesenhanc1bottomendGPUkernel, K, 4, K, 4, e.img, e.s3, e.s4, e.s5, e.mask, e.s1, gradth2, edge, w,
      p, h, 72, 4 * p, (h - 2) % T4, 16 * g + 1, T4 * a, T4 * a + 1, h - 1, h - 2, 16 * g, 16 * g + 1, w - 1,
      w - 2);
    if (hq > 0) L(k_edgesenhanc1startendGPUkernel, 256 * hq, 1, 256, 1, e.img, e.s1, e.mask, w, p);
    if (hr > 0) L(k_edgesenhanc1startendrestGPUkernel, hr, 1, hr, 1, e.img, e.s1, e.mask, w, p, 256 * hq * p);
    if (q3 > 0) L(k_edgesenhanc1topbottomGPUkernel, 256 * q3, 1, 256, 1, e.img, e.s1, e.mask, w, p, ne - p);
    if (wr > 0)
        L(k_edgesenhanc1topbottomrestGPUkernel, wr, 1, wr, 1, e.img, e.s1, e.mask, w, p, ne - p, 256 * q3);
}

void launch_shrink(Launcher &L, cl_mem hb, cl_mem vb, cl_mem db, cl_mem mask, int w, int p, int h,
                   float sigma, float coeff) {
    if (p < 500) {
        L(k_detailcoeffshrink1gpukernel, p, h, p, 1, hb, vb, db, mask, p, w, sigma, coeff);
        return;
    }
    const int m = p * h, q = m / 256, r = m % 256;
    if (q > 0) L(k_detailcoeffshrinkgpukernel, 256 * q, 1, 256, 1, hb, vb, db, mask, sigma, coeff);
    if (r > 0) L(k_detailcoeffshrinkrestgpukernel, r, 1, r, 1, hb, vb, db, mask, 256 * q, sigma, coeff);
}

void launch_synthesis_fast(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int b, int pb, int N) {
    const auto &c = sym8_taps();
    int E, D;
    tile_table(b - 7, &E, &D);
    const int M1 = 2 * b + 14, M1pitch = up32(M1) / 2;
    if (E > 0)
        L(k_conv21fullcolumn1center1gpukernel, E * (D + 16), N, D + 16, 1, xr, xr1, c, yr, b, pb, N, 16, D,
          D + 7, M1, M1pitch, 7);
    L(k_conv21fullcolumn1end1gpukernel, b - E * D + 9, N, b - E * D + 9, 1, xr, xr1, c, yr, b, pb, N, 16,
      b - E * D - 7, b - E * D, M1, M1pitch, 7, E * D, E * D + 7);
}

void launch_synthesis_slow(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int N, int M1, int wL, int pL,
                           int hL) {
    const auto &c = sym8_taps();
    const int T5 = clampT(up16(N)), g5 = (N - 7) / T5, X16 = up16(wL), Mp = up32(M1);
    // The output height goes to the centre kernel too: an odd height must not
    // be written one row past the output.
    if (g5 > 0)
        L(k_conv21fullrowcentergpukernel, X16, 8 * g5, 16, 8, xr, xr1, c, yr, Mp, pL, T5, T5 / 8, 14, wL + 13,
          2 * pL, hL);
    L(k_conv21fullrowbottomgpukernel, X16, 8, 16, 8, xr, xr1, c, yr, M1, Mp, N, wL, pL, hL, 16, T5, g5 * T5,
      N - 8, N - 1, 8 * Mp, 16 * pL, 14, 7, wL + 13, 2 * pL);
}

void launch_clamp(Launcher &L, cl_mem img, int z0) {
    const int q = z0 / 256, r = z0 % 256;
    if (q > 0) L(k_databoundGPUkernel, 256 * q, 1, 256, 1, img);
    if (r > 0) L(k_databoundrestGPUkernel, r, 1, r, 1, img, 256 * q);
}

}  // namespace calvane::opencl
