#include "clfilter.h"

#include "convert.hpp"
#include "halving.hpp"
#include "params.hpp"

#include <cmath>
#include <cstring>
#include <mutex>

namespace calvane::opencl {

namespace {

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
    cl_mem img = nullptr, s[5] = {}, noedge = nullptr, staging = nullptr;
    cl_mem band[3 * core::kGpuMaxLevels] = {};
    Key key;

    void release() {
        auto rel = [](cl_mem &m) {
            if (m) clReleaseMemObject(m);
            m = nullptr;
        };
        rel(img);
        for (cl_mem &m : s) rel(m);
        rel(noedge);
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
cl_int create_set(BufferSet &bs, const core::GpuLayout &g, const void *hostblock) {
    cl_int st = CL_SUCCESS;
    const size_t total = size_t(g.staging + core::opencl_staging_floats(g));
    bs.main = clCreateBuffer(context(), CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR,
                             4 * total, const_cast<void *>(hostblock), &st);
    if (st != CL_SUCCESS) return st;
    // A region of `floats` floats from float `origin` on.
    auto cut = [&](int64_t origin, int64_t floats, cl_mem *out) {
        if (st != CL_SUCCESS) return;
        cl_buffer_region r = {sizeof(float) * size_t(origin), sizeof(float) * size_t(floats)};
        *out = clCreateSubBuffer(bs.main, CL_MEM_READ_WRITE, CL_BUFFER_CREATE_TYPE_REGION, &r, &st);
    };
    cut(0, g.work, &bs.img);
    for (int i = 0; i < 5; ++i) cut(g.scratch(i), g.plane, &bs.s[i]);
    cut(g.scratch(5), g.plane, &bs.noedge);
    for (int k = 0; k < g.levels; ++k)
        for (int b = 0; b < 3; ++b) cut(g.band_origin[k] + b * g.band[k], g.band[k], &bs.band[3 * k + b]);
    // The staging plane holds P0 x H' bytes (P0 a multiple of 32).
    cut(g.staging, g.pitch[0] * g.hp / 4, &bs.staging);
    if (st == CL_SUCCESS) bs.exists = true;
    return st;
}

}  // namespace

void restore_output(const float *img, const core::GpuLayout &g, int W, int H, int mode, uint8_t *frame,
                    int64_t pitch) {
    const core::Decimation d = core::gpu_decimation(mode);
    if (d.fx == 1 && d.fy == 1 && pitch == g.pitch[0]) {
        // Rows back to back: one run, the padding bytes of each row included.
        core::truncate_to_bytes(img, frame, size_t(g.pitch[0]) * size_t(H));
        return;
    }
    core::restore_halved(img, g.pitch[0], int(g.wp), int(g.hp), d, frame, pitch, W, H);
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

    const core::GpuLayout g = core::gpu_layout(W, H, mode, levels);
    const int n = g.levels;
    // Working sizes beyond the limit, and frames the decomposition cannot
    // cover (its kernels need lines of at least 16), are not enqueued.
    if (!core::gpu_size_filtered(g.wp, g.hp, n)) return -1;
    const int W1 = int(g.wp), H1 = int(g.hp), P0 = int(g.pitch[0]);
    // Level sizes and row pitches, all below 3000 now.
    auto w = [&](int k) { return int(g.w[k]); };
    auto h = [&](int k) { return int(g.h[k]); };
    auto p = [&](int k) { return int(g.pitch[k]); };

    // Settings: sigma at least 1, a value that is not a number stays so.
    float sigma = float(sigma_in);
    if (sigma < 1.0f) sigma = 1.0f;
    const float gradth5 = 5.0f * float(gradth);
    const float edge = float(edge_in), coeffexp = float(coeffexp_in);

    // The host copy for staging comes first: nothing can fail on the host
    // once a new buffer set exists but its key is not yet remembered.
    const core::Decimation dec = core::gpu_decimation(mode);
    const bool sampled = dec.fx != 1 || dec.fy != 1 || pitch < W1;
    std::vector<uint8_t> packed;
    if (sampled) packed.resize(size_t(W1) * size_t(H1));

    // Buffer set, reused while the key is unchanged.
    BufferSet &bs = bufset();
    const Key key{hostblock, W, pitch, W1, H, H1, n};
    cl_int st = CL_SUCCESS;
    if (!(bs.exists && bs.key == key)) {
        bs.release();
        st = create_set(bs, g, hostblock);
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
    if (sampled) {
        core::sample_bytes(frame, pitch, dec, W1, H1, packed.data());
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
        launch_analysis_slow(L, bs.img, bs.s[0], bs.s[1], w(k), p(k), h(k));
        launch_analysis_fast(L, bs.s[0], bs.img, bs.band[3 * k], w(k), p(k), h(k + 1), p(k + 1));
        launch_analysis_fast(L, bs.s[1], bs.band[3 * k + 1], bs.band[3 * k + 2], w(k), p(k), h(k + 1),
                             p(k + 1));
    }
    const float gain = core::gain_normalisation(coeffexp, n);
    const EdgePlanes ep{bs.img, bs.s[0], bs.s[1], bs.s[2], bs.s[3], bs.s[4], bs.noedge};
    for (int l = n - 1; l >= 0; --l) {
        const int wb = w(l + 1), pb = p(l + 1), hb = h(l + 1);
        // The edge map here takes the threshold squared.
        const core::LevelParams par = core::level_params(l, edge, gradth5, sigma, coeffexp, gain);
        cl_mem approx = bs.img;
        if (par.edge > 1e-5f) {
            launch_edge_map(L, ep, wb, pb, hb, par.gradth * par.gradth, par.edge);
            approx = bs.s[0];
        } else if (L.status == CL_SUCCESS) {
            const cl_int one = 1;
            L.status = clEnqueueFillBuffer(rec.queue, bs.noedge, &one, sizeof one, 0,
                                           sizeof(cl_int) * size_t(pb) * hb, 0, nullptr, nullptr);
        }
        launch_shrink(L, bs.band[3 * l], bs.band[3 * l + 1], bs.band[3 * l + 2], bs.noedge, wb, pb, hb,
                      par.sigma, par.coeff);
        launch_synthesis_fast(L, approx, bs.band[3 * l], bs.s[1], wb, pb, hb);
        launch_synthesis_fast(L, bs.band[3 * l + 1], bs.band[3 * l + 2], bs.s[0], wb, pb, hb);
        launch_synthesis_slow(L, bs.s[1], bs.s[0], bs.img, w(l), h(l),
                              int(core::gpu_pitch(core::synthesis_width(wb, core::kGpuTaps))));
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
    restore_output(img, g, W, H, mode, frame, pitch);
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
