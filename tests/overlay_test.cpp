// One file seen through an overlay mount and through its layer's directory
// is one file, though the two names show two device numbers: the overlay
// gives its own, with the layer's inode number. Every form of naming the
// input again as the output must be refused, and two different files on the
// overlay, even of one size and modification time, must still be two, and
// so must a file on the overlay and one on another file system that happens
// to have its inode number. The overlay is mounted in a mount namespace of a helper child's own
// (mount_namespace.hpp), its layers on a tmpfs of their own, since the
// directory for temporary files may itself be an overlay, which cannot be
// an upper layer; where that is refused, the test says why it is skipped.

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

// ---------------------------------------------------------------------------
// The overlay: lower layer L, upper layer U, work directory W, mounted on
// M; and another tmpfs on O

std::vector<namespace_step> overlay_steps(const fs::path &layers)
{
    const std::string dir = layers.string();
    return {{"mounting a tmpfs for the layers", dir, "tmpfs", "size=1m,mode=0700"},
            {"making the lower layer", dir + "/L"},
            {"making the upper layer", dir + "/U"},
            {"making the work directory", dir + "/W"},
            {"making the mount point", dir + "/M"},
            {"making the other file system's mount point", dir + "/O"},
            {"mounting the other tmpfs", dir + "/O", "tmpfs", "size=1m,mode=0700"},
            {"mounting the overlay", dir + "/M", "overlay",
             "lowerdir=" + dir + "/L,upperdir=" + dir + "/U,workdir=" + dir + "/W"}};
}

