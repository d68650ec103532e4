// The size helpers of calvane.h over the edges of their argument range: 0
// for every size the calls reject (negative, zero, beyond the 3000 limit, up
// to INT_MAX and INT_MIN), computed without overflow (the sanitizer build
// checks), and a real size up to the limit itself.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "calvane.h"

namespace {

struct Helper {
    const char *name;
    std::function<size_t(int, int, int, int)> size;
    bool halves_height;  // mode 2 halves the height too
    int max_levels;
};

const Helper kHelpers[] = {
    {"spfilter2m_workarea_floats",
     [](int w, int h, int m, int l) { return spfilter2m_workarea_floats(w, h, m, l, 6); }, false, 9},
    {"spfilter2imcl_hostblock_size", spfilter2imcl_hostblock_size, true, 10},
    {"calvanecuda_devblock_bytes", calvanecuda_devblock_bytes, true, 10},
    {"calvanecuda_hostimage_bytes",
     [](int w, int h, int m, int) { return calvanecuda_hostimage_bytes(w, h, m); }, true, 10},
};

}  // namespace

TEST(SizeHelpers, ZeroForEverySizeTheCallsRejectAndNoOverflow) {
    struct Case {
        int w, h, mode;
        bool filtered;
    };
    const Case cases[] = {
        {INT_MAX, INT_MAX, 0, false},
        {INT_MAX, 16, 0, false},
        {16, INT_MAX, 0, false},
        {INT_MAX, INT_MAX, 1, false},
        {INT_MAX, INT_MAX, 2, false},
        {INT_MIN, 16, 0, false},
        {16, INT_MIN, 2, false},
        {-1, 16, 0, false},
        {16, -1, 1, false},
        {0, 16, 0, false},
        {16, 0, 0, false},
        {3001, 16, 0, false},
        {16, 3001, 0, false},
        {6001, 16, 1, false},
        {3000, 3000, 0, true},
        {6000, 3000, 1, true},
        {1, 1, 0, true},
        {16, 16, 0, true},
    };
    for (const Helper &hp : kHelpers)
        for (const Case &c : cases)
            for (int levels : {INT_MIN, -1, 0, 1, 4, 9, 10, INT_MAX}) {
                SCOPED_TRACE(std::string(hp.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                             " mode " + std::to_string(c.mode) + " levels " + std::to_string(levels));
                const size_t n = hp.size(c.w, c.h, c.mode, levels);
                EXPECT_EQ(n != 0, c.filtered) << n;
                // the largest frame still needs far less than 2^31 floats
                if (c.filtered) {
                    EXPECT_LT(n, size_t(1) << 34);
                }
            }
    for (const Helper &hp : kHelpers) {
        SCOPED_TRACE(hp.name);
        // mode 2 halves the height for the GPU back-ends only
        EXPECT_EQ(hp.size(16, 6000, 2, 1) != 0, hp.halves_height);
        EXPECT_EQ(hp.size(16, 6001, 2, 1), 0u);
        // level counts beyond the cap cost nothing more; below 0 as 0
        EXPECT_EQ(hp.size(3000, 3000, 0, INT_MAX), hp.size(3000, 3000, 0, hp.max_levels));
        EXPECT_EQ(hp.size(3000, 3000, 0, INT_MIN), hp.size(3000, 3000, 0, 0));
    }
}
