// One file seen through an overlay mount and through its layer's directory
// is one file, though the two names show two device numbers and perhaps two
// inode numbers and two times: the overlay gives a device number of its
// own, may number the layer in the inode number's high bits (xino), shows a
// metadata copy-up with the upper layer's times (metacopy), and shows a
// file copied up to the upper layer under the lower file's number. Every
// form of naming the input again as the output must be refused, whatever
// the layers' file systems, names and nesting, and before anything is
// opened; and two different files must still be two: two files on the
// overlay, even of one size and modification time, and a file on the
// overlay and one on another file system that happens to have its inode
// number or its times but not its bytes. The overlays are mounted in a
// mount namespace of a helper child's own (mount_namespace.hpp), their
// layers on tmpfs or on ext4 images, since the directory for temporary
// files may itself be an overlay, which cannot be an upper layer; where
// that is refused, the test says why it is skipped.

#include "file_contents.hpp"
#include "mount_fixture.hpp"
#include "mount_namespace.hpp"
#include "run_program.hpp"
#include "strace.hpp"
#include "test_cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace mount_fixture;
using test_cases::by_name;
using test_cases::PrintTo;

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

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr time_t year_2020 = 1577836800; // 2020-01-01 00:00:00 UTC

bool low_inode_bits_agree(const struct stat &a, const struct stat &b)
{
    return (a.st_ino & 0xffffffffU) == (b.st_ino & 0xffffffffU);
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

    run_result run(const run_form &form) const
    {
        return run_program(QUORVEL_BINARY, form_request(form, layers), layers);
    }

    const scratch_directory scratch{"quorvel-overlay"};
    mount_holder holder; // unmounts before the directory goes
    fs::path layers;     // the directory of L, U, W, M and O, with the mounts on it
};

// ---------------------------------------------------------------------------
// M/f and U/f are one file.

struct overlay_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    run_form form;
};

class OneFile : public Overlay, public testing::WithParamInterface<overlay_case> {};

TEST_P(OneFile, IsRefused)
{
    const overlay_case &c = GetParam();
    expect_refused(run(c.form), c.form, layers / "U/f", plain_text);
}

INSTANTIATE_TEST_SUITE_P(
    Overlay, OneFile,
    testing::Values(
        overlay_case{"Uf_ToMf", {input_by::name, "U/f", output_to::option, "M/f"}},
        overlay_case{"Mf_ToUf", {input_by::name, "M/f", output_to::option, "U/f"}},
        overlay_case{"FromUf_ToMf", {input_by::standard_input, "U/f", output_to::option, "M/f"}},
        overlay_case{"FromMf_ToUf", {input_by::standard_input, "M/f", output_to::option, "U/f"}},
        overlay_case{"Mf_AppendUf",
                     {input_by::name, "M/f", output_to::appended_standard_output, "U/f"}},
        overlay_case{"Uf_AppendMf",
                     {input_by::name, "U/f", output_to::appended_standard_output, "M/f"}},
        overlay_case{
            "FromMf_AppendUf",
            {input_by::standard_input, "M/f", output_to::appended_standard_output, "U/f"}}),
    by_name{});

// ---------------------------------------------------------------------------
// M/h, which U/h shows as well, is another file than M/f, of the same size
// and modification time (and, written within one clock tick, perhaps the
// same change time).

class TwoFiles : public Overlay, public testing::WithParamInterface<overlay_case> {};

TEST_P(TwoFiles, AreEnciphered)
{
    const overlay_case &c = GetParam();
    set_modification_time(layers / "M/h", file_status(layers / "M/f").st_mtim);
    expect_enciphered(run(c.form), c.form, layers / "M/f", layers / "M/h", stale_text);
}

INSTANTIATE_TEST_SUITE_P(
    Overlay, TwoFiles,
    testing::Values(
        overlay_case{"Mf_ToMh", {input_by::name, "M/f", output_to::option, "M/h"}},
        overlay_case{"Uf_ToMh", {input_by::name, "U/f", output_to::option, "M/h"}},
        overlay_case{"FromMf_ToUh", {input_by::standard_input, "M/f", output_to::option, "U/h"}},
        overlay_case{"Mf_AppendUh",
                     {input_by::name, "M/f", output_to::appended_standard_output, "U/h"}},
        overlay_case{
            "FromUf_AppendMh",
            {input_by::standard_input, "U/f", output_to::appended_standard_output, "M/h"}}),
    by_name{});

