// Host-side parts of the OpenCL back-end that need no device: error names,
// platform choice and output restoration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "calvane.h"
#include "clcache.h"
#include "clfilter.h"

using namespace calvane::opencl;

// The defined OpenCL 1.2 codes here are 0 to -19 and -30 to -68. The codes -20 to -29 between them
// must give "UNKNOWN ERROR CODE".
TEST(ClErrorNames, EveryOpenCL12StatusHasItsConstantName) {
    EXPECT_STREQ(error_name(0), "CL_SUCCESS");
    EXPECT_STREQ(error_name(-1), "CL_DEVICE_NOT_FOUND");
    EXPECT_STREQ(error_name(-11), "CL_BUILD_PROGRAM_FAILURE");
    EXPECT_STREQ(error_name(-19), "CL_KERNEL_ARG_INFO_NOT_AVAILABLE");
    EXPECT_STREQ(error_name(-30), "CL_INVALID_VALUE");
    EXPECT_STREQ(error_name(-54), "CL_INVALID_WORK_GROUP_SIZE");
    EXPECT_STREQ(error_name(-63), "CL_INVALID_GLOBAL_WORK_SIZE");
    EXPECT_STREQ(error_name(-68), "CL_INVALID_DEVICE_PARTITION_COUNT");
    std::set<std::string> seen;
    for (int c = 0; c >= -68; --c) {
        // For example, c = -25 is neither at least -19 nor at most -30, so it counts as undefined.
        bool defined = c >= -19 || c <= -30;
        std::string name = error_name(c);
        if (defined) {
            // rfind with position 0 returns 0 only when the name starts with "CL_". The set
            // catches two codes that share one name.
            EXPECT_EQ(name.rfind("CL_", 0), 0u) << c;
            EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
        } else {
            EXPECT_EQ(name, "UNKNOWN ERROR CODE") << c;
        }
    }
    // -1001 lies outside the looped range, so it is checked here on its own.
    EXPECT_STREQ(error_name(-1001), "CL_PLATFORM_NOT_FOUND_KHR") << "the ICD loader's \"no platform\"";
    // Each of these codes sits just outside a named range, or at the int maximum, so none may be
    // named.
    for (int c : {1, -20, -29, -69, -1000, -1002, 2147483647})
        EXPECT_STREQ(error_name(c), "UNKNOWN ERROR CODE") << c;
}

// choose_platform gets one optional name per platform, which is empty when the name query failed.
// A callback returns that platform's CPU device count, and the result is the chosen index, or -1
// when none fits.
TEST(ClPlatformChoice, PrefersIntelWithCpuThenFirstWithCpu) {
    using Names = std::vector<std::optional<std::string>>;
    struct Case {
        const char *what;
        Names names;
        std::vector<cl_uint> cpus;
        int expect;
    } cases[] = {
        {"Intel preferred over an earlier platform",
         {"Portable Computing Language", "Intel(R) OpenCL"},
         {1, 1},
         1},
        {"name test is case-sensitive", {"intel lowercase", "Other"}, {0, 1}, 1},
        {"lower-case intel is no preference", {"Other", "intel lowercase"}, {1, 1}, 0},
        {"Intel without CPU device is skipped", {"Intel(R) Graphics", "Intel(R) CPU Runtime"}, {0, 2}, 1},
        {"no Intel platform: first with a CPU device",
         {"NVIDIA CUDA", "Portable Computing Language"},
         {0, 1},
         1},
        {"failed name query never matches Intel", {std::nullopt, "Intel(R) CPU"}, {1, 1}, 1},
        {"failed name query may still be the fallback", {std::nullopt, "Other"}, {1, 0}, 0},
        {"no CPU device anywhere", {"Intel(R) Graphics", "NVIDIA CUDA"}, {0, 0}, -1},
        {"no platform", {}, {}, -1},
    };
    // asked counts the callback calls per index; the loop expects at most one per platform.
    for (const Case &c : cases) {
        std::vector<int> asked(c.cpus.size(), 0);
        int got = choose_platform(c.names, [&](size_t i) {
            ++asked[i];
            return c.cpus[i];
        });
        EXPECT_EQ(got, c.expect) << c.what;
        for (int n : asked) EXPECT_LE(n, 1) << c.what << ": device count asked twice";
    }
    // The Intel platform wins without the others being asked.
    std::vector<int> asked(3, 0);
    // Only index 1 is asked, so an Intel platform with a CPU device is chosen before the other
    // platforms' device counts are queried.
    choose_platform({"A", "Intel(R) CPU", "B"}, [&](size_t i) {
        ++asked[i];
        return cl_uint(1);
    });
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 0}));
}

