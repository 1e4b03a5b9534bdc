// Names changed underneath the program. While it runs again and again, a
// second thread keeps turning one name from one file into another and back,
// each time by an atomic rename, so that the name always exists and names
// one of the two. Whatever the name stands for when the program looks at it
// or opens it, the program must neither write over its input nor read its
// own output: every run either refuses (status 1, the same-file message,
// nothing written) or writes the whole output (status 0, nothing on standard
// error), and the input comes through unchanged.
//
// - The output's name: `quorvel f -o o` (or `quorvel -o o < f`) while `o`
//   turns from a hard link of the regular file `r` into a symbolic link to
//   the input `f` and back.
// - The input's name: `quorvel i >> r` while `i` turns from a hard link of
//   `f` into a hard link of `r`, the file standard output appends to. A run
//   that read `r` would read its own output and append without end; the
//   file size limit of every run stops it.
//
// A run refuses either at its first look at the names, before it opens
// anything, or at its second, once both files are open: only a swap that
// lands between the two makes the second refuse. That run has opened the
// other file than a run that the first look refuses, which the test sees
// through inotify: the input opened for writing as the output, or the file
// standard output appends to opened for reading as the input. A test whose
// runs never saw the second look refuse, or never saw each of the three
// outcomes, did not race: it reports itself skipped with its counts. That
// is what happens where the swapping thread gets no CPU of its own.
//
// For stress runs, QUORVEL_RACE_RUNS sets the number of runs of each test
// and QUORVEL_RACE_BINARY the program to run instead of the one just built.

#include "file_contents.hpp"
#include "known_answers.hpp"
#include "run_program.hpp"
#include "test_cases.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_cases::input_by;
using test_cases::output_to;

constexpr int default_runs = 200;

const std::string input_text = "AAAAAAAAAA\n";
const std::string output_text(known_answers::ten_a_encrypted_line); // input_text, encrypted
const std::string stale_text = "stale\n";                           // what r holds before a run

// What r holds before a run that appends to it: more than the program
// buffers on input and output together (8 KiB each), so that a run reading
// r finds its own output there before the end, and never reaches the end.
const std::string appended_to_text = [] {
    std::string text;
    for (int line = 0; line < 320; ++line) {
        text += std::string(63, 'A') + '\n';
    }
    return text;
}();

// Four times what the largest run should leave in r: reached soon by a run
// that appends without end, never by one that works.
const rlim_t run_file_size_limit = 4 * (appended_to_text.size() + output_text.size());

int run_count()
{
    const char *text = std::getenv("QUORVEL_RACE_RUNS");
    if (text == nullptr) {
        return default_runs;
    }
    char *end = nullptr;
    const long runs = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || runs < 1 || runs > INT_MAX) {
        throw std::invalid_argument("QUORVEL_RACE_RUNS is not a positive number: " +
                                    std::string(text));
    }
    return static_cast<int>(runs);
}

const char *program()
{
    const char *override_binary = std::getenv("QUORVEL_RACE_BINARY");
    return override_binary != nullptr ? override_binary : QUORVEL_BINARY;
}

// What a swapped name stands for in turn: a hard link of the file `target`
// names, or a symbolic link holding `target`.
struct name_target {
    std::string target;
    bool symbolic = false;
};

// Makes `name` in `dir` stand for `to` in one step: the new link is made
// beside it and renamed over it. Returns the errno of a failed step, or 0.
int point(const fs::path &dir, const std::string &name, const name_target &to)
{
    const fs::path next = dir / (name + ".next");
    const int made = to.symbolic ? ::symlink(to.target.c_str(), next.c_str())
                                 : ::link((dir / to.target).c_str(), next.c_str());
    if (made != 0 || ::rename(next.c_str(), (dir / name).c_str()) != 0) {
        return errno;
    }
    return 0;
}

// Turns the name from one target to the other until told to stop; returns
// the errno of a failed step, or 0.
int swap_name(const fs::path &dir, const std::string &name,
              const std::array<name_target, 2> &targets, const std::stop_token &stop)
{
    for (std::size_t turn = 0; !stop.stop_requested(); turn ^= 1U) {
        if (const int error = point(dir, name, targets[turn]); error != 0) {
            return error;
        }
    }
    return 0;
}

// One race: the run's input and output, the name swapped under it, what
// the regular file r must hold after a run that refused and after one that
// wrote, and the file (in the run's directory) that only a run refused at
// its second look has opened, with the inotify event of its closing.
struct race_setup {
    input_by input;
    std::string input_file;
    output_to output;
    std::string output_file;
    std::string swapped_name;
    std::array<name_target, 2> targets;
    std::string kept;
    std::string written;
    std::string opened_between_looks;
    std::uint32_t closed_event;
};

// The whole of standard error of a run that refuses.
std::string refusal(const race_setup &setup)
{
    return test_cases::file_pair_refusal(setup.input, setup.input_file, setup.output,
                                         setup.output_file);
}

struct race_tally {
    int refused_before_opening = 0;
    int refused_once_open = 0;
    int written = 0;
    int input_changed = 0;
    int other = 0;             // any other outcome
    std::string first_other{}; // described
};

std::string counts(const race_tally &tally)
{
    return std::to_string(tally.refused_before_opening) + " refused before opening, " +
           std::to_string(tally.refused_once_open) + " refused once open, " +
           std::to_string(tally.written) + " written, " + std::to_string(tally.input_changed) +
           " changed the input, " + std::to_string(tally.other) + " other";
}