// ---------------------------------------------------------------------------
// O/x, on the other tmpfs, has the inode number of M/f. It is told from it
// by its size, or, where the sizes agree, by its bytes; with M/f's bytes
// too, by its change time, later than that of M/f, as a copy's is. A
// sparse end makes it larger by that much.

enum class outcome { refused, enciphered, written_to_device };

struct coincidence_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    output_to output;
    std::string contents;
    off_t sparse_end;
    timespec apart;
    outcome expected;
};

constexpr off_t four_gibibytes = off_t{1} << 32;

// Later by the seconds apart, and by the nanoseconds where that is still a
// valid time, earlier by them where it is not.
timespec shifted(timespec time, const timespec &apart)
{
    time.tv_sec += apart.tv_sec;
    time.tv_nsec = time.tv_nsec + apart.tv_nsec < 1000000000L ? time.tv_nsec + apart.tv_nsec
                                                              : time.tv_nsec - apart.tv_nsec;
    return time;
}

class InodeNumberOnOtherFileSystem : public Overlay,
                                     public testing::WithParamInterface<coincidence_case> {};

TEST_P(InodeNumberOnOtherFileSystem, IsToldByItsSizeOrBytes)
{
    const coincidence_case &c = GetParam();
    const fs::path other = layers / "O/x";
    if (!make_node_with_inode(layers / "O", file_status(layers / "M/f").st_ino, S_IFREG | 0600, 0,
                              other)) {
        GTEST_SKIP() << "no file on the other tmpfs got the inode number of M/f";
    }
    write_file(other, c.contents);
    if (c.sparse_end != 0) {
        fs::resize_file(other, c.contents.size() + static_cast<std::uintmax_t>(c.sparse_end));
    }
    set_modification_time(other, shifted(file_status(layers / "M/f").st_mtim, c.apart));

    const run_form form{input_by::name, "M/f", c.output, "O/x"};
    const run_result r = run(form);
    if (c.expected == outcome::refused) {
        expect_refused(r, form, layers / "M/f", plain_text);
        EXPECT_EQ(read_file(other), c.contents) << "the other file changed";
    } else {
        expect_enciphered(r, form, layers / "M/f", other, c.contents);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Overlay, InodeNumberOnOtherFileSystem,
    testing::Values(
        coincidence_case{
            "ToOx_Smaller", output_to::option, "stale\n", 0, {0, 0}, outcome::enciphered},
        coincidence_case{"ToOx_AnotherNanosecond",
                         output_to::option,
                         stale_text,
                         0,
                         {0, 1},
                         outcome::enciphered},
        coincidence_case{
            "ToOx_AnotherSecond", output_to::option, stale_text, 0, {1, 0}, outcome::enciphered},
        coincidence_case{"ToOx_Larger",
                         output_to::option,
                         stale_text + "and more\n",
                         0,
                         {0, 0},
                         outcome::enciphered},
        coincidence_case{"ToOx_LargerBy2To32Bytes",
                         output_to::option,
                         stale_text,
                         four_gibibytes,
                         {0, 0},
                         outcome::enciphered},
        coincidence_case{"AppendOx_Smaller",
                         output_to::appended_standard_output,
                         "stale\n",
                         0,
                         {0, 0},
                         outcome::enciphered},
        coincidence_case{"AppendOx_AnotherNanosecond",
                         output_to::appended_standard_output,
                         stale_text,
                         0,
                         {0, 1},
                         outcome::enciphered},
        coincidence_case{"AppendOx_Larger",
                         output_to::appended_standard_output,
                         stale_text + "and more\n",
                         0,
                         {0, 0},
                         outcome::enciphered},
        coincidence_case{"ToOx_SameBytesAnotherSecond",
                         output_to::option,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::enciphered},
        coincidence_case{"AppendOx_SameBytesAnotherSecond",
                         output_to::appended_standard_output,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::enciphered}),
    by_name{});

// ---------------------------------------------------------------------------
// M/p, on the overlay, and a file with the same bytes, on the other tmpfs
// or on the overlay too, under inode numbers that differ in their low bits:
// only their times can make them look like one file copied up, and then
// only across two devices.

enum class times { same, another_change, another_modification };

struct same_bytes_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *other; // the output, beside the input M/p
    times apart;
    outcome expected;
};

