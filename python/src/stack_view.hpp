// numpy frame stacks as the libraries see them: a pointer, a size and
// strides. Shared by the module's files.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using InArray = nanobind::ndarray<nanobind::ro, uint8_t, nanobind::device::cpu>;
using OutArray = nanobind::ndarray<uint8_t, nanobind::device::cpu>;

// A frame stack as numpy lays it out: frame i, row y, column x at
// data + i*frame_stride + y*row_stride + x*col_stride (strides in bytes, any
// sign). A 2-D array is a stack of one frame.
template <typename T>
struct Stack {
    T *data;
    int64_t frames, height, width;
    int64_t frame_stride, row_stride, col_stride;
    T *frame(int64_t i) const { return data + i * frame_stride; }
};

template <typename T, typename Array>
Stack<T> stack_of(const Array &a, const char *what) {
    if (a.ndim() != 2 && a.ndim() != 3)
        throw std::invalid_argument(std::string(what) +
                                    " must be 2-D (height, width) or 3-D (frames, height, width), got " +
                                    std::to_string(a.ndim()) + "-D");
    const size_t o = a.ndim() - 2;
    return {static_cast<T *>(a.data()),
            o ? int64_t(a.shape(0)) : 1,
            int64_t(a.shape(o)),
            int64_t(a.shape(o + 1)),
            o ? a.stride(0) : 0,
            a.stride(o),
            a.stride(o + 1)};
}

// Copies a height x width frame between two strided layouts.
inline void copy_frame(const uint8_t *src, int64_t src_row, int64_t src_col, uint8_t *dst, int64_t dst_row,
                       int64_t dst_col, int64_t width, int64_t height) {
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t *s = src + y * src_row;
        uint8_t *d = dst + y * dst_row;
        if (src_col == 1 && dst_col == 1) {
            std::memcpy(d, s, size_t(width));
        } else {
            for (int64_t x = 0; x < width; ++x) d[x * dst_col] = s[x * src_col];
        }
    }
}

// Frame k with rows back to back (pitch = width): where it lies when it is
// laid out so, else a copy in `buffer`.
inline const uint8_t *contiguous_frame(const Stack<const uint8_t> &in, int64_t k,
                                       std::vector<uint8_t> &buffer) {
    if (in.row_stride == in.width && in.col_stride == 1) return in.frame(k);
    buffer.resize(size_t(in.width) * size_t(in.height));
    copy_frame(in.frame(k), in.row_stride, in.col_stride, buffer.data(), in.width, 1, in.width, in.height);
    return buffer.data();
}