// `opened`: the run opened the file that only the second look can refuse.
void tally_run(const run_result &r, bool opened, const std::string &left_input,
               const std::string &left_regular, const race_setup &setup, race_tally *tally)
{
    const std::string messages = r.out + r.err;
    if (left_input != input_text) {
        ++tally->input_changed;
    } else if (r.status == 1 && messages == refusal(setup) && left_regular == setup.kept) {
        ++(opened ? tally->refused_once_open : tally->refused_before_opening);
    } else if (r.status == 0 && messages.empty() && left_regular == setup.written) {
        ++tally->written;
    } else if (tally->other++ == 0) {
        const std::string shown = left_regular.size() <= 80
                                      ? "\"" + left_regular + "\""
                                      : std::to_string(left_regular.size()) + " bytes";
        tally->first_other = "status " + std::to_string(r.status) + ", messages \"" + messages +
                             "\", r holds " + shown;
    }
}

// How many of the events that `watch` has gathered since it was last asked
// are `event`s.
int events_seen(int watch, std::uint32_t event)
{
    alignas(inotify_event) char buffer[4096];
    int seen = 0;
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                throw std::runtime_error(std::string("reading inotify events: ") +
                                         std::strerror(errno));
            }
            return seen;
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event header{};
            std::memcpy(&header, buffer + at, sizeof header);
            seen += (header.mask & event) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof header + header.len);
        }
    }
}

class OutputRace : public testing::Test {
  protected:
    void SetUp() override
    {
        write_file(input, input_text);
        write_file(regular, stale_text);
    }

    // Runs the program again and again while the name is being swapped.
    void race(const race_setup &setup) const
    {
        ASSERT_EQ(point(dir, setup.swapped_name, setup.targets[1]), 0);
        const file_descriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_GE(watch.fd, 0) << "inotify_init1: " << std::strerror(errno);
        const fs::path watched = dir / setup.opened_between_looks;
        ASSERT_GE(::inotify_add_watch(watch.fd, watched.c_str(), setup.closed_event), 0)
            << "inotify_add_watch " << watched << ": " << std::strerror(errno);
        const int runs = run_count();
        race_tally tally;
        int swap_error = 0;
        {
            // Stopped and joined at the end of the block, also when a run throws.
            const std::jthread swapper([&](const std::stop_token &stop) {
                swap_error = swap_name(dir, setup.swapped_name, setup.targets, stop);
            });
            for (int i = 0; i < runs; ++i) {
                write_file(regular, setup.kept);
                run_request request = test_cases::file_pair_request(
                    setup.input, setup.input_file, setup.output, setup.output_file);
                request.file_size_limit = run_file_size_limit;
                events_seen(watch.fd, setup.closed_event); // the test's own
                const run_result r = run_program(program(), request, dir);
                ASSERT_FALSE(r.timed_out);
                // A file is closed, at the latest, as the run exits, before
                // its exit status can be collected.
                const bool opened = events_seen(watch.fd, setup.closed_event) != 0;
                const std::string left_input = read_file(input);
                tally_run(r, opened, left_input, read_file(regular), setup, &tally);
                if (left_input != input_text) {
                    write_file(input, input_text); // so that each run counts alone
                }
            }
        }
        std::cout << program() << ": " << runs << " runs: " << counts(tally) << "\n";
        ASSERT_EQ(swap_error, 0) << std::strerror(swap_error);
        EXPECT_EQ(tally.input_changed, 0) << "runs that changed the input";
        EXPECT_EQ(tally.other, 0) << "first: " << tally.first_other;
        if (!HasFailure() && (tally.refused_once_open == 0 || tally.refused_before_opening == 0 ||
                              tally.written == 0)) {
            GTEST_SKIP() << "no race: the swaps never made each of the three outcomes (" << runs
                         << " runs: " << counts(tally) << ")";
        }
    }

    const scratch_directory scratch{"quorvel-race"};
    const fs::path &dir = scratch.path;
    const fs::path input = dir / "f";
    const fs::path regular = dir / "r";
    const fs::path output = dir / "o";
    const fs::path swapped_input = dir / "i";
    // `o` turns from the regular file into a link to the input and back.
    const std::array<name_target, 2> output_targets{{{"r"}, {"f", true}}};
};

TEST_F(OutputRace, NamedInput)
{
    race({.input = input_by::name,
          .input_file = input.string(),
          .output = output_to::option,
          .output_file = output.string(),
          .swapped_name = "o",
          .targets = output_targets,
          .kept = stale_text,
          .written = output_text,
          .opened_between_looks = "f",
          .closed_event = IN_CLOSE_WRITE});
}

// A regular file on standard input is compared like a named one.
TEST_F(OutputRace, InputOnStandardInput)
{
    race({.input = input_by::standard_input,
          .input_file = input.string(),
          .output = output_to::option,
          .output_file = output.string(),
          .swapped_name = "o",
          .targets = output_targets,
          .kept = stale_text,
          .written = output_text,
          .opened_between_looks = "f",
          .closed_event = IN_CLOSE_WRITE});
}

// The input's name turns from the input into the file standard output
// appends to, and back: the open input is compared with standard output.
TEST_F(OutputRace, InputNameSwappedForStandardOutput)
{
    race({.input = input_by::name,
          .input_file = swapped_input.string(),
          .output = output_to::appended_standard_output,
          .output_file = regular.string(),
          .swapped_name = "i",
          .targets = {{{"f"}, {"r"}}},
          .kept = appended_to_text,
          .written = appended_to_text + output_text,
          .opened_between_looks = "r",
          .closed_event = IN_CLOSE_NOWRITE});
}

} // namespace
