// One file seen through an overlay mount and through its layer's directory
// is one file, though the two names show two device numbers: the overlay
// gives its own, with the layer's inode number. Every form of naming the
// input again as the output must be refused, and two different files on the
// overlay, even of one size and modification time, must still be two, and
// so must a file on the overlay and one on another file system that happens
// to have its inode number. Where the layers are on file systems of their
// own, the overlay may show a file under another inode number or another
// time too (xino, metacopy); a run that sees the overlay's layers in its own
// mount table must still know the file. The overlays are mounted in a mount
// namespace of a helper child's own (mount_namespace.hpp), their layers on
// tmpfs, since the directory for temporary files may itself be an overlay,
// which cannot be an upper layer; where that is refused, the test says why
// it is skipped.

#include "file_contents.hpp"
#include "mount_fixture.hpp"
#include "mount_namespace.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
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

// A fresh tmpfs numbers its files upwards, so making nodes in `dir` soon
// gives one the number `inode`, unless the file system is already past it.
// That one is renamed `name`, which keeps its number; false when none got it.
bool make_node_with_inode(const fs::path &dir, ino_t inode, mode_t mode, dev_t device,
                          const fs::path &name)
{
    for (int i = 0; i < 100; ++i) {
        const fs::path path = dir / ("x" + std::to_string(i));
        if (::mknod(path.c_str(), mode, device) != 0) {
            throw std::runtime_error("mknod " + path.string() + ": " + std::strerror(errno));
        }
        const ino_t made = file_status(path).st_ino;
        if (made == inode) {
            fs::rename(path, name);
            return true;
        }
        if (made > inode) {
            break;
        }
    }
    return false;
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
// or by its modification time. A sparse end makes it larger by that much.
struct coincidence_case {
    const char *title;
    output_to output;
    std::string contents;
    off_t sparse_end;
    timespec apart;
};

constexpr off_t four_gibibytes = off_t{1} << 32;

const std::vector<coincidence_case> coincidence_cases = {
    {"-o O/x M/f, smaller", output_to::option, "stale\n", 0, {0, 0}},
    {"-o O/x M/f, another nanosecond", output_to::option, stale_text, 0, {0, 1}},
    {"-o O/x M/f, another second", output_to::option, stale_text, 0, {1, 0}},
    {"-o O/x M/f, larger", output_to::option, stale_text + "and more\n", 0, {0, 0}},
    {"-o O/x M/f, larger by 2^32 bytes", output_to::option, stale_text, four_gibibytes, {0, 0}},
    {"M/f >> O/x, smaller", output_to::appended_standard_output, "stale\n", 0, {0, 0}},
    {"M/f >> O/x, another nanosecond", output_to::appended_standard_output, stale_text, 0, {0, 1}},
    {"M/f >> O/x, larger",
     output_to::appended_standard_output,
     stale_text + "and more\n",
     0,
     {0, 0}},
};

// Later by the seconds apart, and by the nanoseconds where that is still a
// valid time, earlier by them where it is not.
timespec shifted(timespec time, const timespec &apart)
{
    time.tv_sec += apart.tv_sec;
    time.tv_nsec = time.tv_nsec + apart.tv_nsec < 1000000000L ? time.tv_nsec + apart.tv_nsec
                                                              : time.tv_nsec - apart.tv_nsec;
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
    const fs::path other = layers / "O/x";
    if (!make_node_with_inode(layers / "O", file_status(layers / "M/f").st_ino, S_IFREG | 0600, 0,
                              other)) {
        GTEST_SKIP() << "no file on the other tmpfs got the inode number of M/f";
    }
    for (const coincidence_case &c : coincidence_cases) {
        SCOPED_TRACE(c.title);
        write_file(layers / "M/f", plain_text);
        write_file(other, c.contents);
        if (c.sparse_end != 0) {
            fs::resize_file(other, c.contents.size() + static_cast<std::uintmax_t>(c.sparse_end));
        }
        set_modification_time(other, shifted(file_status(layers / "M/f").st_mtim, c.apart));

        const run_form form{input_by::name, "M/f", c.output, "O/x"};
        const run_result r = run_program(QUORVEL_BINARY, form_request(form, layers), layers);
        expect_enciphered(r, form, layers / "M/f", other, c.contents);
    }
}

// ---------------------------------------------------------------------------
// An overlay whose layers are on two tmpfs of their own: the lower layer lo
// on l, the upper layer U and the work directory W on u, mounted on m. Such
// an overlay shows a file under an inode number and a device number that
// neither layer's file system gives it (in a mode its options choose), so
// only a run that can see the overlay's layers, in the mount table of its
// own namespace, can know its files.

// The name of the lower layer as a mount option must give it: a backslash
// before each colon, comma and backslash.
std::string layer_option_name(const std::string &name)
{
    std::string escaped;
    for (const char c : name) {
        if (c == ':' || c == ',' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

std::vector<namespace_step> layer_steps(const fs::path &top, const std::string &mode,
                                        const std::string &lower)
{
    const std::string dir = top.string();
    const std::string lower_dir = dir + "/l/" + lower;
    return {{"mounting a tmpfs for the mount points", dir, "tmpfs", "size=1m,mode=0700"},
            {"making the lower file system's mount point", dir + "/l"},
            {"making the upper file system's mount point", dir + "/u"},
            {"making the overlay's mount point", dir + "/m"},
            {"mounting the lower tmpfs", dir + "/l", "tmpfs", "size=1m,mode=0700"},
            {"mounting the upper tmpfs", dir + "/u", "tmpfs", "size=1m,mode=0700"},
            {"making the lower layer", lower_dir},
            {"making the lower layer's file", lower_dir + "/f", "", "", plain_text},
            {"making the upper layer", dir + "/u/U"},
            {"making the work directory", dir + "/u/W"},
            {"mounting the overlay (" + mode + ")", dir + "/m", "overlay",
             "lowerdir=" + dir + "/l/" + layer_option_name(lower) + ",upperdir=" + dir +
                 "/u/U,workdir=" + dir + "/u/W," + mode}};
}

// What the rows do before their runs, where the test sees the layers.

constexpr time_t year_2020 = 1577836800; // 2020-01-01 00:00:00 UTC

void nothing(const fs::path & /*seen*/)
{
}

// As touch -d 2020-01-01 m/f would: a change of metadata through the
// overlay.
void set_time_back_through_overlay(const fs::path &seen)
{
    set_modification_time(seen / "m/f", {year_2020, 0});
}

// m/g made through the overlay, in the upper layer; then, as
// touch -d 2020-01-01 u/U/g would, its time set back through the layer.
void set_time_back_through_layer(const fs::path &seen)
{
    write_file(seen / "m/g", plain_text);
    set_modification_time(seen / "u/U/g", {year_2020, 0});
}

// l/n, on the lower layer's file system but not in the layer, a character
// device with the numbers of /dev/null, the inode number the overlay shows
// for m/g and its time.
void make_device_like_upper_file(const fs::path &seen)
{
    write_file(seen / "m/g", plain_text);
    const struct stat upper = file_status(seen / "m/g");
    if (!make_node_with_inode(seen / "l", upper.st_ino, S_IFCHR | 0600, makedev(1, 3),
                              seen / "l/n")) {
        throw std::runtime_error("no node on the lower tmpfs got the inode number of m/g");
    }
    set_modification_time(seen / "l/n", upper.st_mtim);
}

enum class outcome { refused, written_to_device };

struct layer_case {
    const char *title;
    const char *mode; // the overlay's options besides its layers
    void (*prepare)(const fs::path &seen);
    run_form form;
    const char *input_file; // the file that holds the input's bytes
    outcome expected;
    const char *lower = "lo"; // the lower layer's directory on l
};

// The mount table writes a space and a backslash in octal, and the layer
// list takes a backslash before a colon, a comma or a backslash.
constexpr const char *odd_lower = "lo w:x,y\\z";

// m/f is lo/f; m/g is U/g.
const std::vector<layer_case> layer_cases = {
    {"xino=on: -o l/lo/f m/f",
     "xino=on",
     nothing,
     {input_by::name, "m/f", output_to::option, "l/lo/f"},
     "l/lo/f",
     outcome::refused},
    {"xino=on: m/f >> l/lo/f",
     "xino=on",
     nothing,
     {input_by::name, "m/f", output_to::appended_standard_output, "l/lo/f"},
     "l/lo/f",
     outcome::refused},
    {"xino=on: -o l/lo/f < m/f",
     "xino=on",
     nothing,
     {input_by::standard_input, "m/f", output_to::option, "l/lo/f"},
     "l/lo/f",
     outcome::refused},
    {"xino=on: -o m/f l/lo/f",
     "xino=on",
     nothing,
     {input_by::name, "l/lo/f", output_to::option, "m/f"},
     "l/lo/f",
     outcome::refused},
    {"metacopy=on, a new time through the overlay: -o l/lo/f m/f",
     "metacopy=on",
     set_time_back_through_overlay,
     {input_by::name, "m/f", output_to::option, "l/lo/f"},
     "l/lo/f",
     outcome::refused},
    {"metacopy=on, a new time through the overlay: m/f >> l/lo/f",
     "metacopy=on",
     set_time_back_through_overlay,
     {input_by::name, "m/f", output_to::appended_standard_output, "l/lo/f"},
     "l/lo/f",
     outcome::refused},
    {"a time set back through the upper layer: u/U/g -o m/g",
     "xino=off",
     set_time_back_through_layer,
     {input_by::name, "u/U/g", output_to::option, "m/g"},
     "u/U/g",
     outcome::refused},
    {"a device on the lower file system with m/g's inode number and time: -o l/n m/g",
     "xino=off",
     make_device_like_upper_file,
     {input_by::name, "m/g", output_to::option, "l/n"},
     "u/U/g",
     outcome::written_to_device},
    {"xino=on, a lower layer whose name the mount table escapes: -o LOWER/f m/f",
     "xino=on",
     nothing,
     {input_by::name, "m/f", output_to::option, std::string("l/") + odd_lower + "/f"},
     "l/lo w:x,y\\z/f",
     outcome::refused,
     odd_lower},
};

// The status of a run whose start failed at setns (run_program.cpp).
constexpr int setns_failed = 125;

// A run that reads its own output is stopped at this size.
constexpr rlim_t output_guard = rlim_t{64} * 1024;

class Layers : public testing::Test {
  protected:
    // A fresh overlay for each row, since a run that gets it wrong may copy
    // a file up and so change what the next row would find.
    std::string mount_layers(const char *mode, const char *lower)
    {
        holder.emplace();
        const fs::path top = scratch.path / ("t" + std::to_string(rows++));
        fs::create_directory(top);
        std::string failure = mount_failure(layer_steps(top, mode, lower), &*holder);
        dir = top;
        seen = seen_through(*holder, top);
        return failure;
    }

    const scratch_directory scratch{"quorvel-layers"};
    std::optional<mount_holder> holder; // unmounts before the directory goes
    int rows = 0;
    fs::path dir;  // where the layers are in the helper child's namespace
    fs::path seen; // and where the test sees them
};

// Where the kernel does not number the files as the mode would, or copies
// up all of a file where only its metadata should go, the row's premise is
// not there: why, or nothing.
std::string mode_not_shown(const std::string &mode, const fs::path &seen, const char *lower)
{
    if (mode == "xino=on" &&
        file_status(seen / "m/f").st_ino == file_status(seen / "l" / lower / "f").st_ino) {
        return "the overlay shows the lower file under the layer's own inode number";
    }
    if (mode == "metacopy=on" && fs::exists(seen / "u/U/f") &&
        ::getxattr((seen / "u/U/f").c_str(), "trusted.overlay.metacopy", nullptr, 0) < 0) {
        return "the overlay copied up all of the file, not only its metadata";
    }
    return {};
}

void expect_device_written(const run_result &r, const fs::path &input)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(input), plain_text) << "the input changed";
}

TEST_F(Layers, FileOfLayerSeenThroughOverlayIsKnownInsideItsNamespace)
{
    for (const layer_case &c : layer_cases) {
        SCOPED_TRACE(c.title);
        const std::string failure = mount_layers(c.mode, c.lower);
        if (!failure.empty()) {
            GTEST_SKIP() << "cannot mount an overlay on two tmpfs in a mount namespace of a child ("
                         << failure << ")";
        }
        c.prepare(seen);
        const std::string missing = mode_not_shown(c.mode, seen, c.lower);
        if (!missing.empty()) {
            GTEST_SKIP() << c.mode << ": " << missing;
        }

        run_request request = form_request(c.form, seen);
        request.mount_namespace_of = holder->pid;
        request.file_size_limit = output_guard;
        const run_result r = run_program(QUORVEL_BINARY, request, dir);
        // Under qemu-user, for one, setns fails (EINVAL) and the run cannot
        // start in the namespace at all.
        if (r.status == setns_failed && r.err.starts_with("setns failed")) {
            GTEST_SKIP() << "the run cannot enter the helper's mount namespace (" << r.err << ")";
        }
        if (c.expected == outcome::refused) {
            expect_refused(r, c.form, seen / c.input_file, plain_text);
        } else {
            expect_device_written(r, seen / c.input_file);
        }
    }
}

} // namespace
