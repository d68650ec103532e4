#include "clfilter.h"

#include "convert.hpp"
#include "params.hpp"

#include <cmath>
#include <cstring>
#include <mutex>

namespace calvane::opencl {

namespace {

inline size_t upk(size_t x, size_t k) { return (x + k - 1) / k * k; }

// Bytes of a clamped working value; a value that is not a number gives 0.
// Written without branches so that the conversion loops vectorise.
inline uint8_t to_byte(float v) {
    float c = v >= 0.0f ? v : 0.0f;
    c = c < 255.0f ? c : 255.0f;
    return uint8_t(int(c));
}

inline uint8_t min255(double v) {
    // v is the rounded mean of two values in 0 .. 255 (or NaN-free bytes)
    if (!(v >= 0.0)) return 0;
    return v >= 255.0 ? 255 : uint8_t(v);
}

struct Key {
    const void *hostblock = nullptr;
    int W = 0, pitch = 0, W1 = 0, H = 0, H1 = 0, n = 0;
    bool operator==(const Key &o) const {
        return hostblock == o.hostblock && W == o.W && pitch == o.pitch && W1 == o.W1 && H == o.H &&
               H1 == o.H1 && n == o.n;
    }
};

struct BufferSet {
    bool exists = false;
    cl_mem main = nullptr;
    cl_mem img = nullptr, s[5] = {}, mask = nullptr, staging = nullptr;
    cl_mem band[3 * kMaxLevels] = {};
    Key key;

