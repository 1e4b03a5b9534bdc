// Built without coverage instrumentation: in an instrumented file the
// compiler's own references to these linker-made symbols would clash with
// ours, and the counters would never be registered with libFuzzer.
#include "coverage_counters.hpp"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's names
extern "C" {
extern std::uint8_t __start___sancov_cntrs[];
extern std::uint8_t __stop___sancov_cntrs[];
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

std::uint8_t *coverage_counters()
{
    return __start___sancov_cntrs;
}

std::size_t coverage_counter_count()
{
    return static_cast<std::size_t>(__stop___sancov_cntrs - __start___sancov_cntrs);
}
