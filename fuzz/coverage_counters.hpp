// libFuzzer's coverage counters of the whole program, for a harness that
// runs its target in a child process and must hand the child's coverage back.
#pragma once

#include <cstddef>
#include <cstdint>

std::uint8_t *coverage_counters();
std::size_t coverage_counter_count();
