// calvane_frame_filtered against the calls themselves: for every export of
// the CPU family and sizes around every limit, the answer is whether the
// real call writes its packed buffer. The GPU back-ends' answers are checked
// against their documented limits (their own tests run the calls).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "calvane.h"

namespace {

// Sizes just around the limits: the filter lengths (7, 15), the minimum
// working size 16 (and twice it, for the halving modes), the maximum 3000.
const int kSmall[] = {1, 2, 3, 6, 7, 8, 14, 15, 16, 17, 29, 30, 31, 32, 33, 47, 48};
const int kLarge[] = {3000, 3001, 6000, 6001, 9001};

// Frames whose other side stays small, so no filtered call is slow.
std::vector<std::pair<int, int>> sizes() {
    std::vector<std::pair<int, int>> v;
    for (int w : kSmall)
        for (int h : kSmall) v.push_back({w, h});
    for (int big : kLarge)
        for (int small : {3, 16, 33}) {
            v.push_back({big, small});
            v.push_back({small, big});
        }
    return v;
}

// Whether the call with these arguments writes its packed buffer.
bool call_filters(calvane_function f, int w, int h, int mode, int levels, int filtertype) {
    const size_t n = size_t(w) * size_t(h);
    std::vector<uint8_t> frame(n, 100), packed(n, 0x5A);
    switch (f) {
        case CALVANE_SPFILTER2:
            spfilter2(frame.data(), packed.data(), w, w, h, 4, 0.2, 8, 0.5, mode, levels, filtertype);
            break;
        case CALVANE_SPFILTER2PDI:
            spfilter2pdi(frame.data(), packed.data(), w, w, h, 4, 0.2, 8, 0.5, mode, levels, filtertype);
            break;
        case CALVANE_SPFILTER2CFM:
            spfilter2cfm(frame.data(), packed.data(), w, w, h, 4, 0.2, 8, 0.5, mode, levels, filtertype);
            break;
        case CALVANE_SPFILTER2M: {
            std::vector<float> work(
                std::max<size_t>(1, spfilter2m_workarea_floats(w, h, mode, levels, filtertype)));
            spfilter2m(frame.data(), packed.data(), work.data(), w, w, h, 4, 0.2, 8, 0.5, mode, levels,
                       filtertype);
            break;
        }
        default: ADD_FAILURE() << "not a CPU export: " << int(f);
    }
    return packed != std::vector<uint8_t>(n, 0x5A);
}

struct CpuExport {
    calvane_function function;
    const char *name;
};

class FrameFiltered : public testing::TestWithParam<CpuExport> {};

TEST_P(FrameFiltered, AnswersAsTheCallBehaves) {
    const calvane_function f = GetParam().function;
    // libcalvane's rule reads neither levels nor filtertype: its calls run
    // with no levels, the cheapest that still writes every byte.
    const bool plain = f == CALVANE_SPFILTER2;
    for (const auto &[w, h] : sizes())
        for (int mode : {0, 1, 2, 3, 4})
            for (int levels : plain ? std::vector<int>{0} : std::vector<int>{0, 1, 12})
                for (int filtertype : plain ? std::vector<int>{6} : std::vector<int>{2, 6}) {
                    const int32_t answer = calvane_frame_filtered(f, w, h, mode, levels, filtertype);
                    ASSERT_EQ(answer, call_filters(f, w, h, mode, levels, filtertype) ? 1 : 0)
                        << GetParam().name << " " << w << "x" << h << " mode " << mode << " levels " << levels
                        << " filtertype " << filtertype;
                }
}

INSTANTIATE_TEST_SUITE_P(Exports, FrameFiltered,
                         testing::Values(CpuExport{CALVANE_SPFILTER2, "spfilter2"},
                                         CpuExport{CALVANE_SPFILTER2PDI, "spfilter2pdi"},
                                         CpuExport{CALVANE_SPFILTER2CFM, "spfilter2cfm"},
                                         CpuExport{CALVANE_SPFILTER2M, "spfilter2m"}),
                         [](const testing::TestParamInfo<CpuExport> &i) {
                             return std::string(i.param.name);
                         });

// The OpenCL and CUDA back-ends: W' and H' (halved in modes 1 and 2, the
// height in mode 2 only) within 16..3000, or 1..3000 without levels.
TEST(FrameFilteredGpu, DocumentedLimits) {
    struct Case {
        int w, h, mode, levels, filtered;
    };
    const Case cases[] = {
        {16, 16, 0, 4, 1},
        {15, 16, 0, 4, 0},
        {16, 15, 0, 4, 0},
        {15, 15, 0, 0, 1},
        {1, 1, 0, 0, 1},
        {0, 1, 0, 0, 0},
        {1, 0, 0, 0, 0},
        {-5, 40, 0, 0, 0},
        {3000, 3000, 0, 4, 1},
        {3001, 16, 0, 4, 0},
        {16, 3001, 0, 4, 0},
        {6000, 3000, 1, 4, 1},
        {6001, 3000, 1, 4, 0},
        {31, 16, 1, 4, 1},
        {30, 16, 1, 4, 0},
        {31, 31, 2, 4, 1},
        {31, 30, 2, 4, 0},
        {6000, 6000, 2, 4, 1},
        {6001, 6000, 2, 4, 0},
        {16, 6000, 1, 4, 0},
        {3000, 3000, 3, 10, 1},
        {3001, 16, 4, 4, 0},
        {INT_MAX, INT_MAX, 2, 4, 0},
    };
    for (calvane_function f : {CALVANE_SPFILTER2IMCL, CALVANE_SPFILTER2IMCUDA})
        for (const Case &c : cases)
            EXPECT_EQ(calvane_frame_filtered(f, c.w, c.h, c.mode, c.levels, 6), c.filtered)
                << int(f) << ": " << c.w << "x" << c.h << " mode " << c.mode << " levels " << c.levels;
}

TEST(FrameFilteredGpu, UnknownFunction) {
    for (int32_t f : {-1, 6, INT_MAX, INT_MIN}) EXPECT_EQ(calvane_frame_filtered(f, 64, 64, 0, 4, 6), -1);
}

}  // namespace