class SameBytes : public Overlay, public testing::WithParamInterface<same_bytes_case> {
  protected:
    // Both new, so that neither has had its times looked at, which has some
    // file systems keep finer times for the next change; true when their
    // numbers differ as they must for the case.
    bool make_pair(const fs::path &other)
    {
        fs::remove(layers / "M/p");
        fs::remove(other);
        write_file(layers / "M/p", plain_text);
        write_file(other, plain_text);
        return !low_inode_bits_agree(file_status(layers / "M/p"), file_status(other));
    }

    // Within one tick of a coarse clock, two files get the same times.
    bool make_same_times(const fs::path &other)
    {
        if (!make_pair(other)) {
            return false;
        }
        const struct stat in = file_status(layers / "M/p");
        const struct stat out = file_status(other);
        return same_time(in.st_mtim, out.st_mtim) && same_time(in.st_ctim, out.st_ctim);
    }

    // Both modification times set, one after the other, within one tick.
    bool make_other_modification_time(const fs::path &other)
    {
        if (!make_pair(other)) {
            return false;
        }
        set_modification_time(layers / "M/p", {year_2020, 0});
        set_modification_time(other, {year_2020, 1});
        return same_time(file_status(layers / "M/p").st_ctim, file_status(other).st_ctim);
    }

    // The same modification time, set again on the output until the clock
    // has moved on.
    bool make_other_change_time(const fs::path &other)
    {
        if (!make_pair(other)) {
            return false;
        }
        const timespec time = file_status(layers / "M/p").st_mtim;
        set_modification_time(other, time);
        for (int i = 0;
             i < 200 && same_time(file_status(other).st_ctim, file_status(layers / "M/p").st_ctim);
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            set_modification_time(other, time);
        }
        return !same_time(file_status(other).st_ctim, file_status(layers / "M/p").st_ctim);
    }

    bool make(const same_bytes_case &c)
    {
        const fs::path other = layers / c.other;
        for (int i = 0; i < 50; ++i) {
            const bool made = c.apart == times::same ? make_same_times(other)
                              : c.apart == times::another_modification
                                  ? make_other_modification_time(other)
                                  : make_other_change_time(other);
            if (made) {
                return true;
            }
        }
        return false;
    }
};

