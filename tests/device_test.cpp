// Two files on two file systems are two files, even when they have the same
// inode number: the program's same-file check must compare the devices too.
// Two fresh tmpfs file systems number their inodes alike, so the first file
// made in each has the number of the first file in the other; giving the
// two the same size and modification time leaves the device as the only
// difference. They are mounted in a mount namespace of a helper child's own
// (mount_namespace.hpp); where that is refused, the test says why it is
// skipped.

#include "file_contents.hpp"
#include "known_answers.hpp"
#include "mount_namespace.hpp"
#include "program_messages.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string plain_text = "AAAAAAAAAA\n";
const std::string cipher_text = std::string(known_answers::ten_a_encrypted) + "\n"; // with -b 0
// What the output holds before a run: as long as the input.
const std::string stale_text = "stale text\n";

// ---------------------------------------------------------------------------
// The mounts

std::vector<namespace_step> two_tmpfs(const fs::path &first, const fs::path &second)
{
    return {{"mounting the first tmpfs", first, "tmpfs", "size=1m,mode=0700"},
            {"mounting the second tmpfs", second, "tmpfs", "size=1m,mode=0700"}};
}

// ---------------------------------------------------------------------------
// Files

struct stat file_status(const fs::path &path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("stat " + path.string() + ": " + std::strerror(errno));
    }
    return status;
}

void copy_modification_time(const fs::path &from, const fs::path &to)
{
    const timespec times[2] = {{0, UTIME_OMIT}, file_status(from).st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
        throw std::runtime_error("utimensat " + to.string() + ": " + std::strerror(errno));
    }
}

// ---------------------------------------------------------------------------
// The cases

enum class input_by { name, standard_input };
enum class output_to { option, appended_standard_output }; // -o NAME, or >> NAME

struct device_case {
    const char *title;
    input_by input;
    output_to output;
    const char *output_file; // relative to where the mounts are seen
    bool same_file;          // the output is the input: refused
};

// a/f is the input and b/f the file on the other device with its inode
// number; a/g, a hard link of a/f, shows the check still finds the input.
const std::vector<device_case> device_cases = {
    {"named input, -o on the other device", input_by::name, output_to::option, "b/f", false},
    {"standard input, -o on the other device", input_by::standard_input, output_to::option, "b/f",
     false},
    {"named input, standard output on the other device", input_by::name,
     output_to::appended_standard_output, "b/f", false},
    {"standard input, standard output on the other device", input_by::standard_input,
     output_to::appended_standard_output, "b/f", false},
    {"named input, -o a hard link of it", input_by::name, output_to::option, "a/g", true},
    {"named input, standard output a hard link of it", input_by::name,
     output_to::appended_standard_output, "a/g", true},
};

run_request device_request(const device_case &c, const fs::path &in, const fs::path &out)
{
    run_request request{.args = {"-b", "0"}, .stdin_file = "/dev/null"};
    if (c.input == input_by::name) {
        request.args.push_back(in.string());
    } else {
        request.stdin_file = in.string();
    }
    if (c.output == output_to::option) {
        request.args.insert(request.args.end(), {"-o", out.string()});
    } else {
        request.stdout_file = out.string();
    }
    return request;
}

std::string refusal(const device_case &c, const fs::path &in, const fs::path &out)
{
    const std::string in_name = c.input == input_by::name ? in.string() : "-";
    const std::string out_name = c.output == output_to::option ? out.string() : "standard output";
    return same_file_refusal(in_name, out_name);
}

class OtherDevice : public testing::Test {
  protected:
    void SetUp() override
    {
        fs::create_directory(scratch.path / "a");
        fs::create_directory(scratch.path / "b");
        const std::string failure =
            start_mount_holder(two_tmpfs(scratch.path / "a", scratch.path / "b"), &holder);
        if (!failure.empty()) {
            GTEST_SKIP() << "cannot mount two tmpfs file systems in a mount namespace of a child ("
                         << failure << (::geteuid() != 0 ? "; not running as root" : "")
                         << "), so no two files on two devices with one inode number";
        }
        seen = seen_through(holder, scratch.path);
        write_file(seen / "a/f", plain_text);
        write_file(seen / "b/f", stale_text);
        fs::create_hard_link(seen / "a/f", seen / "a/g");
        const struct stat input = file_status(seen / "a/f");
        const struct stat other = file_status(seen / "b/f");
        ASSERT_NE(input.st_dev, other.st_dev) << "the two tmpfs mounts are one device";
        ASSERT_EQ(input.st_size, other.st_size) << "the two files differ in size";
        if (input.st_ino != other.st_ino) {
            GTEST_SKIP() << "the two tmpfs file systems gave their first files different inode "
                            "numbers ("
                         << input.st_ino << " and " << other.st_ino << ")";
        }
    }

    const scratch_directory scratch{"quorvel-device"};
    mount_holder holder; // unmounts before the directory goes
    fs::path seen;       // the scratch directory with the mounts on it
};

TEST_F(OtherDevice, SameInodeNumberIsAnotherFile)
{
    for (const device_case &c : device_cases) {
        SCOPED_TRACE(c.title);
        const fs::path in = seen / "a/f";
        const fs::path out = seen / c.output_file;
        write_file(in, plain_text);
        write_file(seen / "b/f", stale_text);
        copy_modification_time(in, seen / "b/f");

        const run_result r = run_program(QUORVEL_BINARY, device_request(c, in, out), seen);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(read_file(in), plain_text) << "the input changed";
        if (c.same_file) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, refusal(c, in, out));
        } else {
            const std::string before = c.output == output_to::option ? "" : stale_text;
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(read_file(out), before + cipher_text);
        }
    }
}

} // namespace
