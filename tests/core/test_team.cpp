// The library's thread teams: every line of every step is handled exactly
// once and a step ends only when all of its lines are done, whatever the
// team size, the line count and the order in which threads take their own
// and the others' chunks, under either wait policy; which sequences of job
// starts count as a pace; and how workers wait between jobs. (ctest also
// runs these and the golden bytes with CALVANE_WAIT_POLICY=active.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "team.hpp"

using namespace calvane::core;

namespace {

// Runs `steps` steps of `lines` lines each on a team of `size` threads and
// counts how often each line of each step was handled; each step also
// checks that the step before it was complete when it began, and the last
// step (which workers leave without waiting) is complete when run returns.
void check_every_line_once(Team &team, int steps, long lines) {
    std::vector<std::atomic<int>> seen(size_t(steps) * size_t(lines));
    std::atomic<long> early{0};
    auto job = [&](Crew &crew) {
        for (int s = 0; s < steps; ++s) {
            // Workers leave the last step early; the job still ends with it.
            if (s == steps - 1) crew.next_step_is_last();
            crew.split_lines(lines, [&](long a, long b) {
                for (long y = a; y < b; ++y) {
                    if (s > 0 && seen[size_t(s - 1) * lines + y].load() != 1) early.fetch_add(1);
                    seen[size_t(s) * lines + y].fetch_add(1);
                }
            });
        }
    };
    team.run(job);
    for (int s = 0; s < steps; ++s)
        for (long y = 0; y < lines; ++y)
            ASSERT_EQ(seen[size_t(s) * lines + y].load(), 1) << "step " << s << " line " << y;
    EXPECT_EQ(early.load(), 0);
}

}  // namespace

TEST(Team, EveryLineOfEveryStepOnceForEveryTeamAndLineCount) {
    for (WaitPolicy policy : {WaitPolicy::Passive, WaitPolicy::Active})
        for (int size : {1, 2, 3, 8, 13, kMaxTeamSize}) {
            SCOPED_TRACE(policy == WaitPolicy::Active ? "active" : "passive");
            Team team;
            team.set_wait_policy(policy);
            team.set_dynamic(false);
            ASSERT_EQ(team.resize(size), size);
            // Line counts below, at and above the chunk count, jobs of growing
            // and shrinking step counts (the counters of a longer job must not
            // leak into a later one), and a smaller team after a larger one.
            for (long lines : {1L, 5L, 31L, 4L * size, 4L * size + 1, 480L})
                for (int steps : {17, 3, 40}) check_every_line_once(team, steps, lines);
            team.resize(size > 1 ? size / 2 : 1);
            check_every_line_once(team, 17, 480);
            team.resize(size);
            check_every_line_once(team, 40, 97);
        }
}

TEST(Team, JobsAtASteadyPaceAreExpected) {
    constexpr int64_t ms = 1'000'000;
    struct Case {
        const char *what;
        std::vector<int64_t> intervals_ms;  // between successive job starts
        bool expected;                      // whether the job after the last is expected
    };
    const Case cases[] = {
        {"three steady intervals", {33, 33, 33}, true},
        {"with jitter within 1/8", {33, 36, 32, 35}, true},
        {"two intervals are not yet a pace", {33, 33}, false},
        {"back to back", {0, 0, 0, 0}, false},
        {"faster than 2 ms", {1, 1, 1, 1}, false},
        {"slower than 250 ms", {300, 300, 300, 300}, false},
        {"an interval far off ends it", {33, 33, 33, 80}, false},
        {"and it comes back", {33, 33, 33, 80, 33, 33, 33}, true},
        {"a slow drift", {20, 22, 24, 26, 28}, true},
    };
    for (const Case &c : cases) {
        PaceTracker pace;
        int64_t now = 1000 * ms, next = pace.job_started(now);
        for (int64_t step : c.intervals_ms) next = pace.job_started(now += step * ms);
        if (c.expected)
            EXPECT_EQ(next, now + c.intervals_ms.back() * ms) << c.what;
        else
            EXPECT_EQ(next, 0) << c.what;
    }
}