TEST_P(SameBytes, TimesTellCopyUp)
{
    const same_bytes_case &c = GetParam();
    if (!make(c)) {
        GTEST_SKIP() << "the clock did not give the two files the times the case needs";
    }
    const run_form form{input_by::name, "M/p", output_to::option, c.other};
    const run_result r = run(form);
    if (c.expected == outcome::refused) {
        expect_refused(r, form, layers / "M/p", plain_text);
        EXPECT_EQ(read_file(layers / c.other), plain_text) << "the other file changed";
    } else {
        expect_enciphered(r, form, layers / "M/p", layers / c.other, plain_text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Overlay, SameBytes,
    testing::Values(
        same_bytes_case{"OtherFileSystem_SameTimes", "O/q", times::same, outcome::refused},
        same_bytes_case{"OtherFileSystem_AnotherChangeTime", "O/q", times::another_change,
                        outcome::enciphered},
        same_bytes_case{"OtherFileSystem_AnotherModificationTime", "O/q",
                        times::another_modification, outcome::enciphered},
        same_bytes_case{"OneOverlay_SameTimes", "M/q", times::same, outcome::enciphered}),
    by_name{});

// ---------------------------------------------------------------------------
// An overlay whose layers are on two file systems of their own: the lower
// layer lo on l, the upper layer U and the work directory W on u, mounted
// on m. Such an overlay shows a file under an inode number and a device
// number that neither layer's file system gives it (in a mode its options
// choose). The runs are made inside the helper's namespace, where the
// overlay's own records of its layers name them as mounted.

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

enum class layer_fs { tmpfs, ext4 };

// How the overlay is mounted: its layers named from the root, or from the
// directory of l, u and m, as mount(8) run there keeps them; read-only,
// lo and an empty U both lower layers; or under another overlay, m2, of
// which it is the lower layer, with U2 and W2 on u.
enum class layout { absolute, relative, read_only, nested };

// A system call of the run that fails: every statx; every getxattr, as on
// a file system without extended attributes; or the open that reads
// standard output again, as where the output cannot be read, and every
// open after it.
enum class fault { none, statx_refused, names_xattrs_refused, output_unreadable };

struct layer_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *mode; // the overlay's options besides its layers
    void (*prepare)(const fs::path &seen);
    run_form form;
    const char *input_file; // the file that holds the input's bytes
    outcome expected;
    const char *lower = "lo"; // the lower layer's directory on l
    layer_fs file_systems = layer_fs::tmpfs;
    layout mounted = layout::absolute;
    fault planted = fault::none;
    bool from_outside = false; // run where the test is, seeing the layers through /proc/PID/root
};

std::vector<namespace_step> layer_file_systems(const std::string &dir, layer_fs file_systems,
                                               const fs::path &images)
{
    if (file_systems == layer_fs::ext4) {
        return {{"mounting the lower ext4 image",
                 dir + "/l",
                 "ext4",
                 "",
                 {},
                 (images / "l.img").string()},
                {"mounting the upper ext4 image",
                 dir + "/u",
                 "ext4",
                 "",
                 {},
                 (images / "u.img").string()}};
    }
    return {{"mounting the lower tmpfs", dir + "/l", "tmpfs", "size=1m,mode=0700"},
            {"mounting the upper tmpfs", dir + "/u", "tmpfs", "size=1m,mode=0700"}};
}

std::string overlay_options(const layer_case &c, const std::string &dir)
{
    const std::string from = c.mounted == layout::relative ? "" : dir + "/";
    const std::string lower = from + "l/" + layer_option_name(c.lower);
    if (c.mounted == layout::read_only) {
        return "lowerdir=" + lower + ":" + from + "u/U";
    }
    std::string options = "lowerdir=" + lower + ",upperdir=" + from + "u/U,workdir=" + from + "u/W";
    return *c.mode == '\0' ? options : options + "," + c.mode;
}

std::vector<namespace_step> layer_steps(const fs::path &top, const layer_case &c,
                                        const fs::path &images)
{
    const std::string dir = top.string();
    const std::string lower_dir = dir + "/l/" + c.lower;
    std::vector<namespace_step> steps = {
        {"mounting a tmpfs for the mount points", dir, "tmpfs", "size=1m,mode=0700"},
        {"making the lower file system's mount point", dir + "/l"},
        {"making the upper file system's mount point", dir + "/u"},
        {"making the overlay's mount point", dir + "/m"}};
    for (namespace_step &s : layer_file_systems(dir, c.file_systems, images)) {
        steps.push_back(std::move(s));
    }
    steps.insert(steps.end(),
                 {{"making the lower layer", lower_dir},
                  {"making the lower layer's file", lower_dir + "/f", "", "", plain_text},
                  {"making the upper layer", dir + "/u/U"},
                  {"making the work directory", dir + "/u/W"},
                  {"mounting the overlay (" + std::string(c.mode) + ")", dir + "/m", "overlay",
                   overlay_options(c, dir)}});
    if (c.mounted == layout::relative) {
        steps.back().directory = dir;
    }
    if (c.mounted == layout::nested) {
        steps.insert(steps.end(), {{"making the outer overlay's upper layer", dir + "/u/U2"},
                                   {"making the outer overlay's work directory", dir + "/u/W2"},
                                   {"making the outer overlay's mount point", dir + "/m2"},
                                   {"mounting the outer overlay", dir + "/m2", "overlay",
                                    "lowerdir=" + dir + "/m,upperdir=" + dir +
                                        "/u/U2,workdir=" + dir + "/u/W2"}});
    }
    return steps;
}

// Two ext4 images in `dir`, made by mkfs.ext4; why they could not be, or
// nothing.
std::string make_ext4_images(const fs::path &dir)
{
    for (const char *name : {"l.img", "u.img"}) {
        const fs::path image = dir / name;
        write_file(image, "");
        fs::resize_file(image, std::uintmax_t{16} << 20);
        run_request request{.args = {"-q", "-F", image.string()}};
        request.argv0 = "mkfs.ext4";
        const run_result r = run_program("/usr/sbin/mkfs.ext4", request, dir);
        if (r.status != 0) {
            return "mkfs.ext4 " + image.string() + ": status " + std::to_string(r.status) + " " +
                   r.err;
        }
    }
    return {};
}

// What the rows do before their runs, where the test sees the layers.

// What a file made in the upper layer holds where it is another file than
// the lower one.
const std::string upper_text = stale_text;

void nothing(const fs::path & /*seen*/)
{
}

// As touch -d 2020-01-01 m/f would: a change of metadata through the
// overlay.
void set_time_back_through_overlay(const fs::path &seen)
{
    set_modification_time(seen / "m/f", {year_2020, 0});
}

// As : >> m/f would: the lower file opened for writing through the overlay,
// which copies it up whole.
void copy_up(const fs::path &seen)
{
    const int fd = ::open((seen / "m/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::close(fd) != 0) {
        throw std::runtime_error("opening m/f for writing: " + std::string(std::strerror(errno)));
    }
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
// for m/g and its time; the device's size is 0, and so, in the second form,
// is m/g's.
void make_device_like(const fs::path &seen, const std::string &upper_text)
{
    write_file(seen / "m/g", upper_text);
    const struct stat upper = file_status(seen / "m/g");
    if (!make_node_with_inode(seen / "l", upper.st_ino, S_IFCHR | 0600, makedev(1, 3),
                              seen / "l/n")) {
        throw std::runtime_error("no node on the lower tmpfs got the inode number of m/g");
    }
    set_modification_time(seen / "l/n", upper.st_mtim);
}

// m/g, in the upper layer, beside the lower file lo/f: of its size and its
// modification time, with other bytes.
void make_other_upper_file(const fs::path &seen)
{
    write_file(seen / "m/g", upper_text);
    set_modification_time(seen / "m/g", file_status(seen / "l/lo/f").st_mtim);
}

void make_device_like_upper_file(const fs::path &seen)
{
    make_device_like(seen, plain_text);
}

void make_device_like_empty_upper_file(const fs::path &seen)
{
    make_device_like(seen, "");
}

// The mount table writes a space and a backslash in octal, and the layer
// list takes a backslash before a colon, a comma or a backslash.
constexpr const char *odd_lower = "lo w:x,y\\z";

run_form lower_file_as_output(input_by input, output_to output, const char *overlay_file = "m/f")
{
    return {input, overlay_file, output, "l/lo/f"};
}

// m/f is lo/f; m/g is U/g; m2/f is m/f.
const std::vector<layer_case> layer_cases = {
    {"XinoOn_Mf_ToLower", "xino=on", nothing,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused},
    {"XinoOn_Mf_AppendLower", "xino=on", nothing,
     lower_file_as_output(input_by::name, output_to::appended_standard_output), "l/lo/f",
     outcome::refused},
    {"XinoOn_FromMf_ToLower", "xino=on", nothing,
     lower_file_as_output(input_by::standard_input, output_to::option), "l/lo/f", outcome::refused},
    {"XinoOn_Lower_ToMf",
     "xino=on",
     nothing,
     {input_by::name, "l/lo/f", output_to::option, "m/f"},
     "l/lo/f",
     outcome::refused},
    {"MetacopyNewTime_Mf_ToLower", "metacopy=on", set_time_back_through_overlay,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused},
    {"XinoOnMetacopyNewTime_Mf_ToLower", "xino=on,metacopy=on", set_time_back_through_overlay,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused},
    {"Ext4XinoOnMetacopyNewTime_Mf_ToLower", "xino=on,metacopy=on", set_time_back_through_overlay,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused, "lo",
     layer_fs::ext4},
    {"MetacopyNewTime_Upper_ToMf",
     "metacopy=on",
     set_time_back_through_overlay,
     {input_by::name, "u/U/f", output_to::option, "m/f"},
     "u/U/f",
     outcome::refused},
    {"MetacopyNewTime_FromUpper_ToMf",
     "metacopy=on",
     set_time_back_through_overlay,
     {input_by::standard_input, "u/U/f", output_to::option, "m/f"},
     "u/U/f",
     outcome::refused},
    {"MetacopyNewTime_Mf_ToUpper",
     "metacopy=on",
     set_time_back_through_overlay,
     {input_by::name, "m/f", output_to::option, "u/U/f"},
     "l/lo/f",
     outcome::refused},
    // Not seen by name, the upper file is copied up whole when the output
    // is opened; the open files are then one.
    {"MetacopyNewTimeNoXattrsByName_Upper_ToMf",
     "metacopy=on",
     set_time_back_through_overlay,
     {input_by::name, "u/U/f", output_to::option, "m/f"},
     "l/lo/f",
     outcome::refused,
     "lo",
     layer_fs::tmpfs,
     layout::absolute,
     fault::names_xattrs_refused},
    {"MetacopyNewTime_Mf_AppendLower", "metacopy=on", set_time_back_through_overlay,
     lower_file_as_output(input_by::name, output_to::appended_standard_output), "l/lo/f",
     outcome::refused},
    {"TimeSetBackInUpperLayer_Ug_ToMg",
     "xino=off",
     set_time_back_through_layer,
     {input_by::name, "u/U/g", output_to::option, "m/g"},
     "u/U/g",
     outcome::refused},
    {"DeviceWithUpperFilesNumberAndTime_Mg_ToDevice",
     "xino=off",
     make_device_like_upper_file,
     {input_by::name, "m/g", output_to::option, "l/n"},
     "u/U/g",
     outcome::written_to_device},
    {"DeviceWithEmptyUpperFilesNumber_Mg_ToDevice",
     "xino=off",
     make_device_like_empty_upper_file,
     {input_by::name, "m/g", output_to::option, "l/n"},
     "u/U/g",
     outcome::written_to_device},
    {"UpperFileOverAnotherLowerFile_Lower_ToMg",
     "xino=off",
     make_other_upper_file,
     {input_by::name, "l/lo/f", output_to::option, "m/g"},
     "l/lo/f",
     outcome::enciphered},
    {"XinoOn_EscapedLayerName_Mf_ToLower",
     "xino=on",
     nothing,
     {input_by::name, "m/f", output_to::option, std::string("l/") + odd_lower + "/f"},
     "l/lo w:x,y\\z/f",
     outcome::refused,
     odd_lower},
    {"Ext4XinoOn_Mf_ToLower", "xino=on", nothing,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused, "lo",
     layer_fs::ext4},
    {"Ext4XinoOn_Mf_AppendLower", "xino=on", nothing,
     lower_file_as_output(input_by::name, output_to::appended_standard_output), "l/lo/f",
     outcome::refused, "lo", layer_fs::ext4},
    {"RelativeXinoOn_Mf_ToLower", "xino=on", nothing,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused, "lo",
     layer_fs::tmpfs, layout::relative},
    {"RelativeMetacopyNewTime_Mf_ToLower", "metacopy=on", set_time_back_through_overlay,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused, "lo",
     layer_fs::tmpfs, layout::relative},
    {"NestedXinoOn_M2f_ToLower", "xino=on", nothing,
     lower_file_as_output(input_by::name, output_to::option, "m2/f"), "l/lo/f", outcome::refused,
     "lo", layer_fs::tmpfs, layout::nested},
    {"StatxRefusedXinoOn_Mf_ToLower", "xino=on", nothing,
     lower_file_as_output(input_by::name, output_to::option), "l/lo/f", outcome::refused, "lo",
     layer_fs::tmpfs, layout::absolute, fault::statx_refused},
    {"CopiedUp_Mf_ToUpper",
     "xino=off",
     copy_up,
     {input_by::name, "m/f", output_to::option, "u/U/f"},
     "u/U/f",
     outcome::refused},
    {"CopiedUp_Mf_AppendUpper",
     "xino=off",
     copy_up,
     {input_by::name, "m/f", output_to::appended_standard_output, "u/U/f"},
     "u/U/f",
     outcome::refused},
    {"CopiedUp_Mf_AppendUnreadableUpper",
     "xino=off",
     copy_up,
     {input_by::name, "m/f", output_to::appended_standard_output, "u/U/f"},
     "u/U/f",
     outcome::refused,
     "lo",
     layer_fs::tmpfs,
     layout::absolute,
     fault::output_unreadable},
    {.name = "OutsideNamespace_CopiedUp_Mf_ToUpper",
     .mode = "xino=off",
     .prepare = copy_up,
     .form = {input_by::name, "m/f", output_to::option, "u/U/f"},
     .input_file = "u/U/f",
     .expected = outcome::refused,
     .from_outside = true},
    {.name = "OutsideNamespace_XinoOnMetacopyNewTime_Mf_ToLower",
     .mode = "xino=on,metacopy=on",
     .prepare = set_time_back_through_overlay,
     .form = lower_file_as_output(input_by::name, output_to::option),
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .from_outside = true},
    {"CopiedUpXinoOn_Upper_ToMf",
     "xino=on",
     copy_up,
     {input_by::name, "u/U/f", output_to::option, "m/f"},
     "u/U/f",
     outcome::refused},
    {"ReadOnly_Lower_ToMf",
     "",
     nothing,
     {input_by::name, "l/lo/f", output_to::option, "m/f"},
     "l/lo/f",
     outcome::refused,
     "lo",
     layer_fs::tmpfs,
     layout::read_only},
    {"Writable_Lower_ToMf",
     "xino=off",
     nothing,
     {input_by::name, "l/lo/f", output_to::option, "m/f"},
     "l/lo/f",
     outcome::refused},
};

// The status of a run whose start failed at setns (run_program.cpp).
constexpr int setns_failed = 125;

// Under qemu-user, for one, setns fails (EINVAL) and a run cannot start in
// the helper's namespace at all: why, for a skip, or nothing.
std::string namespace_not_entered(const run_result &r)
{
    if (r.status == setns_failed && r.err.starts_with("setns failed")) {
        return "the run cannot enter the helper's mount namespace (" +
               r.err.substr(0, r.err.find('\n')) + ")";
    }
    return {};
}

// A run that reads its own output is stopped at this size.
constexpr rlim_t output_guard = rlim_t{64} * 1024;

// Where the kernel does not number the files as the mode would, or copies
// up all of a file where only its metadata should go, the row's premise is
// not there: why, or nothing.
std::string mode_not_shown(const layer_case &c, const fs::path &seen)
{
    const std::string mode = c.mode;
    const fs::path lower_file = seen / "l" / c.lower / "f";
    if (mode.find("xino=on") != std::string::npos &&
        file_status(seen / "m/f").st_ino == file_status(lower_file).st_ino) {
        return "the overlay shows the lower file under the layer's own inode number";
    }
    if (mode.find("metacopy=on") != std::string::npos && fs::exists(seen / "u/U/f") &&
        ::getxattr((seen / "u/U/f").c_str(), "trusted.overlay.metacopy", nullptr, 0) < 0) {
        return "the overlay copied up all of the file, not only its metadata";
    }
    if (c.prepare == copy_up &&
        file_status(seen / "m/f").st_ino == file_status(seen / "u/U/f").st_ino) {
        return "the overlay shows the copied-up file under the upper file's inode number";
    }
    return {};
}

// The names and sizes of what the upper layers hold: a refused run must
// copy nothing up.
std::map<std::string, std::uintmax_t> upper_layers(const fs::path &seen)
{
    std::map<std::string, std::uintmax_t> files;
    for (const char *upper : {"u/U", "u/U2"}) {
        if (!fs::exists(seen / upper)) {
            continue;
        }
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(seen / upper)) {
            files[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
        }
    }
    return files;
}

void expect_device_written(const run_result &r, const fs::path &input,
                           const std::string &input_bytes)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(input), input_bytes) << "the input changed";
}

// Runs under strace, which plants a failing system call, each writing its
// calls to one trace.
struct strace_runs {
    strace_tools tools{QUORVEL_BINARY, "quorvel"};
    fs::path trace = tools.dir.path / "trace";

    // The calls traced (openat among them, see below), and the failure
    // planted, if any.
    run_request traced(const run_request &request, const std::string &calls,
                       const std::string &inject) const
    {
        return traced_request(request, tools, trace, calls, inject);
    }

    // The loader's own opens show in every trace of a run that strace could
    // trace; where ptrace is refused, there is none.
    bool traced_at_all() const
    {
        return read_file(trace).find("openat(") != std::string::npos;
    }

    // Which openat of the last run (from 1) opened `path`; 0 for none.
    int openat_index(const std::string &path) const
    {
        std::istringstream lines(read_file(trace));
        int index = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("openat(") == std::string::npos) {
                continue;
            }
            ++index;
            if (line.find("\"" + path + "\"") != std::string::npos) {
                return index;
            }
        }
        return 0;
    }
};

