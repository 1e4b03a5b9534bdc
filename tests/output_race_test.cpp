// The output's name changed underneath the program. While `quorvel f -o o`
// (or `quorvel -o o < f`) runs again and again, a second thread keeps turning
// `o` from a hard link of the regular file `r` into a symbolic link to the
// input `f` and back, each time by an atomic rename, so that `o` always
// exists and names one of the two. Whatever `o` stands for when the program
// looks at it or opens it, the input must come through unchanged, and every
// run must either refuse (status 1, the same-file message, nothing written)
// or write the whole output into `r` (status 0, nothing on standard error).
//
// For stress runs, QUORVEL_RACE_RUNS sets the number of runs of each test
// and QUORVEL_RACE_BINARY the program to run instead of the one just built.

#include "run_program.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int default_runs = 200;

const std::string input_text = "AAAAAAAAAA\n";
const std::string output_text = "EXKYI ZSGEH\n"; // input_text, encrypted unkeyed
const std::string stale_text = "stale\n";        // what r holds before a run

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

std::string read_file(const fs::path &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// In place: the file keeps its inode, and so every link to it.
void write_file(const fs::path &path, const std::string &bytes)
{
    std::ofstream file(path, std::ios::binary);
    file << bytes;
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Puts what `from` names in the place of `to` in one step.
bool replace(const fs::path &from, const fs::path &to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Swaps until told to stop; returns the errno of a failed step, or 0.
int swap_output(const fs::path &dir, const std::stop_token &stop)
{
    const fs::path output = dir / "o";
    const fs::path next_file = dir / "o.file";
    const fs::path next_link = dir / "o.link";
    while (!stop.stop_requested()) {
        if (::link((dir / "r").c_str(), next_file.c_str()) != 0 || !replace(next_file, output)) {
            return errno;
        }
        if (::symlink("f", next_link.c_str()) != 0 || !replace(next_link, output)) {
            return errno;
        }
    }
    return 0;
}

struct race_tally {
    int refused = 0;
    int written = 0;
    int input_changed = 0;
    int other = 0;             // any other outcome
    std::string first_other{}; // described
};

void tally_run(const run_result &r, const std::string &left_input, const std::string &left_regular,
               const std::string &refusal, race_tally *tally)
{
    const std::string messages = r.out + r.err;
    if (left_input != input_text) {
        ++tally->input_changed;
    } else if (r.status == 1 && messages == refusal && left_regular == stale_text) {
        ++tally->refused;
    } else if (r.status == 0 && messages.empty() && left_regular == output_text) {
        ++tally->written;
    } else if (tally->other++ == 0) {
        tally->first_other = "status " + std::to_string(r.status) + ", messages \"" + messages +
                             "\", r holds \"" + left_regular + "\"";
    }
}

class OutputRace : public testing::Test {
  protected:
    void SetUp() override
    {
        write_file(input, input_text);
        write_file(regular, stale_text);
        fs::create_symlink("f", output);
    }

    // Runs the program with the arguments and standard input while the
    // output's name is being swapped; `input_name` is how the messages name
    // the input.
    void race(const std::vector<std::string> &args, const std::string &stdin_file,
              const std::string &input_name) const
    {
        const std::string refusal =
            "quorvel: `" + input_name + "' and `" + output.string() + "' are the same file\n";
        const int runs = run_count();
        race_tally tally;
        int swap_error = 0;
        {
            // Stopped and joined at the end of the block, also when a run throws.
            const std::jthread swapper(
                [&](const std::stop_token &stop) { swap_error = swap_output(dir, stop); });
            for (int i = 0; i < runs; ++i) {
                write_file(regular, stale_text);
                const run_result r =
                    run_program(program(), {.args = args, .stdin_file = stdin_file}, dir);
                ASSERT_FALSE(r.timed_out);
                const std::string left_input = read_file(input);
                tally_run(r, left_input, read_file(regular), refusal, &tally);
                if (left_input != input_text) {
                    write_file(input, input_text); // so that each run counts alone
                }
            }
        }
        std::cout << program() << ": " << runs << " runs: " << tally.refused << " refused, "
                  << tally.written << " written, " << tally.input_changed << " changed the input, "
                  << tally.other << " other\n";
        ASSERT_EQ(swap_error, 0) << std::strerror(swap_error);
        EXPECT_EQ(tally.input_changed, 0) << "runs that changed the input";
        EXPECT_EQ(tally.other, 0) << "first: " << tally.first_other;
    }

    const scratch_directory scratch{"quorvel-race"};
    const fs::path &dir = scratch.path;
    const fs::path input = dir / "f";
    const fs::path regular = dir / "r";
    const fs::path output = dir / "o";
};

TEST_F(OutputRace, NamedInput)
{
    race({input.string(), "-o", output.string()}, "/dev/null", input.string());
}

// A regular file on standard input is compared like a named one.
TEST_F(OutputRace, InputOnStandardInput)
{
    race({"-o", output.string()}, input.string(), "-");
}

} // namespace