// Working image of W' x H' given values, row stride P0.
static std::vector<float> image(const calvane::core::GpuLayout &g, float (*f)(int x, int y)) {
    // The buffer is P0 x H', and -7 marks the padding past W' in each row.
    std::vector<float> img(size_t(g.pitch[0] * g.hp), -7.0f);
    for (int y = 0; y < g.hp; ++y)
        for (int x = 0; x < g.wp; ++x) img[size_t(y * g.pitch[0] + x)] = f(x, y);
    return img;
}

TEST(ClRestore, Mode2SampledInterpolatedAndCopiedRows) {
    // W = 11, H = 6: W' = 6, H' = 3; no column copy (W != 2W'), row 5 copies row 4.
    const auto lay = calvane::core::gpu_layout(11, 6, 2, 0);
    auto img = image(lay, [](int x, int y) { return float(10 * x + 40 * y) + 0.75f; });
    std::vector<uint8_t> f(6 * 12, 0xAB);
    restore_output(img.data(), lay, 11, 6, 2, f.data(), 12);
    for (int r = 0; r < 3; ++r)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(f[2 * r * 12 + 2 * x], 10 * x + 40 * r) << r << "," << x;
    // (a + b) / 2 + 0.5 truncated: (10x + 40r + 0.75 + 10x + 10 + 40r + 0.75) / 2 + 0.5
    EXPECT_EQ(f[0 * 12 + 1], 6);
    // Row 2 is sampled row 1 and column 9 lies between x = 4 and x = 5: (80.75 + 90.75) / 2 + 0.5
    // = 86.25, which truncates to 86.
    EXPECT_EQ(f[2 * 12 + 9], 86);
    // Averaging the floats 0.75 and 40.75 would give 21. The expected 20 matches averaging the
    // already restored bytes 0 and 40.
    EXPECT_EQ(f[1 * 12 + 0], 20);  // rows 0 and 2: 0 and 40
    EXPECT_EQ(f[3 * 12 + 4], 80);  // 60 and 100
    // Only the 11 width bytes are compared, because the twelfth column is checked as untouched
    // below.
    EXPECT_EQ(0, std::memcmp(&f[5 * 12], &f[4 * 12], 11));
    // The output pitch of 12 exceeds the width of 11, so column 11 must keep its 0xAB fill.
    for (int y = 0; y < 6; ++y) EXPECT_EQ(f[y * 12 + 11], 0xAB) << "byte beyond width written";
}

// Mode 1 halves only the width, so every row is restored the same way; the loop checks all three
// rows.
TEST(ClRestore, Mode1CopiesLastColumnAndRoundsHalfUp) {
    const auto lay = calvane::core::gpu_layout(8, 3, 1, 0);  // W' = 4: columns 1, 3, 5 interpolated, 7 copied
    auto img = image(lay, [](int x, int) { return x == 0 ? 254.5f : x == 1 ? 254.5f : 3.0f * x; });
    std::vector<uint8_t> f(3 * 8, 0);
    restore_output(img.data(), lay, 8, 3, 1, f.data(), 8);
    for (int y = 0; y < 3; ++y) {
        const uint8_t *r = &f[y * 8];
        EXPECT_EQ(r[0], 254);
        // Sampled 254.5 truncates to 254, while the interpolated (254.5 + 254.5) / 2 + 0.5 = 255
        // does not.
        EXPECT_EQ(r[1], 255);  // 254.5 and 254.5: 255 between the sampled 254s
        EXPECT_EQ(r[2], 254);
        // Column 4 is sampled x = 2, which holds 6.0. Column 7 has no sampled neighbour to its
        // right, so it repeats column 6.
        EXPECT_EQ(r[4], 6);
        EXPECT_EQ(r[5], 8);  // (6 + 9) / 2 + 0.5 = 8
        EXPECT_EQ(r[7], r[6]);
    }
}

