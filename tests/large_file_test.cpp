// Files of 2 GiB and more, as input and as an existing output. With a 32-bit
// off_t the C library refuses such files at stat, open and fstat with
// EOVERFLOW; every target is built with a 64-bit off_t, on 32-bit systems
// too, and these tests are what the i686 suite has to show that the program
// takes such files like any other. The files are sparse: zeros that cost no
// disk, and a few real bytes at the end. Where the file system or a file
// size limit refuses them, the tests say why they are skipped.

// The big files are sized with std::filesystem, their last bytes written and
// read back through C++ streams and their disk use read with statx; the small
// ones go through the ::open and ::read of file_contents.hpp. All of it
// shares the program's 64-bit offsets, so what fails on a large file here is
// the program, not the test.

#include "file_contents.hpp"
#include "known_answers.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;
constexpr std::uint64_t gibibyte = std::uint64_t{1} << 30;

// Both beyond 2^31 - 1 bytes, the largest a 32-bit off_t holds; the output
// beyond 2^31 + 2^30 too, so that it is no accident of a sign bit.
constexpr std::uint64_t input_size = 2 * gibibyte + 200 * mebibyte;
constexpr std::uint64_t output_size = 3 * gibibyte;

// A sparse file that takes more than this much disk is no sparse file.
constexpr std::uint64_t most_disk_taken = mebibyte;

const std::string plain_ten(10, 'A');
const std::string cipher_ten_laid_out =
    std::string(known_answers::ten_a_encrypted.substr(0, 5)) + " " +
    std::string(known_answers::ten_a_encrypted.substr(5)) + "\n";

// Why a file of `size` bytes could not be made sparse with `tail` as its
// last bytes, or nothing. A file size limit is checked before it is met,
// since a write beyond it kills the test with SIGXFSZ.
std::string sparse_file_refusal(const fs::path &path, std::uint64_t size, std::string_view tail)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < size) {
        return "the file size limit is " + std::to_string(limit.rlim_cur) + " bytes";
    }
    std::error_code error;
    fs::resize_file(path, size - tail.size(), error);
    if (error) {
        return "resizing it: " + error.message();
    }
    std::ofstream file(path, std::ios::binary | std::ios::app);
    if (!file.write(tail.data(), static_cast<std::streamsize>(tail.size())).flush()) {
        return "its last bytes cannot be written";
    }
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BLOCKS, &status) != 0) {
        return std::string("statx: ") + std::strerror(errno);
    }
    const std::uint64_t disk_taken = status.stx_blocks * 512;
    if (disk_taken > most_disk_taken) {
        return "the file system gave it " + std::to_string(disk_taken) +
               " bytes of disk: no sparse files here";
    }
    return {};
}

std::string make_sparse_file(const fs::path &path, std::uint64_t size, std::string_view tail)
{
    write_file(path, "");
    const std::string refusal = sparse_file_refusal(path, size, tail);
    return refusal.empty() ? refusal
                           : "cannot make a sparse file of " + std::to_string(size) + " bytes in " +
                                 path.parent_path().string() + " (" + refusal + ")";
}

// The last `count` bytes of a file too large to read whole on a 32-bit
// system.
std::string last_bytes(const fs::path &path, std::size_t count)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(-static_cast<std::streamoff>(count), std::ios::end);
    std::string bytes(count, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

// Reading 2.2 GiB byte by byte takes a debug or sanitized build, or one
// under an emulator, some twenty seconds: the harness's whole time limit for
// a run.
constexpr std::chrono::seconds reading_time_limit{60};

run_result run_reading_large_input(run_request request, const fs::path &dir)
{
    request.time_limit = reading_time_limit;
    return run_program(QUORVEL_BINARY, request, dir);
}

// A variable, not a literal in the member's initialiser: with the literal,
// i686 g++ 12 sees its length through the inlined string copies at link
// time and warns of a buffer overflow that cannot happen
// (-Wstringop-overflow).
const std::string scratch_prefix = "quorvel-large-file";

class LargeFile : public testing::Test {
  protected:
    const scratch_directory scratch{scratch_prefix};

    // The 3 GiB output "out" ending in "stale\n", and the ten letters A in
    // "in.txt"; why they could not be made, or nothing.
    std::string make_large_output_and_small_input() const
    {
        std::string why = make_sparse_file(scratch.path / "out", output_size, "stale\n");
        if (why.empty()) {
            write_file(scratch.path / "in.txt", plain_ten + "\n");
        }
        return why;
    }
};

// A run that ended by itself with status 0 and said nothing.
void expect_silent_success(const run_result &r)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Ten letters after 2.2 GiB of zeros, which are no letters: the whole input
// is read, and only the letters count.
TEST_F(LargeFile, NamedInputIsRead)
{
    if (const std::string why = make_sparse_file(scratch.path / "in", input_size, plain_ten);
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const run_result r = run_reading_large_input({.args = {"in"}}, scratch.path);
    expect_silent_success(r);
    EXPECT_EQ(r.out, cipher_ten_laid_out);
}

TEST_F(LargeFile, StandardInputIsRead)
{
    if (const std::string why = make_sparse_file(scratch.path / "in", input_size, plain_ten);
        !why.empty()) {
        GTEST_SKIP() << why;
    }
    const run_result r = run_reading_large_input({.stdin_file = "in"}, scratch.path);
    expect_silent_success(r);
    EXPECT_EQ(r.out, cipher_ten_laid_out);
}

TEST_F(LargeFile, ExistingOutputIsReplaced)
{
    if (const std::string why = make_large_output_and_small_input(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const run_result r =
        run_program(QUORVEL_BINARY, {.args = {"-o", "out", "in.txt"}}, scratch.path);
    expect_silent_success(r);
    EXPECT_EQ(r.out, "");
    // Read whole only once it is known to be small.
    ASSERT_EQ(fs::file_size(scratch.path / "out"), cipher_ten_laid_out.size());
    EXPECT_EQ(read_file(scratch.path / "out"), cipher_ten_laid_out);
}

TEST_F(LargeFile, StandardOutputIsAppendedTo)
{
    if (const std::string why = make_large_output_and_small_input(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const run_result r =
        run_program(QUORVEL_BINARY, {.args = {"in.txt"}, .stdout_file = "out"}, scratch.path);
    expect_silent_success(r);
    EXPECT_EQ(fs::file_size(scratch.path / "out"), output_size + cipher_ten_laid_out.size());
    EXPECT_EQ(last_bytes(scratch.path / "out", 6 + cipher_ten_laid_out.size()),
              "stale\n" + cipher_ten_laid_out);
}

} // namespace