class Layers : public testing::TestWithParam<layer_case> {
  protected:
    // A fresh overlay for each row, since a run that gets it wrong may copy
    // a file up and so change what the next row would find.
    std::string mount_layers(const layer_case &c)
    {
        if (c.file_systems == layer_fs::ext4) {
            std::string failure = make_ext4_images(scratch.path);
            if (!failure.empty()) {
                return failure;
            }
        }
        dir = scratch.path / "t";
        fs::create_directory(dir);
        std::string failure = mount_failure(layer_steps(dir, c, scratch.path), &holder);
        seen = seen_through(holder, dir);
        return failure;
    }

    // Inside the helper's namespace, or where the test is.
    run_result run(const layer_case &c, run_request request) const
    {
        if (c.from_outside) {
            return run_program(QUORVEL_BINARY, request, seen);
        }
        request.mount_namespace_of = holder.pid;
        return run_program(QUORVEL_BINARY, request, dir);
    }

    // The row's fault planted in its run; why it cannot be, for a skip, or
    // nothing.
    std::string plant(const layer_case &c, run_request *request) const
    {
        if (c.planted == fault::none) {
            return {};
        }
        if (!fs::exists(strace_binary)) {
            return std::string(strace_binary) +
                   " is missing, so no system call can be made to fail";
        }
        if (c.planted == fault::statx_refused) {
            *request = strace.traced(*request, "openat,statx", "statx:error=ENOSYS");
            return {};
        }
        if (c.planted == fault::names_xattrs_refused) {
            *request = strace.traced(*request, "openat,getxattr", "getxattr:error=EOPNOTSUPP");
            return {};
        }
        // The first run shows which of its openat calls opens standard
        // output again for reading; the second has that one fail, and
        // every open after it, so that a run that went on would not find
        // the bytes a second time either.
        const run_result first = run(c, strace.traced(*request, "openat", ""));
        std::string not_entered = namespace_not_entered(first);
        if (!not_entered.empty()) {
            return not_entered;
        }
        if (!strace.traced_at_all()) {
            EXPECT_NE(first.err.find("ptrace"), std::string::npos)
                << "strace failed: " << first.err;
            return "strace cannot trace the run: " + first.err.substr(0, first.err.find('\n'));
        }
        const int index = strace.openat_index("/proc/self/fd/1");
        EXPECT_NE(index, 0) << "the run never opened its standard output for reading:\n"
                            << read_file(strace.trace);
        *request = strace.traced(*request, "openat",
                                 "openat:error=EACCES:when=" + std::to_string(index) + "+");
        return {};
    }