    void release() {
        auto rel = [](cl_mem &m) {
            if (m) clReleaseMemObject(m);
            m = nullptr;
        };
        rel(img);
        for (cl_mem &m : s) rel(m);
        rel(mask);
        rel(staging);
        for (cl_mem &m : band) rel(m);
        rel(main);
        exists = false;
        // Buffers made later may take these handles: every kernel argument
        // is set afresh.
        kernels().forget_args();
    }
};

BufferSet &bufset() {
    static BufferSet b;
    return b;
}

// Creates the buffer set from hostblock and cuts it into sub-buffers.
cl_int create_set(BufferSet &bs, const Layout &lay, const void *hostblock) {
    cl_int st = CL_SUCCESS;
    bs.main = clCreateBuffer(context(), CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR,
                             4 * lay.total, const_cast<void *>(hostblock), &st);
    if (st != CL_SUCCESS) return st;
    auto cut = [&](size_t origin, size_t bytes, cl_mem *out) {
        if (st != CL_SUCCESS) return;
        cl_buffer_region r = {origin, bytes};
        *out = clCreateSubBuffer(bs.main, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &r, &st);
    };
    cut(0, 4 * lay.E, &bs.img);
    for (int i = 0; i < 5; ++i) cut(4 * (lay.E + size_t(i) * lay.I), 4 * lay.I, &bs.s[i]);
    cut(4 * (lay.E + 5 * lay.I), 4 * lay.I, &bs.mask);
    size_t origin = lay.E + 6 * lay.I;
    for (int k = 0; k < lay.n; ++k)
        for (int b = 0; b < 3; ++b) {
            cut(4 * origin, 4 * lay.B[k], &bs.band[3 * k + b]);
            origin += lay.B[k];
        }
    cut(4 * lay.staging_origin, size_t(lay.p[0]) * size_t(lay.H1), &bs.staging);
    if (st == CL_SUCCESS) bs.exists = true;
    return st;
}

}  // namespace

bool make_layout(int width, int height, int mode, int levels, Layout *lay) {
    *lay = Layout{};
    if (width < 1 || height < 1) return false;
    int W1 = width, H1 = height;
    if (mode == 1 || mode == 2) W1 = int((int64_t(width) + 1) / 2);
    if (mode == 2) H1 = int((int64_t(height) + 1) / 2);
    lay->W1 = W1;
    lay->H1 = H1;
    lay->n = levels > kMaxLevels ? kMaxLevels : levels < 0 ? 0 : levels;
    lay->w[0] = W1;
    lay->h[0] = H1;
    for (int k = 0; k < lay->n; ++k) {
        lay->w[k + 1] = int((int64_t(lay->w[k]) + 15) / 2);
        lay->h[k + 1] = int((int64_t(lay->h[k]) + 15) / 2);
    }
    for (int k = 0; k <= lay->n; ++k) lay->p[k] = int(upk(size_t(lay->w[k]), 32));
    const size_t P0 = size_t(lay->p[0]);
    const size_t We = 2 * ((size_t(W1) + 1) / 2), He = 2 * ((size_t(H1) + 1) / 2);
    lay->E = upk(P0 * size_t(H1), 64);
    lay->I = upk(upk(We + 38, 32) * (He + 38), 64);
    size_t a = (size_t(W1) + 20) / 2, b = (size_t(H1) + 20) / 2, bands = 0;
    for (int k = 0; k < lay->n; ++k) {
        lay->B[k] = upk(a, 32) * b;
        bands += 3 * lay->B[k];
        a = (a + 20) / 2;
        b = (b + 20) / 2;
    }
    lay->staging_origin = lay->E + 6 * lay->I + bands;
    lay->staging_reserve = upk(upk(We + 38, 16) / 4, 16) * (He + 38);
    lay->total = lay->staging_origin + lay->staging_reserve;
    return true;
}

void level_params(float edge, float gradth5, float sigma, float coeffexp, int n,
                  LevelParams out[kMaxLevels]) {
    // The CPU library's per-level rules; the edge map here takes the
    // threshold squared.
    const float gain = calvane::core::gain_normalisation(coeffexp, n);
    for (int i = 0; i < n && i < kMaxLevels; ++i) {
        const calvane::core::LevelParams c =
            calvane::core::level_params(i, edge, gradth5, sigma, coeffexp, gain);
        out[i] = LevelParams{c.edge, c.gradth * c.gradth, c.sigma, c.coeff};
    }
}

void restore_output(const float *img, const Layout &lay, int W, int H, int mode, uint8_t *frame,
                    int64_t pitch) {
    const int64_t P0 = lay.p[0];
    const int W1 = lay.W1, H1 = lay.H1;
    auto row_rule = [&](const float *src, uint8_t *dst) {
        for (int x = 0; x < W1; ++x) dst[2 * x] = to_byte(src[x]);
        for (int x = 0; x + 1 < W1; ++x)
            dst[2 * x + 1] = min255(std::trunc(double(src[x] + src[x + 1]) * 0.5 + 0.5));
        if (W == 2 * W1) dst[W - 1] = dst[W - 2];
    };
    if (mode == 1) {
        for (int y = 0; y < H; ++y) row_rule(img + y * P0, frame + y * pitch);
    } else if (mode == 2) {
        for (int r = 0; r < H1; ++r) row_rule(img + r * P0, frame + int64_t(2 * r) * pitch);
        for (int y = 0; y + 2 <= H - 1; y += 2) {
            const uint8_t *A = frame + y * pitch, *B = frame + (y + 2) * pitch;
            uint8_t *out = frame + (y + 1) * pitch;
            for (int x = 0; x < W; ++x)
                out[x] = min255(std::trunc(double(int(A[x]) + int(B[x])) * 0.5 + 0.5));
        }
        // memmove: with |pitch| below the width the two rows overlap.
        if (H == 2 * H1) std::memmove(frame + (H - 1) * pitch, frame + (H - 2) * pitch, size_t(W));
    } else if (pitch == P0) {
        // Rows back to back: one run, the padding bytes of each row included.
        calvane::core::truncate_to_bytes(img, frame, size_t(P0) * size_t(H));
    } else {
        for (int y = 0; y < H; ++y)
            calvane::core::truncate_to_bytes(img + y * P0, frame + y * pitch, size_t(W));
    }
}

namespace {

// One call, on the caller's thread while it holds the call lock. May throw
// std::bad_alloc from its host allocations (the caller catches it); what it
// has set up is released either way.
int32_t run_filter(uint8_t *frame, const void *hostblock, int32_t W, int32_t pitch, int32_t H, int32_t gradth,
                   double edge_in, double sigma_in, double coeffexp_in, int32_t mode, int32_t levels,
                   Probe *probe) {
    CallRecord rec;
    struct Release {
        CallRecord &rec;
        ~Release() { call_release(rec); }
    } release{rec};
    if (call_setup(rec) != CL_SUCCESS || program_setup(rec) != CL_SUCCESS) return -1;
    if (cl_int st = kernel_table_fill(rec); st != CL_SUCCESS) return st;

    Layout lay;
    make_layout(W, H, mode, levels, &lay);
    const int n = lay.n;
    // Working sizes beyond the limit, and frames the decomposition cannot
    // cover (its kernels need lines of at least 16), are not enqueued.
    if (lay.W1 > kMaxWorkingSize || lay.H1 > kMaxWorkingSize || (n >= 1 && (lay.W1 < 16 || lay.H1 < 16)))
        return -1;
    const int W1 = lay.W1, H1 = lay.H1, P0 = lay.p[0];

    // Settings: sigma at least 1, a value that is not a number stays so.
    float sigma = float(sigma_in);
    if (sigma < 1.0f) sigma = 1.0f;
    const float gradth5 = 5.0f * float(gradth);
    const float edge = float(edge_in), coeffexp = float(coeffexp_in);

    // The host copy for staging comes first: nothing can fail on the host
    // once a new buffer set exists but its key is not yet remembered.
    std::vector<uint8_t> packed;
    if (mode == 1 || mode == 2 || pitch < W1) packed.resize(size_t(W1) * size_t(H1));

    // Buffer set, reused while the key is unchanged.
    BufferSet &bs = bufset();
    const Key key{hostblock, W, pitch, W1, H, H1, n};
    cl_int st = CL_SUCCESS;
    if (!(bs.exists && bs.key == key)) {
        bs.release();
        st = create_set(bs, lay, hostblock);
        if (st != CL_SUCCESS) {
            bs.release();
            return st;
        }
        if (probe) ++probe->buffer_sets_created;
    }

    // Input staging: sampled or rearranged bytes go through a packed copy;
    // full-resolution rows with a usable pitch are written straight from frame.
    const uint8_t *src = frame;
    size_t src_pitch = size_t(pitch);
    if (mode == 1 || mode == 2 || pitch < W1) {
        const int fx = (mode == 1 || mode == 2) ? 2 : 1, fy = mode == 2 ? 2 : 1;
        for (int y = 0; y < H1; ++y) {
            const uint8_t *row = frame + int64_t(fy) * y * pitch;
            for (int x = 0; x < W1; ++x) packed[size_t(y) * W1 + x] = row[int64_t(fx) * x];
        }
        src = packed.data();
        src_pitch = size_t(W1);
    }
    const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(W1), size_t(H1), 1};
    st = clEnqueueWriteBufferRect(rec.queue, bs.staging, CL_TRUE, origin, origin, region, size_t(P0), 0,
                                  src_pitch, 0, src, 0, nullptr, nullptr);
    if (st != CL_SUCCESS) {
        // The set is forgotten: its key was never remembered, so keeping it
        // would let a later call with the old key reuse a set of this size.
        bs.release();
        return st;
    }

