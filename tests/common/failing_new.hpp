// Allocation-failure injection for tests: linking failing_new.cpp into a test
// executable replaces the global operator new with one that can be told to
// fail (throw std::bad_alloc) at the Nth allocation made by the calling
// thread. Other threads (runtime workers, thread pools) are never failed.
#pragma once

#include <string>
#include <vector>

namespace calvane_test {

// From now on, on this thread, allocation number `n` (1 = the next one)
// fails; 0 disarms. Resets the counters below.
void fail_nth_allocation(long n);
// Allocations made on this thread since the last fail_nth_allocation().
long allocations_counted();
// Whether the armed failure has happened since the last fail_nth_allocation().
bool allocation_failed();
// Allocations made (directly or a few calls down) by shared objects whose
// path contains one of these texts are neither counted nor failed: runtimes
// that cannot survive a failed allocation themselves (an OpenCL compiler).
// An empty list (the default) counts every allocation.
void ignore_allocations_from(std::vector<std::string> objects);
// Allocations made while `ignore()` returns true are neither counted nor
// failed (null: none). For code in the test executable itself.
void ignore_allocations_while(bool (*ignore)());

// Arms for the scope and disarms at its end.
struct FailNth {
    explicit FailNth(long n) { fail_nth_allocation(n); }
    ~FailNth() { fail_nth_allocation(0); }
    FailNth(const FailNth &) = delete;
    FailNth &operator=(const FailNth &) = delete;
};

}  // namespace calvane_test
