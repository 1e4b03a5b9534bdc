// Two files on two file systems are two files, even when they have the same
// inode number: the program's same-file check must compare the devices too.
// Two fresh tmpfs file systems number their inodes alike, so the first file
// made in each has the number of the first file in the other; giving the
// two the same size and modification time leaves the device as the only
// difference. They are mounted in a mount namespace of a helper child's own
// (mount_namespace.hpp); where that is refused, the test says why it is
// skipped.

#include "file_contents.hpp"
#include "mount_fixture.hpp"
#include "mount_namespace.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mount_fixture;

std::vector<namespace_step> two_tmpfs(const fs::path &first, const fs::path &second)
{
    return {{"mounting the first tmpfs", first, "tmpfs", "size=1m,mode=0700"},
            {"mounting the second tmpfs", second, "tmpfs", "size=1m,mode=0700"}};
}

struct device_case {
    const char *title;
    run_form form;
    bool same_file; // the output is the input: refused
};

// a/f is the input and b/f the file on the other device with its inode
// number; a/g, a hard link of a/f, shows the check still finds the input.
const std::vector<device_case> device_cases = {
    {"named input, -o on the other device",
     {input_by::name, "a/f", output_to::option, "b/f"},
     false},
    {"standard input, -o on the other device",
     {input_by::standard_input, "a/f", output_to::option, "b/f"},
     false},
    {"named input, standard output on the other device",
     {input_by::name, "a/f", output_to::appended_standard_output, "b/f"},
     false},
    {"standard input, standard output on the other device",
     {input_by::standard_input, "a/f", output_to::appended_standard_output, "b/f"},
     false},
    {"named input, -o a hard link of it", {input_by::name, "a/f", output_to::option, "a/g"}, true},
    {"named input, standard output a hard link of it",
     {input_by::name, "a/f", output_to::appended_standard_output, "a/g"},
     true},
};

class OtherDevice : public testing::Test {
  protected:
    void SetUp() override
    {
        fs::create_directory(scratch.path / "a");
        fs::create_directory(scratch.path / "b");
        const std::string failure =
            mount_failure(two_tmpfs(scratch.path / "a", scratch.path / "b"), &holder);
        if (!failure.empty()) {
            GTEST_SKIP() << "cannot mount two tmpfs file systems in a mount namespace of a child ("
                         << failure << "), so no two files on two devices with one inode number";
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
        const fs::path in = seen / c.form.input_file;
        const fs::path out = seen / c.form.output_file;
        write_file(in, plain_text);
        write_file(seen / "b/f", stale_text);
        set_modification_time(seen / "b/f", file_status(in).st_mtim);

        const run_result r = run_program(QUORVEL_BINARY, form_request(c.form, seen), seen);
        if (c.same_file) {
            expect_refused(r, c.form, in, plain_text);
        } else {
            expect_enciphered(r, c.form, in, out, stale_text);
        }
    }
}

} // namespace