    Launcher L;
    L.queue = rec.queue;
    L.table = &kernels();
    if (probe) L.trace = probe->trace;

    launch_convert(L, bs.staging, bs.img, P0, H1);
    for (int k = 0; k < n; ++k) {
        launch_analysis_slow(L, bs.img, bs.s[0], bs.s[1], lay.w[k], lay.p[k], lay.h[k]);
        launch_analysis_fast(L, bs.s[0], bs.img, bs.band[3 * k], lay.w[k], lay.p[k], lay.h[k + 1],
                             lay.p[k + 1]);
        launch_analysis_fast(L, bs.s[1], bs.band[3 * k + 1], bs.band[3 * k + 2], lay.w[k], lay.p[k],
                             lay.h[k + 1], lay.p[k + 1]);
    }
    LevelParams par[kMaxLevels];
    level_params(edge, gradth5, sigma, coeffexp, n, par);
    const EdgePlanes ep{bs.img, bs.s[0], bs.s[1], bs.s[2], bs.s[3], bs.s[4], bs.mask};
    for (int l = n - 1; l >= 0; --l) {
        const int w = lay.w[l + 1], p = lay.p[l + 1], h = lay.h[l + 1];
        cl_mem approx = bs.img;
        if (par[l].edge > 1e-5f) {
            launch_edge_map(L, ep, w, p, h, par[l].gradth2, par[l].edge);
            approx = bs.s[0];
        } else if (L.status == CL_SUCCESS) {
            const cl_int one = 1;
            L.status = clEnqueueFillBuffer(rec.queue, bs.mask, &one, sizeof one, 0,
                                           sizeof(cl_int) * size_t(p) * h, 0, nullptr, nullptr);
        }
        launch_shrink(L, bs.band[3 * l], bs.band[3 * l + 1], bs.band[3 * l + 2], bs.mask, w, p, h,
                      par[l].sigma, par[l].coeff);
        launch_synthesis_fast(L, approx, bs.band[3 * l], bs.s[1], w, p, h);
        launch_synthesis_fast(L, bs.band[3 * l + 1], bs.band[3 * l + 2], bs.s[0], w, p, h);
        launch_synthesis_slow(L, bs.s[1], bs.s[0], bs.img, lay.w[l], lay.h[l], gpu::round_up(2 * w + 14, 32));
    }
    launch_clamp(L, bs.img, P0 * H1);
    if (L.status != CL_SUCCESS) {
        // A launch the runtime refused: nothing trustworthy to write back.
        clFinish(rec.queue);
        bs.release();
        return L.status;
    }

