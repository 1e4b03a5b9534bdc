// Two files on two file systems are two files, even when they have the same
// inode number: the program's same-file check must compare the devices too.
// Two fresh tmpfs file systems number their inodes alike, so the first file
// made in each has the number of the first file in the other; giving the
// two the same size and modification time, and even the same bytes and,
// made within one clock tick, the same change time, leaves the device as
// the only difference, and neither is on an overlay, whose files may show
// another device. They are mounted in a mount namespace of a helper child's own
// (mount_namespace.hpp); where that is refused, the test says why it is
// skipped.

#include "file_contents.hpp"
#include "mount_fixture.hpp"
#include "mount_namespace.hpp"
#include "run_program.hpp"
#include "test_cases.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mount_fixture;
using test_cases::PrintTo;

std::vector<namespace_step> two_tmpfs(const fs::path &first, const fs::path &second)
{
    return {{"mounting the first tmpfs", first, "tmpfs", "size=1m,mode=0700"},
            {"mounting the second tmpfs", second, "tmpfs", "size=1m,mode=0700"}};
}

struct device_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    run_form form;
    bool same_file;             // the output is the input: refused
    std::string other_contents; // of b/f
    // b/f made within the clock tick of a/f, so that both times agree to
    // the nanosecond: no later change time tells b/f for a copy, and only
    // that neither is on an overlay tells the two apart.
    bool same_change_time = false;
};

// a/f is the input and b/f the file on the other device with its inode
// number, size and time, and perhaps its bytes; a/g, a hard link of a/f,
// shows the check still finds the input.
const std::vector<device_case> device_cases = {
    {"Af_ToOtherDevice", {input_by::name, "a/f", output_to::option, "b/f"}, false, stale_text},
    {"FromAf_ToOtherDevice",
     {input_by::standard_input, "a/f", output_to::option, "b/f"},
     false,
     stale_text},
    {"Af_AppendOtherDevice",
     {input_by::name, "a/f", output_to::appended_standard_output, "b/f"},
     false,
     stale_text},
    {"FromAf_AppendOtherDevice",
     {input_by::standard_input, "a/f", output_to::appended_standard_output, "b/f"},
     false,
     stale_text},
    {"Af_ToOtherDevice_SameBytes",
     {input_by::name, "a/f", output_to::option, "b/f"},
     false,
     plain_text},
    {"Af_ToOtherDevice_SameBytesSameTimes",
     {input_by::name, "a/f", output_to::option, "b/f"},
     false,
     plain_text,
     true},
    {"Af_ToHardLink", {input_by::name, "a/f", output_to::option, "a/g"}, true, stale_text},
    {"Af_AppendHardLink",
     {input_by::name, "a/f", output_to::appended_standard_output, "a/g"},
     true,
     stale_text},
};

class OtherDevice : public testing::TestWithParam<device_case> {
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
        const device_case &c = GetParam();
        // Made again until the clock gives them one tick, where the row
        // needs it; each file system numbers the new files alike.
        bool made = false;
        for (int i = 0; i < 50 && !made; ++i) {
            made = make_files(c);
        }
        if (!made) {
            GTEST_SKIP() << "the clock did not give a/f and b/f the same times in 50 tries";
        }
        const struct stat input = file_status(seen / "a/f");
        const struct stat other = file_status(seen / "b/f");
        ASSERT_NE(input.st_dev, other.st_dev) << "the two tmpfs mounts are one device";
        ASSERT_EQ(input.st_size, other.st_size) << "the two files differ in size";
        if (input.st_ino != other.st_ino) {
            GTEST_SKIP() << "the two tmpfs file systems gave their first files different inode "
                            "numbers ("
                         << input.st_ino << " and " << other.st_ino << ")";
        }
        if (!c.same_change_time) {
            set_modification_time(seen / "b/f", input.st_mtim);
        }
    }

    // Nothing is looked at between the writes, since a time looked at has
    // some file systems give the next change a finer one. True when the
    // times agree as the row needs.
    bool make_files(const device_case &c)
    {
        for (const char *name : {"a/g", "a/f", "b/f"}) {
            fs::remove(seen / name);
        }
        write_file(seen / "a/f", plain_text);
        fs::create_hard_link(seen / "a/f", seen / "a/g");
        write_file(seen / "b/f", c.other_contents);
        const struct stat input = file_status(seen / "a/f");
        const struct stat other = file_status(seen / "b/f");
        const auto same = [](const timespec &x, const timespec &y) {
            return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
        };
        return !c.same_change_time ||
               (same(input.st_mtim, other.st_mtim) && same(input.st_ctim, other.st_ctim));
    }

    const scratch_directory scratch{"quorvel-device"};
    mount_holder holder; // unmounts before the directory goes
    fs::path seen;       // the scratch directory with the mounts on it
};

TEST_P(OtherDevice, SameInodeNumber)
{
    const device_case &c = GetParam();
    const fs::path in = seen / c.form.input_file;
    const fs::path out = seen / c.form.output_file;
    const run_result r = run_program(QUORVEL_BINARY, form_request(c.form, seen), seen);
    if (c.same_file) {
        expect_refused(r, c.form, in, plain_text);
    } else {
        expect_enciphered(r, c.form, in, out, c.other_contents);
    }
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, OtherDevice, testing::ValuesIn(device_cases),
                         test_cases::by_name{});

} // namespace