// Mode 0 keeps full resolution; W = 50 gives P0 = 64, and columns 50 to 63 are padding.
TEST(ClRestore, FullResolutionPaddingOnlyWhenPitchIsP0) {
    const auto lay = calvane::core::gpu_layout(50, 2, 0, 0);  // P0 = 64
    auto img = image(lay, [](int x, int y) { return float(x + y) + 0.99f; });
    for (int y = 0; y < 2; ++y)
        for (int x = 50; x < 64; ++x) img[size_t(y) * 64 + x] = std::nanf("");
    // 254.99 converting to 254 shows that full-resolution bytes truncate, with no rounding.
    img[3] = 254.99f;
    std::vector<uint8_t> f(2 * 64, 0xCD);
    restore_output(img.data(), lay, 50, 2, 0, f.data(), 64);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[3], 254);
    EXPECT_EQ(f[64 + 10], 11);
    // With output pitch equal to P0, whole padded rows are converted, and NaN becomes 0.
    for (int x = 50; x < 64; ++x) EXPECT_EQ(f[x], 0) << "padding converted (NaN gives 0)";
    std::vector<uint8_t> g(2 * 60, 0xCD);
    restore_output(img.data(), lay, 50, 2, 0, g.data(), 60);
    for (int y = 0; y < 2; ++y)
        for (int x = 50; x < 60; ++x)
            EXPECT_EQ(g[y * 60 + x], 0xCD) << "pitch 60 leaves the bytes beyond width";
}

// cache_header writes kCacheFixedBytes plus the identity, and the runtime binary follows it.
// cache_binary returns the binary's offset and length only when the identity matches exactly and
// the source sum matches when one is given.
TEST(ClCacheFile, OnlyAnIntactCacheForThisDeviceAndSourceIsAccepted) {
    const std::string id = "Portable Computing Language\nOpenCL 3.0\ncpu\nvendor\nOpenCL 3.0\n5.0\n";
    std::vector<unsigned char> bin(300);
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<unsigned char>(i * 7 + 3);
    const uint64_t src = 0x1234567890abcdefull;
    std::vector<unsigned char> file = cache_header(id, src, bin.data(), bin.size());
    ASSERT_EQ(file.size(), kCacheFixedBytes + id.size());
    file.insert(file.end(), bin.begin(), bin.end());

    auto accepts = [&](const std::vector<unsigned char> &f, const std::string &ident, const uint64_t *sum) {
        size_t off = 0, len = 0;
        if (!cache_binary(f.data(), f.size(), ident, sum, &off, &len)) return false;
        // An accepted binary must run to the end of the file and equal bin byte for byte.
        EXPECT_EQ(off + len, f.size());
        EXPECT_EQ(std::vector<unsigned char>(f.begin() + long(off), f.end()), bin);
        return true;
    };
    EXPECT_TRUE(accepts(file, id, &src));
    // A null sum skips only the source comparison.
    EXPECT_TRUE(accepts(file, id, nullptr)) << "no source to compare with: the rest still counts";
    const uint64_t other = src + 1;
    EXPECT_FALSE(accepts(file, id, &other));
    // An identity with an extra character, a missing first character, or no characters at all must
    // not match.
    EXPECT_FALSE(accepts(file, id + "x", &src));
    EXPECT_FALSE(accepts(file, id.substr(1), &src));
    EXPECT_FALSE(accepts(file, "", &src));

    // every truncation, every single-bit and single-byte change, one byte more
    for (size_t n = 0; n < file.size(); ++n)
        EXPECT_FALSE(accepts(std::vector<unsigned char>(file.begin(), file.begin() + long(n)), id, &src))
            << n;
    // Flipping the low bit, the high bit or all bits of any byte is rejected, including bytes
    // inside the binary itself, so the checks cover the whole file.
    for (size_t at = 0; at < file.size(); ++at)
        for (unsigned char x : {0x01, 0x80, 0xff}) {
            auto f = file;
            f[at] ^= x;
            EXPECT_FALSE(accepts(f, id, &src)) << at;
        }
    auto longer = file;
    // A trailing extra byte is rejected as well, so the binary must end exactly at the file's end.
    longer.push_back(0);
    EXPECT_FALSE(accepts(longer, id, &src));
    EXPECT_FALSE(accepts(bin, id, &src)) << "a bare runtime binary";
    // a header whose identity length points beyond the file
    auto huge = file;
    // Setting both bytes to 0xff gives a length far beyond the file's size.
    huge[12] = 0xff;
    huge[13] = 0xff;
    EXPECT_FALSE(accepts(huge, id, &src));
    size_t off = 0, len = 0;
    // Null data with a size of zero is rejected.
    EXPECT_FALSE(cache_binary(nullptr, 0, id, &src, &off, &len));
}