    // Read back through a blocking map, which also waits for every launch.
    const size_t bytes = sizeof(float) * size_t(P0) * size_t(H1);
    void *mapped =
        clEnqueueMapBuffer(rec.queue, bs.img, CL_TRUE, CL_MAP_READ, 0, bytes, 0, nullptr, nullptr, &st);
    if (st != CL_SUCCESS || !mapped) {
        clFinish(rec.queue);
        bs.release();
        return st != CL_SUCCESS ? st : CL_MAP_FAILURE;
    }
    const float *img = static_cast<const float *>(mapped);
    if (probe) probe->floats.assign(img, img + size_t(P0) * size_t(H1));
    restore_output(img, lay, W, H, mode, frame, pitch);
    clEnqueueUnmapMemObject(rec.queue, bs.img, mapped, 0, nullptr, nullptr);
    clFinish(rec.queue);

    bs.key = key;
    return 0;
}

std::mutex &call_lock() {
    static std::mutex m;
    return m;
}

}  // namespace

int32_t filter(uint8_t *frame, const void *hostblock, int32_t W, int32_t pitch, int32_t H, int32_t gradth,
               double edge, double sigma, double coeffexp, int32_t mode, int32_t levels, Probe *probe) {
    if (!frame || !hostblock || W < 1 || H < 1) return -1;
    // The context, program, kernels and buffer set are process-wide: calls
    // from several threads take turns. No exception may reach the C caller;
    // an allocation that fails on the host ends the call with -1 and the
    // frame untouched (it is written only at the very end).
    try {
        std::lock_guard<std::mutex> lock(call_lock());
        try {
            return run_filter(frame, hostblock, W, pitch, H, gradth, edge, sigma, coeffexp, mode, levels,
                              probe);
        } catch (...) {
            // The set may have been cut for a key that was never remembered.
            bufset().release();
            return -1;
        }
    } catch (...) {
        return -1;
    }
}

}  // namespace calvane::opencl