    const scratch_directory scratch{"quorvel-layers"};
    mount_holder holder; // unmounts before the directory goes
    fs::path dir;        // where the layers are in the helper child's namespace
    fs::path seen;       // and where the test sees them
    const strace_runs strace{};
};

TEST_P(Layers, FileOfLayerSeenThroughOverlay)
{
    const layer_case &c = GetParam();
    const std::string failure = mount_layers(c);
    if (!failure.empty()) {
        GTEST_SKIP() << "cannot mount an overlay on two file systems in a mount namespace of a "
                        "child ("
                     << failure << ")";
    }
    c.prepare(seen);
    const std::string missing = mode_not_shown(c, seen);
    if (!missing.empty()) {
        GTEST_SKIP() << c.mode << ": " << missing;
    }
    const std::map<std::string, std::uintmax_t> upper_before = upper_layers(seen);
    const std::string input_bytes = read_file(seen / c.input_file);

    run_request request = form_request(c.form, seen);
    request.file_size_limit = output_guard;
    const std::string unplanted = plant(c, &request);
    if (!unplanted.empty()) {
        GTEST_SKIP() << unplanted;
    }
    const run_result r = run(c, request);
    const std::string not_entered = namespace_not_entered(r);
    if (!not_entered.empty()) {
        GTEST_SKIP() << not_entered;
    }
    if (c.planted != fault::none && !strace.traced_at_all()) {
        // Where ptrace is refused; any other failure of strace is the test's.
        ASSERT_NE(r.err.find("ptrace"), std::string::npos) << "strace failed: " << r.err;
        GTEST_SKIP() << "strace cannot trace the run, so no system call can be made to fail: "
                     << r.err.substr(0, r.err.find('\n'));
    }
    // Whether the program calls statx at all is its own affair (the C
    // library may); the other faults are aimed at calls it must make.
    if (c.planted != fault::none && c.planted != fault::statx_refused) {
        EXPECT_NE(read_file(strace.trace).find("(INJECTED)"), std::string::npos)
            << "the planted failure hit nothing";
    }
    if (c.expected == outcome::refused) {
        expect_refused(r, c.form, seen / c.input_file, input_bytes);
        EXPECT_EQ(upper_layers(seen), upper_before) << "the refused run changed an upper layer";
    } else if (c.expected == outcome::written_to_device) {
        expect_device_written(r, seen / c.input_file, input_bytes);
    } else {
        expect_enciphered(r, c.form, seen / c.input_file, seen / c.form.output_file, upper_text);
    }
}

INSTANTIATE_TEST_SUITE_P(Overlay, Layers, testing::ValuesIn(layer_cases), by_name{});

} // namespace
