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

struct stat file_status(const fs::path &path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("stat " + path.string() + ": " + std::strerror(errno));
    }
    return status;
}

void set_modification_time(const fs::path &path, const timespec &time)
{
    const timespec times[2] = {{0, UTIME_OMIT}, time};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("utimensat " + path.string() + ": " + std::strerror(errno));
    }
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

enum class input_by { name, standard_input };
enum class output_to { option, appended_standard_output }; // -o NAME, or >> NAME

struct overlay_case {
    const char *title;
    input_by input;
    const char *input_file;
    output_to output;
    const char *output_file;
};

// M/f and U/f are one file.
const std::vector<overlay_case> refused_cases = {
    {"-o M/f U/f", input_by::name, "U/f", output_to::option, "M/f"},
    {"-o U/f M/f", input_by::name, "M/f", output_to::option, "U/f"},
    {"-o M/f < U/f", input_by::standard_input, "U/f", output_to::option, "M/f"},
    {"-o U/f < M/f", input_by::standard_input, "M/f", output_to::option, "U/f"},
    {"M/f >> U/f", input_by::name, "M/f", output_to::appended_standard_output, "U/f"},
    {"U/f >> M/f", input_by::name, "U/f", output_to::appended_standard_output, "M/f"},
    {"< M/f >> U/f", input_by::standard_input, "M/f", output_to::appended_standard_output, "U/f"},
};

// M/h, which U/h shows as well, is another file than M/f, of the same size
// and modification time.
const std::vector<overlay_case> distinct_cases = {
    {"-o M/h M/f", input_by::name, "M/f", output_to::option, "M/h"},
    {"-o M/h U/f", input_by::name, "U/f", output_to::option, "M/h"},
    {"-o U/h < M/f", input_by::standard_input, "M/f", output_to::option, "U/h"},
    {"M/f >> U/h", input_by::name, "M/f", output_to::appended_standard_output, "U/h"},
    {"< U/f >> M/h", input_by::standard_input, "U/f", output_to::appended_standard_output, "M/h"},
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

run_request overlay_request(const overlay_case &c)
{
    run_request request{.args = {"-b", "0"}, .stdin_file = "/dev/null"};
    if (c.input == input_by::name) {
        request.args.emplace_back(c.input_file);
    } else {
        request.stdin_file = c.input_file;
    }
    if (c.output == output_to::option) {
        request.args.insert(request.args.end(), {"-o", c.output_file});
    } else {
        request.stdout_file = c.output_file;
    }
    return request;
}

std::string refusal(const overlay_case &c)
{
    const std::string in_name = c.input == input_by::name ? c.input_file : "-";
    const std::string out_name = c.output == output_to::option ? c.output_file : "standard output";
    return same_file_refusal(in_name, out_name);
}

class Overlay : public testing::Test {
  protected:
    void SetUp() override
    {
        fs::create_directory(scratch.path / "t");
        const std::string failure = start_mount_holder(overlay_steps(scratch.path / "t"), &holder);
        if (!failure.empty()) {
            GTEST_SKIP() << "cannot mount an overlay in a mount namespace of a child (" << failure
                         << (::geteuid() != 0 ? "; not running as root" : "") << ")";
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

        const run_result r = run_program(QUORVEL_BINARY, overlay_request(c), layers);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal(c));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(layers / "U/f"), plain_text) << "the input changed";
    }
}

TEST_F(Overlay, TwoFilesOnOverlayAreEnciphered)
{
    for (const overlay_case &c : distinct_cases) {
        SCOPED_TRACE(c.title);
        write_file(layers / "M/f", plain_text);
        write_file(layers / "M/h", stale_text);
        set_modification_time(layers / "M/h", file_status(layers / "M/f").st_mtim);

        const run_result r = run_program(QUORVEL_BINARY, overlay_request(c), layers);
        const std::string before = c.output == output_to::option ? "" : stale_text;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(layers / "M/f"), plain_text) << "the input changed";
        EXPECT_EQ(read_file(layers / "M/h"), before + cipher_text);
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

        const overlay_case form{c.title, input_by::name, "M/f", c.output, other_name.c_str()};
        const run_result r = run_program(QUORVEL_BINARY, overlay_request(form), layers);
        const std::string before = c.output == output_to::option ? "" : c.contents;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(layers / "M/f"), plain_text) << "the input changed";
        EXPECT_EQ(read_file(other), before + cipher_text);
    }
}

} // namespace
