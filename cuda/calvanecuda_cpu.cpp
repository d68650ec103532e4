// The CUDA back-end built by the C++ compiler against the CPU execution layer:
// the same kernel and host sources, run on the host by the tests.
#include "filterbank.cu"
#include "edgemap.cu"
#include "calvanecuda.cu"