// Workers that wake up before an expected job read the warm ranges; a range
// replaced between jobs is freed at once, as the held buffers are when the
// geometry changes. Under AddressSanitizer a worker still reading a freed
// range fails the test.
TEST(Team, WarmRangesAreNotReadAfterTheyAreReplaced) {
    Team team;
    team.set_dynamic(false);
    ASSERT_EQ(team.resize(4), 4);
    auto nothing = [](Crew &) {};
    // Workers wake 1 ms early; a pace allows 1/8 of jitter (a busy machine
    // wakes a sleeping thread some hundred microseconds late).
    const auto pace = std::chrono::milliseconds(10);
    for (int i = 0; i < 10; ++i) {
        std::vector<char> memory(size_t(64) << 20, char(i));  // milliseconds to read
        const MemoryRange range{memory.data(), memory.size()};
        team.set_warm_ranges(&range, 1);
        // Five jobs at the pace: the fourth interval makes the next expected.
        auto next = std::chrono::steady_clock::now();
        for (int j = 0; j < 5; ++j) {
            next += pace;
            std::this_thread::sleep_until(next);
            team.run(nothing);
        }
        // While the workers are reading it for the next job, expected 3 ms on.
        std::this_thread::sleep_until(next + pace - std::chrono::microseconds(700));
        team.set_warm_ranges(nullptr, 0);  // then `memory` is freed
    }
    EXPECT_GT(team.stats().warmups, 0);  // the workers did read ahead
}

TEST(Team, WaitPolicyFromTheEnvironment) {
    const struct {
        const char *value;
        WaitPolicy policy;
    } cases[] = {
        {"active", WaitPolicy::Active},   {"ACTIVE", WaitPolicy::Active},   {"Active", WaitPolicy::Active},
        {"passive", WaitPolicy::Passive}, {"PASSIVE", WaitPolicy::Passive}, {nullptr, WaitPolicy::Passive},
        {"", WaitPolicy::Passive},        {"spin", WaitPolicy::Passive},    {"active ", WaitPolicy::Passive},
        {"activ", WaitPolicy::Passive},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wait_policy_from(c.value), c.policy) << (c.value ? c.value : "NULL");
    // The process's policy is the one its environment named at load, and a
    // new team starts with it.
    EXPECT_EQ(process_wait_policy(), wait_policy_from(std::getenv("CALVANE_WAIT_POLICY")));
    EXPECT_EQ(Team().wait_policy(), process_wait_policy());
}

// Between jobs, passive workers go to sleep and active ones keep spinning
// until no job has come for a quarter of a second, or at once when the
// machine is crowded; a team whose workers spin resizes and is destroyed
// without waiting for them. The machine's load is a stand-in here.
TEST(Team, ActiveWorkersSpinBetweenJobsAndStillStop) {
    const int n = default_team_size() < 4 ? default_team_size() : 4;
    if (n < 3) GTEST_SKIP() << "needs 3 processors";
    const auto all_asleep_soon = [](const Team &team, int workers) {
        for (int i = 0; i < 5000 && team.workers_asleep() < workers; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return team.workers_asleep() == workers;
    };
    // Spinning workers never sleep within a few ms; a busy machine may only
    // be slow to give a woken one its processor, so wait for that first.
    const auto all_spinning = [](const Team &team) {
        for (int i = 0; i < 5000 && team.workers_asleep() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // far longer than a passive worker's spin
        return team.workers_asleep() == 0;
    };
    static std::atomic<int> runnable{0};
    const auto make_team = [](Team &team, WaitPolicy policy, int size) {
        team.set_runnable_source([] { return runnable.load(); });
        team.set_dynamic(false);
        team.set_wait_policy(policy);
        return team.resize(size);
    };
    Team team;
    ASSERT_EQ(make_team(team, WaitPolicy::Passive, n), n);
    check_every_line_once(team, 17, 97);
    EXPECT_TRUE(all_asleep_soon(team, n - 1));

    team.set_wait_policy(WaitPolicy::Active);
    check_every_line_once(team, 17, 97);
    EXPECT_TRUE(all_spinning(team));
    // Resizing stops and starts spinning workers; the new ones spin too.
    ASSERT_EQ(team.resize(2), 2);
    check_every_line_once(team, 17, 97);
    ASSERT_EQ(team.resize(n), n);
    check_every_line_once(team, 17, 97);
    EXPECT_TRUE(all_spinning(team));
    // No job for a while: they sleep after all, and wake for the next job.
    EXPECT_TRUE(all_asleep_soon(team, n - 1));
    check_every_line_once(team, 17, 97);
    // A crowded machine: they sleep at once (within the load's next look).
    runnable.store(1000);
    check_every_line_once(team, 17, 97);
    EXPECT_TRUE(all_asleep_soon(team, n - 1));
    runnable.store(0);
    {
        Team spinning;
        ASSERT_EQ(make_team(spinning, WaitPolicy::Active, 3), 3);
        check_every_line_once(spinning, 3, 31);
    }  // destroyed while its workers spin
}
