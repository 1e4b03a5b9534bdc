// Runs of the built program with each of its allocations made to fail in
// turn (fail_allocation.cpp, preloaded). Memory may run out anywhere, but a
// run must never lose data for it: it either does its whole work, or fails
// with one line on standard error and status 1, leaving an existing output
// file exactly as it was.

#include "file_contents.hpp"
#include "run_program.hpp"
#include "test_cases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_cases::PrintTo;

constexpr const char *quorvel_binary = QUORVEL_BINARY;
constexpr const char *fail_allocation_library = FAIL_ALLOCATION_LIBRARY;

// Far more than a run makes; only a runaway loop would reach it.
constexpr unsigned long most_allocations = 1000;

const std::string plain_text = "Meet me at the old mill at noon.\n";
const std::string old_output("old output\0\xff\n", 13);

struct allocation_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    run_request run; // reads in.txt, writes out.txt
};

class AllocationFailure : public testing::TestWithParam<allocation_case> {
  protected:
    // A run as the case asks, on fresh files, with allocation `failing`
    // made to fail (0: none and no library); gives how many allocations the
    // run asked for.
    std::optional<unsigned long> run_failing(unsigned long failing, run_result *result) const
    {
        write_file(dir_ / "in.txt", plain_text);
        write_file(dir_ / "out.txt", old_output);
        fs::remove(count_file_);
        run_request request = GetParam().run;
        if (failing != 0) {
            request.extra_env = {"LD_PRELOAD=" + std::string(fail_allocation_library),
                                 "FAIL_ALLOCATION_AT=" + std::to_string(failing),
                                 "ALLOCATION_COUNT_FILE=" + count_file_.string()};
        }
        *result = run_program(quorvel_binary, request, dir_);
        EXPECT_FALSE(result->timed_out);
        const std::string count = read_file(count_file_);
        if (count.empty()) {
            return std::nullopt;
        }
        return std::stoul(count);
    }

    const scratch_directory scratch_{"quorvel-alloc"};
    const fs::path &dir_ = scratch_.path;
    const fs::path count_file_ = dir_ / "allocations";
};

TEST_P(AllocationFailure, RunSucceedsOrKeepsTheOutput)
{
    run_result reference;
    run_failing(0, &reference);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const std::string expected = read_file(dir_ / "out.txt");
    ASSERT_NE(expected, old_output);
    ASSERT_NE(expected, "");

    const std::regex one_line("quorvel: [^\n]+\n");
    unsigned long failed_runs = 0;
    unsigned long failing = 1;
    for (; failing <= most_allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        run_result r;
        const std::optional<unsigned long> allocations = run_failing(failing, &r);
        ASSERT_TRUE(allocations.has_value()) << "the allocation library was not loaded";
        EXPECT_EQ(read_file(dir_ / "in.txt"), plain_text) << "the input was changed";
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(dir_ / "out.txt"), expected) << "a run that succeeded";
        } else {
            ++failed_runs;
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(std::regex_match(r.err, one_line)) << "standard error was: " << r.err;
            EXPECT_EQ(read_file(dir_ / "out.txt"), old_output) << "a run that failed";
        }
        if (*allocations < failing) {
            EXPECT_EQ(r.status, 0) << "a run that met no failure";
            break;
        }
    }
    EXPECT_LE(failing, most_allocations) << "the runs never stopped allocating";
    // Otherwise no failure reached the program and nothing was shown.
    EXPECT_GT(failing, 1U);
    std::cout << "[ allocations ] " << failing - 1 << " made to fail in turn, " << failed_runs
              << " of those runs failed\n";
}

// clang-format off
const std::vector<allocation_case> allocation_cases = {
    {"NamedInput", {.args = {"-k", "secret", "in.txt", "-o", "out.txt"}}},
    {"StandardInput", {.args = {"-k", "secret", "-o", "out.txt"}, .stdin_file = "in.txt"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, AllocationFailure, testing::ValuesIn(allocation_cases),
                         test_cases::by_name{});

} // namespace