// A fresh tmpfs numbers its files upwards from where the one under the
// layers started, so making files in `dir` soon gives one the number
// `inode`; an empty path when none does.
fs::path make_file_with_inode(const fs::path &dir, ino_t inode)
{
    for (int i = 0; i < 100; ++i) {
        fs::path path = dir / ("x" + std::to_string(i));
        write_file(path, "");
        const ino_t made = file_status(path).st_ino;
        if (made == inode) {
            return path;
        }
        if (made > inode) {
            break;
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// The cases, named as in the directory that holds the layers

struct overlay_case {
    const char *title;
    run_form form;
};

// M/f and U/f are one file.
const std::vector<overlay_case> refused_cases = {
    {"-o M/f U/f", {input_by::name, "U/f", output_to::option, "M/f"}},
    {"-o U/f M/f", {input_by::name, "M/f", output_to::option, "U/f"}},
    {"-o M/f < U/f", {input_by::standard_input, "U/f", output_to::option, "M/f"}},
    {"-o U/f < M/f", {input_by::standard_input, "M/f", output_to::option, "U/f"}},
    {"M/f >> U/f", {input_by::name, "M/f", output_to::appended_standard_output, "U/f"}},
    {"U/f >> M/f", {input_by::name, "U/f", output_to::appended_standard_output, "M/f"}},
    {"< M/f >> U/f", {input_by::standard_input, "M/f", output_to::appended_standard_output, "U/f"}},
};

// M/h, which U/h shows as well, is another file than M/f, of the same size
// and modification time.
const std::vector<overlay_case> distinct_cases = {
    {"-o M/h M/f", {input_by::name, "M/f", output_to::option, "M/h"}},
    {"-o M/h U/f", {input_by::name, "U/f", output_to::option, "M/h"}},
    {"-o U/h < M/f", {input_by::standard_input, "M/f", output_to::option, "U/h"}},
    {"M/f >> U/h", {input_by::name, "M/f", output_to::appended_standard_output, "U/h"}},
    {"< U/f >> M/h", {input_by::standard_input, "U/f", output_to::appended_standard_output, "M/h"}},
};

// A file on O with the inode number of M/f, told from it only by its size
// or by the nanoseconds of its modification time.
struct coincidence_case {
    const char *title;
    output_to output;
    std::string contents;
    long nanoseconds_apart;
};

const std::vector<coincidence_case> coincidence_cases = {
    {"-o O/x M/f, another size", output_to::option, "stale\n", 0},
    {"-o O/x M/f, another nanosecond", output_to::option, stale_text, 1},
    {"M/f >> O/x, another size", output_to::appended_standard_output, "stale\n", 0},
    {"M/f >> O/x, another nanosecond", output_to::appended_standard_output, stale_text, 1},
};

// The same second, and a nanosecond that is still valid.
timespec nanoseconds_later(timespec time, long apart)
{
    time.tv_nsec = time.tv_nsec + apart < 1000000000L ? time.tv_nsec + apart : time.tv_nsec - apart;
    return time;
}

class Overlay : public testing::Test {
  protected:
    void SetUp() override
    {
        fs::create_directory(scratch.path / "t");
        const std::string failure = mount_failure(overlay_steps(scratch.path / "t"), &holder);
        if (!failure.empty()) {
            GTEST_SKIP() << "cannot mount an overlay in a mount namespace of a child (" << failure
                         << ")";
        }
        layers = seen_through(holder, scratch.path / "t");
        // Made through the overlay, which puts them in the upper layer.
        write_file(layers / "M/f", plain_text);
        write_file(layers / "M/h", stale_text);
        const struct stat through_overlay = file_status(layers / "M/f");
        const struct stat in_layer = file_status(layers / "U/f");
        ASSERT_NE(through_overlay.st_ino, file_status(layers / "M/h").st_ino);
        if (through_overlay.st_ino != in_layer.st_ino ||
            through_overlay.st_dev == in_layer.st_dev) {
            GTEST_SKIP() << "this overlay shows M/f as device " << through_overlay.st_dev
                         << ", inode " << through_overlay.st_ino << " and U/f as device "
                         << in_layer.st_dev << ", inode " << in_layer.st_ino
                         << ": not the case under test";
        }
    }

    const scratch_directory scratch{"quorvel-overlay"};
    mount_holder holder; // unmounts before the directory goes
    fs::path layers;     // the directory of L, U, W and M, with the mounts on it
};

TEST_F(Overlay, OneFileThroughOverlayAndLayerIsRefused)
{
    for (const overlay_case &c : refused_cases) {
        SCOPED_TRACE(c.title);
        write_file(layers / "M/f", plain_text);

        const run_result r = run_program(QUORVEL_BINARY, form_request(c.form, layers), layers);
        expect_refused(r, c.form, layers / "U/f", plain_text);
    }
}

TEST_F(Overlay, TwoFilesOnOverlayAreEnciphered)
{
    for (const overlay_case &c : distinct_cases) {
        SCOPED_TRACE(c.title);
        write_file(layers / "M/f", plain_text);
        write_file(layers / "M/h", stale_text);
        set_modification_time(layers / "M/h", file_status(layers / "M/f").st_mtim);

        const run_result r = run_program(QUORVEL_BINARY, form_request(c.form, layers), layers);
        expect_enciphered(r, c.form, layers / "M/f", layers / "M/h", stale_text);
    }
}

TEST_F(Overlay, FileOnOtherFileSystemWithItsInodeNumberIsAnother)
{
    const fs::path other = make_file_with_inode(layers / "O", file_status(layers / "M/f").st_ino);
    if (other.empty()) {
        GTEST_SKIP() << "no file on the other tmpfs got the inode number of M/f";
    }
    const std::string other_name = "O/" + other.filename().string();
    for (const coincidence_case &c : coincidence_cases) {
        SCOPED_TRACE(c.title);
        write_file(layers / "M/f", plain_text);
        write_file(other, c.contents);
        set_modification_time(
            other, nanoseconds_later(file_status(layers / "M/f").st_mtim, c.nanoseconds_apart));

        const run_form form{input_by::name, "M/f", c.output, other_name};
        const run_result r = run_program(QUORVEL_BINARY, form_request(form, layers), layers);
        expect_enciphered(r, form, layers / "M/f", other, c.contents);
    }
}

} // namespace
