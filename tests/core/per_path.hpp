// Every code path its own test case: a suite derived from PerPath runs each
// of its TEST_Ps once per path (named ".../SSE", ".../AVX", ".../FMA",
// ".../AVX512"), and a path this processor cannot run is skipped with the
// reason instead of silently left out.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cpufeatures.hpp"

namespace core_test {

using calvane::core::Path;

class PerPath : public testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (!calvane::core::path_runs_here(GetParam()))
            GTEST_SKIP() << "the " << calvane::core::path_name(GetParam())
                         << " path cannot run here: this processor (or its OS) lacks its instructions";
    }
    Path path() const { return GetParam(); }
};

inline std::string path_case_name(const testing::TestParamInfo<Path> &info) {
    switch (info.param) {
        case Path::AVX512: return "AVX512";
        case Path::FMA: return "FMA";
        case Path::AVX: return "AVX";
        default: return "SSE";
    }
}

}  // namespace core_test

// Runs the suite's TEST_Ps on every code path.
#define CALVANE_EVERY_PATH(Suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(, Suite,                                                                \
                             testing::Values(calvane::core::Path::SSE, calvane::core::Path::AVX,     \
                                             calvane::core::Path::FMA, calvane::core::Path::AVX512), \
                             core_test::path_case_name)
