// One header for every kernel and host source of the CUDA back-end.
//
// Under nvcc this is the real runtime and nothing else changes. Under a plain
// C++ compiler the same sources build against the CPU execution layer in emu/
// (grids of blocks on a thread pool, one fiber per CUDA thread), which the test
// suite uses on machines without a GPU.
//
// The dialect both builds accept: fixed-size __shared__ arrays, at most one
// __syncthreads per kernel (in code every thread of the block reaches or exits
// before), texture objects over linear memory read with tex1Dfetch<float>,
// __constant__ globals, and every launch written as
//     CALVANE_LAUNCH(kernel, grid, block, args...);
// never with <<<...>>> directly (CALVANE_LAUNCH_AS when the kernel is a
// pointer: the name the execution layer reports is given separately).
#ifndef CALVANE_CUDA_COMPAT_CUH
#define CALVANE_CUDA_COMPAT_CUH

#ifdef __CUDACC__
#include <cuda_runtime.h>
#define CALVANE_LAUNCH(kernel, grid, block, ...) kernel<<<(grid), (block)>>>(__VA_ARGS__)
#define CALVANE_LAUNCH_AS(name, kernel, grid, block, ...) kernel<<<(grid), (block)>>>(__VA_ARGS__)
#else
#include "emu/cuda_emu.hpp"
#define CALVANE_LAUNCH(kernel, grid, block, ...) \
    ((void)::calvane::emu::launch(#kernel, kernel, (grid), (block), ##__VA_ARGS__))
#define CALVANE_LAUNCH_AS(name, kernel, grid, block, ...) \
    ((void)::calvane::emu::launch((name), kernel, (grid), (block), ##__VA_ARGS__))
#endif

#endif
