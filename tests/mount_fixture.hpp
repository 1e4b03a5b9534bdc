// What the tests of files on mounts of their own share: the texts a run
// reads and finds, the forms of naming its input and output, the request
// for each form, and the checks of a refused and of an enciphered run.
#pragma once

#include "file_contents.hpp"
#include "known_answers.hpp"
#include "mount_namespace.hpp"
#include "run_program.hpp"
#include "test_cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace mount_fixture {

namespace fs = std::filesystem;

inline const std::string plain_text = "AAAAAAAAAA\n";
inline const std::string cipher_text =
    std::string(known_answers::ten_a_encrypted) + "\n"; // with -b 0
// What the output holds before a run: as long as the input.
inline const std::string stale_text = "stale text\n";

inline struct stat file_status(const fs::path &path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("stat " + path.string() + ": " + std::strerror(errno));
    }
    return status;
}

inline void set_modification_time(const fs::path &path, const timespec &time)
{
    const timespec times[2] = {{0, UTIME_OMIT}, time};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("utimensat " + path.string() + ": " + std::strerror(errno));
    }
}

using test_cases::input_by;
using test_cases::output_to;

// The names are relative to the directory the run works in.
struct run_form {
    input_by input;
    std::string input_file;
    output_to output;
    std::string output_file;
};

// The redirections are opened by the test, as a shell would open them,
// where the test sees the run's directory: `seen`.
inline run_request form_request(const run_form &form, const fs::path &seen)
{
    const auto opened_by_test = [&seen](bool redirected, const std::string &file) {
        return redirected ? (seen / file).string() : file;
    };
    return test_cases::file_pair_request(
        form.input, opened_by_test(form.input == input_by::standard_input, form.input_file),
        form.output,
        opened_by_test(form.output == output_to::appended_standard_output, form.output_file),
        {"-b", "0"});
}

inline std::string refusal(const run_form &form)
{
    return test_cases::file_pair_refusal(form.input, form.input_file, form.output,
                                         form.output_file);
}

// `input` is the file whose bytes the run reads, under any of its names.
inline void expect_refused(const run_result &r, const run_form &form, const fs::path &input,
                           const std::string &input_bytes)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal(form));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(input), input_bytes) << "the input changed";
}

// `before` is what the output held, which appending keeps; `input_bytes`
// what the input holds, whose letters are always those of plain_text. The
// size is looked at first: an output that was left as it was may be a
// sparse file of gigabytes, not to be read.
inline void expect_enciphered(const run_result &r, const run_form &form, const fs::path &input,
                              const fs::path &output, const std::string &before,
                              const std::string &input_bytes = plain_text)
{
    const std::string expected = (form.output == output_to::option ? "" : before) + cipher_text;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(input), input_bytes) << "the input changed";
    const std::uintmax_t size = fs::file_size(output);
    EXPECT_EQ(size, expected.size()) << "the output's size";
    if (size == expected.size()) {
        EXPECT_EQ(read_file(output), expected);
    }
}

// Starts the helper child; why it could not mount, for the test's skip, or
// nothing.
inline std::string mount_failure(const std::vector<namespace_step> &steps, mount_holder *holder)
{
    std::string failure = start_mount_holder(steps, holder);
    if (failure.empty() || ::geteuid() == 0) {
        return failure;
    }
    return failure + "; not running as root";
}

} // namespace mount_fixture
