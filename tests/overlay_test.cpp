// One file seen through an overlay mount and through its layer's directory
// is one file, though the two names show two device numbers and perhaps two
// inode numbers and two times: the overlay gives a device number of its
// own, may number the layer in the inode number's high bits (xino), shows a
// metadata copy-up with the upper layer's times (metacopy), and shows a
// file copied up to the upper layer under the lower file's number. Every
// form of naming the input again as the output must be refused, before
// anything is opened, on the overlays mounted here: one whose layers share
// a tmpfs, and ones whose lower and upper layers are on a tmpfs each or on
// an ext4 image each (mkfs.ext4's default inodes, or inodes of 128 bytes,
// whose times are whole seconds), mounted with xino on or off, metacopy,
// read-only, under relative or escaped layer names, or as the lower layer
// of another overlay, the file copied up or not; also where every statfs,
// or every read of an extended attribute, fails (strace). Two different
// files must still be two: two files on the overlay, and a file on another
// file system with the overlay file's inode number, size or times but not
// its bytes, or with its bytes too but a later change time, as a copy made
// by cp -a on a fresh file system of the layer's type has. Where the rule
// compares sizes, inode numbers, first bytes and times, a file just past
// each bound is written to, and one just inside it refused (one file, for
// all the rule can tell); and the first bytes compared are those of the
// file identified, not of one renamed over its name since. The overlays
// are mounted in a mount namespace of a helper child's own
// (mount_namespace.hpp), since the directory for temporary files may itself
// be an overlay, which cannot be an upper layer; where that is refused, the
// test says why it is skipped.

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
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A tmpfs numbers its files upwards, one number a file, and does not give
// the number of a file removed again, so making and unlinking nodes in
// `dir` soon gives one the number `inode` (65536 higher took 0.7 s here),
// unless the file system is already past it. That one is renamed
// `name`, which keeps its number; false when none got it.
bool make_node_with_inode(const fs::path &dir, ino_t inode, mode_t mode, dev_t device,
                          const fs::path &name)
{
    constexpr int most_nodes = 1 << 17;
    constexpr const char *node = ".quorvel-node";
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        fail("opening " + dir.string());
    }
    const auto failed = [dir_fd, &dir](const char *what) {
        const int error = errno;
        ::close(dir_fd);
        errno = error;
        fail(what + dir.string());
    };
    bool found = false;
    for (int i = 0; i < most_nodes && !found; ++i) {
        struct stat status {};
        if (::mknodat(dir_fd, node, mode, device) != 0 ||
            ::fstatat(dir_fd, node, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            failed("making a node in ");
        }
        found = status.st_ino == inode;
        if (found ? ::renameat(dir_fd, node, AT_FDCWD, name.c_str()) != 0
                  : ::unlinkat(dir_fd, node, 0) != 0) {
            failed("renaming or removing a node in ");
        }
        if (status.st_ino > inode) {
            break;
        }
    }
    ::close(dir_fd);
    return found;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

constexpr time_t year_2020 = 1577836800; // 2020-01-01 00:00:00 UTC

bool later_time(const timespec &a, const timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string change_time_text(const struct stat &status)
{
    std::ostringstream text;
    text << status.st_ctim.tv_sec << '.' << std::setw(9) << std::setfill('0')
         << status.st_ctim.tv_nsec;
    return text.str();
}

// `later` changed (its modification time set to what it is) until its
// change time is after that of `earlier`, as the rule's bound rows need:
// a file not on an overlay whose change time is later than the overlay
// file's is told from it by that alone. Timestamps come from a coarse clock,
// so two changes a moment apart may get one time. Why it could not be
// done, for a skip, or nothing.
std::string change_later(const fs::path &later, const fs::path &earlier)
{
    const timespec modified = file_status(later).st_mtim;
    for (int i = 0; i < 200; ++i) {
        set_modification_time(later, modified);
        if (later_time(file_status(later).st_ctim, file_status(earlier).st_ctim)) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "the change time of " + later.filename().string() + " (" +
           change_time_text(file_status(later)) + ") did not come after that of " +
           earlier.filename().string() + " (" + change_time_text(file_status(earlier)) + ")";
}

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
// O/x, on the other tmpfs, has the inode number of M/f, or one that agrees
// with it only in the low 16 bits. It is told from M/f by its size, or,
// where the sizes agree, by its first 4096 bytes; with those bytes too, by
// its change time, where that is later than M/f's, as a copy's is. So most
// rows make O/x before M/f's last change (the overlay then shows the later
// change time), or the change time alone would tell them apart: those
// rows find each bound of the size, the inode number and the bytes
// compared, where a file just past it must be written to and one just
// inside it is refused (one file for all the rule can tell). A sparse end
// makes O/x larger by that much.

enum class outcome { refused, enciphered, written_to_device, written_from_device };

// When the other file was made: before the overlay file's last change, or
// after it (as a copy is).
enum class made { before, after };

struct coincidence_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    output_to output;
    std::string contents;
    off_t sparse_end;
    timespec apart;
    outcome expected;
    std::string input = plain_text; // M/f's bytes
    ino_t inode_above = 0;          // O/x's inode number less M/f's
    made other_made = made::before;
};

constexpr off_t four_gibibytes = off_t{1} << 32;
constexpr ino_t two_to_16 = ino_t{1} << 16;

// The rule compares this much of the two files.
constexpr std::size_t head_size = 4096;

// An input longer than the head, whose letters are those of plain_text:
// what follows them is no letter, which the run skips, so that its cipher
// is cipher_text.
const std::string long_text = plain_text + std::string(5000 - plain_text.size(), '-');

std::string with_byte_changed(std::string text, std::size_t index)
{
    text.at(index) = '+';
    return text;
}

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

TEST_P(InodeNumberOnOtherFileSystem, IsToldByItsSizeBytesOrChangeTime)
{
    const coincidence_case &c = GetParam();
    const fs::path input = layers / "M/f";
    const fs::path other = layers / "O/x";
    write_file(input, c.input);
    const ino_t inode = file_status(input).st_ino + c.inode_above;
    if (!make_node_with_inode(layers / "O", inode, S_IFREG | 0600, 0, other)) {
        GTEST_SKIP() << "no file on the other tmpfs got the inode number " << inode;
    }
    write_file(other, c.contents);
    if (c.sparse_end != 0) {
        fs::resize_file(other, c.contents.size() + static_cast<std::uintmax_t>(c.sparse_end));
    }
    set_modification_time(other, shifted(file_status(input).st_mtim, c.apart));
    const std::string unordered =
        c.other_made == made::before ? change_later(input, other) : change_later(other, input);
    if (!unordered.empty()) {
        GTEST_SKIP() << unordered;
    }

    const run_form form{input_by::name, "M/f", c.output, "O/x"};
    const run_result r = run(form);
    if (c.expected == outcome::refused) {
        expect_refused(r, form, input, c.input);
        EXPECT_EQ(read_file(other), c.contents) << "the other file changed";
    } else {
        expect_enciphered(r, form, input, other, c.contents, c.input);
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
        // The size: the same head, one byte more or less, or 2^32 more.
        coincidence_case{"ToOx_SameHeadOneByteLonger",
                         output_to::option,
                         long_text + "-",
                         0,
                         {0, 0},
                         outcome::enciphered,
                         long_text},
        coincidence_case{"ToOx_SameHeadOneByteShorter",
                         output_to::option,
                         long_text.substr(0, long_text.size() - 1),
                         0,
                         {0, 0},
                         outcome::enciphered,
                         long_text},
        coincidence_case{"AppendOx_SameHeadOneByteLonger",
                         output_to::appended_standard_output,
                         long_text + "-",
                         0,
                         {0, 0},
                         outcome::enciphered,
                         long_text},
        coincidence_case{"AppendOx_SameHeadOneByteShorter",
                         output_to::appended_standard_output,
                         long_text.substr(0, long_text.size() - 1),
                         0,
                         {0, 0},
                         outcome::enciphered,
                         long_text},
        coincidence_case{"ToOx_SameHeadLargerBy2To32Bytes",
                         output_to::option,
                         long_text,
                         four_gibibytes,
                         {0, 0},
                         outcome::enciphered,
                         long_text},
        // The head: its last byte, and the first byte after it, which the
        // rule cannot see.
        coincidence_case{"ToOx_SameSizeOtherLastByteOfHead",
                         output_to::option,
                         with_byte_changed(long_text, head_size - 1),
                         0,
                         {0, 0},
                         outcome::enciphered,
                         long_text},
        coincidence_case{"AppendOx_SameSizeOtherLastByteOfHead",
                         output_to::appended_standard_output,
                         with_byte_changed(long_text, head_size - 1),
                         0,
                         {0, 0},
                         outcome::enciphered,
                         long_text},
        coincidence_case{"ToOx_SameSizeOtherByteAfterHead",
                         output_to::option,
                         with_byte_changed(long_text, head_size),
                         0,
                         {0, 0},
                         outcome::refused,
                         long_text},
        // The inode number: the same low 16 bits, another bit 16. The
        // times differ, so that they do not stand in for the number.
        coincidence_case{"ToOx_SameBytesInodeNumberAbove2To16",
                         output_to::option,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::enciphered,
                         plain_text,
                         two_to_16},
        coincidence_case{"AppendOx_SameBytesInodeNumberAbove2To16",
                         output_to::appended_standard_output,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::enciphered,
                         plain_text,
                         two_to_16},
        // The change time: M/f's bytes, made before M/f last changed
        // (nothing tells the two apart), or after (as a copy).
        coincidence_case{"ToOx_SameBytesAnotherSecondMadeBefore",
                         output_to::option,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::refused},
        coincidence_case{"AppendOx_SameBytesAnotherSecondMadeBefore",
                         output_to::appended_standard_output,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::refused},
        coincidence_case{"ToOx_SameBytesAnotherSecond",
                         output_to::option,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::enciphered,
                         plain_text,
                         0,
                         made::after},
        coincidence_case{"AppendOx_SameBytesAnotherSecond",
                         output_to::appended_standard_output,
                         plain_text,
                         0,
                         {1, 0},
                         outcome::enciphered,
                         plain_text,
                         0,
                         made::after}),
    by_name{});

// ---------------------------------------------------------------------------
// M/p, on the overlay, and a file with the same bytes, on the other tmpfs
// or on the overlay too, under inode numbers that differ in their low bits:
// only their times can make them look like one file copied up, and then
// only across two devices. A time that differs differs in its nanoseconds,
// or only in its seconds.

enum class times { same, another_change, another_modification, another_modification_second };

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

    // Both modification times set, one after the other, within one tick:
    // a nanosecond apart, or a second apart to the nanosecond.
    bool make_other_modification_time(const fs::path &other, const timespec &other_time)
    {
        if (!make_pair(other)) {
            return false;
        }
        set_modification_time(layers / "M/p", {year_2020, 0});
        set_modification_time(other, other_time);
        return same_time(file_status(layers / "M/p").st_ctim, file_status(other).st_ctim);
    }

    // The same modification time, set again on the input, the overlay's
    // file, until its change time is later: a later change time of the
    // other would tell a copy whatever the rest.
    bool make_other_change_time(const fs::path &other)
    {
        if (!make_pair(other)) {
            return false;
        }
        set_modification_time(other, file_status(layers / "M/p").st_mtim);
        return change_later(layers / "M/p", other).empty();
    }

    bool make_times(const same_bytes_case &c, const fs::path &other)
    {
        switch (c.apart) {
        case times::same:
            return make_same_times(other);
        case times::another_change:
            return make_other_change_time(other);
        case times::another_modification:
            return make_other_modification_time(other, {year_2020, 1});
        case times::another_modification_second:
            return make_other_modification_time(other, {year_2020 + 1, 0});
        }
        return false;
    }

    bool make(const same_bytes_case &c)
    {
        const fs::path other = layers / c.other;
        for (int i = 0; i < 50; ++i) {
            const bool made = make_times(c, other);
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
        same_bytes_case{"OtherFileSystem_ModificationTimeAnotherSecond", "O/q",
                        times::another_modification_second, outcome::enciphered},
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

// Where the layers are: tmpfs; ext4 images; or ext4 images whose inodes of
// 128 bytes keep times in whole seconds (tv_nsec 0), so that two files made
// in one second have one time.
enum class layer_fs { tmpfs, ext4, ext4_second_times };

// How the overlay is mounted: its layers named from the root, or from the
// directory of l, u and m, as mount(8) run there keeps them; read-only,
// lo and an empty U both lower layers; or under another overlay, m2, of
// which it is the lower layer, with U2 and W2 on u.
enum class layout { absolute, relative, read_only, nested };

// System calls of the run that fail: every statfs and fstatfs, as a
// sandbox's system-call filter may refuse them (ENOSYS or EPERM); every
// call that reads an extended attribute (EPERM); every getxattr, as on a
// file system without extended attributes; or the open that reads
// standard output again, as where the output cannot be read, and every
// open after it.
enum class fault {
    none,
    statfs_enosys,
    statfs_eperm,
    xattrs_eperm,
    names_xattrs_refused,
    output_unreadable
};

struct layer_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *mode; // the overlay's options besides its layers
    // Why the row's files could not be made as it needs them, for a skip,
    // or nothing.
    std::string (*prepare)(const fs::path &seen);
    run_form form;
    const char *input_file; // the file that holds the input's bytes
    outcome expected;
    const char *lower = "lo"; // the lower layer's directory on l
    layer_fs file_systems = layer_fs::tmpfs;
    layout mounted = layout::absolute;
    fault planted = fault::none;
    bool from_outside = false; // run where the test is, seeing the layers through /proc/PID/root
    bool copy = false;         // a fresh file system of the layers' type on c, for a copy
    // Refused only once both files are open: opening the output copied
    // the upper file's data up from the lower layer.
    bool refused_once_open = false;
};

bool on_ext4(layer_fs file_systems)
{
    return file_systems != layer_fs::tmpfs;
}

// The file systems named in `names` (l, u, c), each mounted on DIR/NAME.
std::vector<namespace_step> layer_file_systems(const std::string &dir, layer_fs file_systems,
                                               const std::vector<std::string> &names,
                                               const fs::path &images)
{
    std::vector<namespace_step> steps;
    for (const std::string &name : names) {
        const std::string target = (fs::path(dir) / name).string();
        if (on_ext4(file_systems)) {
            steps.push_back({"mounting the ext4 image of " + name,
                             target,
                             "ext4",
                             "",
                             {},
                             (images / (name + ".img")).string()});
        } else {
            steps.push_back({"mounting the tmpfs " + name, target, "tmpfs", "size=1m,mode=0700"});
        }
    }
    return steps;
}

std::vector<std::string> layer_file_system_names(const layer_case &c)
{
    if (c.copy) {
        return {"l", "u", "c"};
    }
    return {"l", "u"};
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
        {"mounting a tmpfs for the mount points", dir, "tmpfs", "size=1m,mode=0700"}};
    for (const std::string &name : layer_file_system_names(c)) {
        steps.push_back({"making the mount point " + name, (fs::path(dir) / name).string()});
    }
    steps.push_back({"making the overlay's mount point", dir + "/m"});
    for (namespace_step &s :
         layer_file_systems(dir, c.file_systems, layer_file_system_names(c), images)) {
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

// The row's ext4 images in `dir`, made by mkfs.ext4, all alike; why they
// could not be, or nothing.
std::string make_ext4_images(const layer_case &c, const fs::path &dir)
{
    for (const std::string &name : layer_file_system_names(c)) {
        const fs::path image = dir / (name + ".img");
        write_file(image, "");
        fs::resize_file(image, std::uintmax_t{16} << 20);
        run_request request{.args = {"-q", "-F", image.string()}};
        if (c.file_systems == layer_fs::ext4_second_times) {
            request.args.insert(request.args.begin(), {"-I", "128"});
        }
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

std::string nothing(const fs::path & /*seen*/)
{
    return {};
}

// As touch -d 2020-01-01 m/f would: a change of metadata through the
// overlay.
std::string set_time_back_through_overlay(const fs::path &seen)
{
    set_modification_time(seen / "m/f", {year_2020, 0});
    return {};
}

// As chmod 644 m/f would (the lower file is 0600): another change of
// metadata through the overlay.
std::string change_mode_through_overlay(const fs::path &seen)
{
    fs::permissions(seen / "m/f", fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
    return {};
}

// As : >> m/f would: the lower file opened for writing through the overlay,
// which copies it up whole.
std::string copy_up(const fs::path &seen)
{
    const int fd = ::open((seen / "m/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::close(fd) != 0) {
        fail("opening m/f for writing");
    }
    return {};
}

// m/g made through the overlay, in the upper layer; then, as
// touch -d 2020-01-01 u/U/g would, its time set back through the layer.
std::string set_time_back_through_layer(const fs::path &seen)
{
    write_file(seen / "m/g", plain_text);
    set_modification_time(seen / "u/U/g", {year_2020, 0});
    return {};
}

// l/n, on the lower layer's file system but not in the layer, a character
// device with the numbers of /dev/null (which reads as empty), the inode
// number the overlay shows for m/g and its modification time; the device's
// size is 0, and so, in the second form, is m/g's. m/g is changed last, so
// that its change time, not the device's, is the later one.
std::string make_device_like(const fs::path &seen, const std::string &upper_text)
{
    write_file(seen / "m/g", upper_text);
    const struct stat upper = file_status(seen / "m/g");
    if (!make_node_with_inode(seen / "l", upper.st_ino, S_IFCHR | 0600, makedev(1, 3),
                              seen / "l/n")) {
        return "no node on the lower tmpfs got the inode number of m/g";
    }
    set_modification_time(seen / "l/n", upper.st_mtim);
    return change_later(seen / "m/g", seen / "l/n");
}

// m/g, in the upper layer, beside the lower file lo/f: of its size and its
// modification time, with other bytes.
std::string make_other_upper_file(const fs::path &seen)
{
    write_file(seen / "m/g", upper_text);
    set_modification_time(seen / "m/g", file_status(seen / "l/lo/f").st_mtim);
    return {};
}

std::string make_device_like_upper_file(const fs::path &seen)
{
    return make_device_like(seen, plain_text);
}

std::string make_device_like_empty_upper_file(const fs::path &seen)
{
    return make_device_like(seen, "");
}

// u/g, on the upper layer's file system but outside the layer, of the
// bytes of lo/f under another inode number, its modification time set to
// 2020-01-01; then m/f's set to the same through the overlay (a
// metadata-only copy-up), in the second u/g last changed in or in a later
// one. With times in whole seconds, the seconds of the two change times
// are all that tells the two files apart.
std::string make_same_bytes_other_file(const fs::path &seen, bool another_second)
{
    const fs::path other = seen / "u/g";
    const fs::path overlay_file = seen / "m/f";
    constexpr timespec time{year_2020, 0};
    for (int attempt = 0; attempt < 10; ++attempt) {
        fs::remove(other);
        write_file(other, plain_text);
        set_modification_time(other, time);
        const time_t other_changed = file_status(other).st_ctim.tv_sec;
        set_modification_time(overlay_file, time);
        for (int i = 0;
             i < 60 && another_second && file_status(overlay_file).st_ctim.tv_sec <= other_changed;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            set_modification_time(overlay_file, time);
        }
        const struct stat in = file_status(overlay_file);
        const struct stat out = file_status(other);
        if (in.st_ctim.tv_nsec != 0 || out.st_ctim.tv_nsec != 0) {
            return "the change times are not whole seconds: m/f " + change_time_text(in) +
                   ", u/g " + change_time_text(out);
        }
        if (low_inode_bits_agree(in, out)) {
            return "u/g got an inode number (" + std::to_string(out.st_ino) +
                   ") that m/f's agrees with in its low 32 bits";
        }
        const bool seconds_as_needed = another_second ? in.st_ctim.tv_sec > out.st_ctim.tv_sec
                                                      : in.st_ctim.tv_sec == out.st_ctim.tv_sec;
        if (seconds_as_needed && same_time(in.st_mtim, out.st_mtim)) {
            return {};
        }
    }
    return std::string("the clock did not give m/f a change time ") +
           (another_second ? "in a second after" : "in the second") + " that of u/g";
}

std::string make_same_bytes_in_one_second(const fs::path &seen)
{
    return make_same_bytes_other_file(seen, false);
}

std::string make_same_bytes_in_another_second(const fs::path &seen)
{
    return make_same_bytes_other_file(seen, true);
}

// As cp -a l/lo c/ would: the lower layer copied to a fresh file system of
// its type, which numbers the copies in step with the originals; the copy
// keeps the bytes, the size and the modification time, and gets the change
// time of its making. Why the copy is not that, for a skip, or nothing.
std::string copy_lower_layer(const fs::path &seen)
{
    run_request request{.args = {"-a", (seen / "l/lo").string(), (seen / "c").string()}};
    request.argv0 = "cp";
    const run_result r = run_program("/bin/cp", request, seen);
    if (r.status != 0) {
        throw std::runtime_error("cp -a: status " + std::to_string(r.status) + " " + r.err);
    }
    const struct stat original = file_status(seen / "l/lo/f");
    const struct stat copy = file_status(seen / "c/lo/f");
    if (copy.st_ino != original.st_ino || copy.st_size != original.st_size ||
        !same_time(copy.st_mtim, original.st_mtim) ||
        read_file(seen / "c/lo/f") != read_file(seen / "l/lo/f")) {
        return "the copy c/lo/f (inode " + std::to_string(copy.st_ino) + ", " +
               std::to_string(copy.st_size) + " bytes) is not numbered and kept as l/lo/f (inode " +
               std::to_string(original.st_ino) + ", " + std::to_string(original.st_size) +
               " bytes)";
    }
    if (!later_time(copy.st_ctim, file_status(seen / "m/f").st_ctim)) {
        return "the copy's change time " + change_time_text(copy) +
               " is not later than that of m/f " + change_time_text(file_status(seen / "m/f"));
    }
    return {};
}

// The mount table writes a space and a backslash in octal, and the layer
// list takes a backslash before a colon, a comma or a backslash.
constexpr const char *odd_lower = "lo w:x,y\\z";

run_form lower_file_as_output(input_by input, output_to output, const char *overlay_file = "m/f")
{
    return {input, overlay_file, output, "l/lo/f"};
}

run_form copy_as_output(output_to output)
{
    return {input_by::name, "m/f", output, "c/lo/f"};
}

// m/f is lo/f; m/g is U/g; m2/f is m/f. Other files: l/n, a device; u/g,
// on u outside the layer; c/lo/f, a copy of lo/f.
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
    {.name = "MetacopyNewTimeNoXattrsByName_Upper_ToMf",
     .mode = "metacopy=on",
     .prepare = set_time_back_through_overlay,
     .form = {input_by::name, "u/U/f", output_to::option, "m/f"},
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::names_xattrs_refused,
     .refused_once_open = true},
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
    // Where no file system can be examined, any may be an overlay.
    {.name = "StatfsRefusedEnosysXinoOn_Mf_ToLower",
     .mode = "xino=on",
     .prepare = nothing,
     .form = lower_file_as_output(input_by::name, output_to::option),
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::statfs_enosys},
    {.name = "StatfsRefusedEnosys_FromMf_AppendLower",
     .mode = "xino=off",
     .prepare = nothing,
     .form = lower_file_as_output(input_by::standard_input, output_to::appended_standard_output),
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::statfs_enosys},
    {.name = "StatfsRefusedEperm_Mf_ToLower",
     .mode = "xino=off",
     .prepare = nothing,
     .form = lower_file_as_output(input_by::name, output_to::option),
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::statfs_eperm},
    {.name = "StatfsRefusedEpermXinoOn_FromMf_AppendLower",
     .mode = "xino=on",
     .prepare = nothing,
     .form = lower_file_as_output(input_by::standard_input, output_to::appended_standard_output),
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::statfs_eperm},
    // The metadata-only copy, whose own bytes are zeros, where its mark
    // cannot be read: it may be there.
    {.name = "XattrsRefusedMetacopy_Mf_ToUpper",
     .mode = "metacopy=on",
     .prepare = change_mode_through_overlay,
     .form = {input_by::name, "m/f", output_to::option, "u/U/f"},
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::xattrs_eperm},
    {.name = "XattrsRefusedMetacopy_Mf_AppendUpper",
     .mode = "metacopy=on",
     .prepare = change_mode_through_overlay,
     .form = {input_by::name, "m/f", output_to::appended_standard_output, "u/U/f"},
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::xattrs_eperm},
    {.name = "XattrsRefusedMetacopy_Upper_ToMf",
     .mode = "metacopy=on",
     .prepare = change_mode_through_overlay,
     .form = {input_by::name, "u/U/f", output_to::option, "m/f"},
     .input_file = "u/U/f",
     .expected = outcome::refused,
     .planted = fault::xattrs_eperm},
    // A device is no regular file, as input either.
    {"DeviceWithEmptyUpperFilesNumber_Device_ToMg",
     "xino=off",
     make_device_like_empty_upper_file,
     {input_by::name, "l/n", output_to::option, "m/g"},
     "l/n",
     outcome::written_from_device},
    // Times in whole seconds: a file of m/f's bytes made in the second of
    // its last change is refused (nothing tells the two apart), one made a
    // second before it is not.
    {.name = "Ext4SecondTimesMetacopy_SameBytesOneSecond_Mf_ToOther",
     .mode = "metacopy=on",
     .prepare = make_same_bytes_in_one_second,
     .form = {input_by::name, "m/f", output_to::option, "u/g"},
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .file_systems = layer_fs::ext4_second_times},
    {.name = "Ext4SecondTimesMetacopy_SameBytesAnotherSecond_Mf_ToOther",
     .mode = "metacopy=on",
     .prepare = make_same_bytes_in_another_second,
     .form = {input_by::name, "m/f", output_to::option, "u/g"},
     .input_file = "l/lo/f",
     .expected = outcome::enciphered,
     .file_systems = layer_fs::ext4_second_times},
    {.name = "Ext4SecondTimesMetacopy_SameBytesAnotherSecond_Mf_AppendOther",
     .mode = "metacopy=on",
     .prepare = make_same_bytes_in_another_second,
     .form = {input_by::name, "m/f", output_to::appended_standard_output, "u/g"},
     .input_file = "l/lo/f",
     .expected = outcome::enciphered,
     .file_systems = layer_fs::ext4_second_times},
    // A copy of the lower layer on a fresh file system of its type has
    // the number, the size, the bytes and the modification time of the
    // original; its change time tells it from the overlay's file, unless
    // no file system can be examined.
    {.name = "CopyOnFreshTmpfs_Mf_ToCopy",
     .mode = "xino=off",
     .prepare = copy_lower_layer,
     .form = copy_as_output(output_to::option),
     .input_file = "l/lo/f",
     .expected = outcome::enciphered,
     .copy = true},
    {.name = "CopyOnFreshTmpfs_Mf_AppendCopy",
     .mode = "xino=off",
     .prepare = copy_lower_layer,
     .form = copy_as_output(output_to::appended_standard_output),
     .input_file = "l/lo/f",
     .expected = outcome::enciphered,
     .copy = true},
    {.name = "CopyOnFreshExt4XinoOn_Mf_ToCopy",
     .mode = "xino=on",
     .prepare = copy_lower_layer,
     .form = copy_as_output(output_to::option),
     .input_file = "l/lo/f",
     .expected = outcome::enciphered,
     .file_systems = layer_fs::ext4,
     .copy = true},
    {.name = "CopyOnFreshExt4XinoOn_Mf_AppendCopy",
     .mode = "xino=on",
     .prepare = copy_lower_layer,
     .form = copy_as_output(output_to::appended_standard_output),
     .input_file = "l/lo/f",
     .expected = outcome::enciphered,
     .file_systems = layer_fs::ext4,
     .copy = true},
    {.name = "StatfsRefusedEnosys_CopyOnFreshTmpfs_Mf_ToCopy",
     .mode = "xino=off",
     .prepare = copy_lower_layer,
     .form = copy_as_output(output_to::option),
     .input_file = "l/lo/f",
     .expected = outcome::refused,
     .planted = fault::statfs_enosys,
     .copy = true},
};

// The status of a run that could not enter the helper's namespace, at setns
// or at the chroot to its root; its message names the call (run_program.cpp).
constexpr int namespace_entry_failed = 125;

// Under qemu-user, for one, setns fails (EINVAL) and a run cannot start in
// the helper's namespace at all: why, for a skip, or nothing. A chroot that
// fails is the test's own fault, not a skip.
std::string namespace_not_entered(const run_result &r)
{
    if (r.status == namespace_entry_failed && r.err.starts_with("setns failed")) {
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

bool has_metacopy_mark(const fs::path &path)
{
    return ::getxattr(path.c_str(), "trusted.overlay.metacopy", nullptr, 0) >= 0;
}

// What the upper layers hold, each file's bytes and whether it carries the
// mark of a metadata-only copy: a refused run must copy nothing up, neither
// a file nor its data.
std::map<std::string, std::string> upper_layers(const fs::path &seen)
{
    std::map<std::string, std::string> files;
    for (const char *upper : {"u/U", "u/U2"}) {
        if (!fs::exists(seen / upper)) {
            continue;
        }
        for (const fs::directory_entry &e : fs::recursive_directory_iterator(seen / upper)) {
            if (e.is_regular_file()) {
                files[e.path().string()] =
                    read_file(e.path()) + (has_metacopy_mark(e.path()) ? " (metacopy)" : "");
            } else {
                files[e.path().string()] = "(not a regular file)";
            }
        }
    }
    return files;
}

bool on_overlay(const fs::path &path)
{
    constexpr long overlay_magic = 0x794c7630;
    struct statfs status {};
    if (::statfs(path.c_str(), &status) != 0) {
        fail("statfs " + path.string());
    }
    return static_cast<long>(status.f_type) == overlay_magic;
}

// The fact the rule's change times rest on: an overlay shows a file with
// the change time of the layer's file that holds its metadata, later than
// the lower file's after a metadata-only copy-up, so that where two names
// of one file show two change times, the later one is the overlay's. What
// the two names showed, and whether it held.
struct change_time_fact {
    std::string seen;
    bool holds;
};

// `a` and `b` are names in `seen`.
change_time_fact change_times_of_one_file(const fs::path &seen, const std::string &a,
                                          const std::string &b)
{
    const struct stat x = file_status(seen / a);
    const struct stat y = file_status(seen / b);
    const bool equal = same_time(x.st_ctim, y.st_ctim);
    const bool later_on_overlay =
        !equal && on_overlay(seen / (later_time(x.st_ctim, y.st_ctim) ? a : b));
    std::string seen_text = a + " " + change_time_text(x) + ", " + b + " " + change_time_text(y);
    seen_text += equal              ? ": equal"
                 : later_on_overlay ? ": the later on an overlay"
                                    : ": the later not on an overlay";
    return {seen_text, equal || later_on_overlay};
}

// What the run's output holds: an input without letters gives an empty
// line.
const std::string no_letters_output = "\n";

void expect_device_written(const run_result &r, const fs::path &input,
                           const std::string &input_bytes)
{
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(input), input_bytes) << "the input changed";
}

// The calls a failure planted as strace's -e inject= takes it is planted
// on: the list before its first colon.
std::vector<std::string> injected_calls(const std::string &inject)
{
    std::vector<std::string> calls;
    std::istringstream list(inject.substr(0, inject.find(':')));
    for (std::string call; std::getline(list, call, ',');) {
        calls.push_back(call);
    }
    return calls;
}

// The system call of a line of strace -f's trace ("PID NAME(...", the
// number padded with spaces to a width of its own), or nothing.
std::string traced_call(const std::string &line)
{
    const std::size_t start = line.find_first_not_of(' ', line.find(' '));
    const std::size_t end = line.find('(');
    if (start == std::string::npos || end == std::string::npos || end <= start) {
        return {};
    }
    return line.substr(start, end - start);
}

std::string not_failed(const std::string &inject, const std::string &line)
{
    return "a call that " + inject + " names was not made to fail: " + line;
}

// Runs under strace, which plants a failing system call, each writing its
// calls to one trace.
struct strace_runs {
    strace_tools tools{QUORVEL_BINARY, "quorvel"};
    fs::path trace = tools.dir.path / "trace";

    // The calls traced, and the failure planted, if any.
    run_request traced(const run_request &request, const std::string &calls,
                       const std::string &inject) const
    {
        return traced_request(request, tools, trace, calls, inject);
    }

    bool traced_the_run() const
    {
        return ::traced_the_run(read_file(trace));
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

    // Whether the failure `inject` hit the last run: some call of its list
    // failed by it, and, where it is planted on `every` call, no call of
    // the list went through. Why not, for a skip, or nothing.
    std::string injection_missed(const std::string &inject, bool every) const
    {
        const std::vector<std::string> calls = injected_calls(inject);
        std::istringstream lines(read_file(trace));
        int hit = 0;
        for (std::string line; std::getline(lines, line);) {
            if (std::find(calls.begin(), calls.end(), traced_call(line)) == calls.end()) {
                continue;
            }
            if (line.find("(INJECTED)") != std::string::npos) {
                ++hit;
            } else if (every) {
                return not_failed(inject, line);
            }
        }
        if (hit == 0) {
            return "the run made no call that " + inject + " could fail";
        }
        return {};
    }
};

// The failure planted on every call of its list, and the calls traced with
// it, for each fault but output_unreadable, whose open is found by a first
// run.
struct every_call_failure {
    const char *calls;
    const char *inject;
};

every_call_failure failure_planted(fault f)
{
    switch (f) {
    // A 32-bit program's calls are statfs64 and fstatfs64.
    case fault::statfs_enosys:
        return {"openat,statfs,fstatfs,statfs64,fstatfs64",
                "statfs,fstatfs,statfs64,fstatfs64:error=ENOSYS"};
    case fault::statfs_eperm:
        return {"openat,statfs,fstatfs,statfs64,fstatfs64",
                "statfs,fstatfs,statfs64,fstatfs64:error=EPERM"};
    case fault::xattrs_eperm:
        return {"openat,getxattr,fgetxattr,lgetxattr", "getxattr,fgetxattr,lgetxattr:error=EPERM"};
    case fault::names_xattrs_refused:
        return {"openat,getxattr", "getxattr:error=EOPNOTSUPP"};
    case fault::none:
    case fault::output_unreadable:
        break;
    }
    return {"", ""};
}

bool statfs_refused(fault f)
{
    return f == fault::statfs_enosys || f == fault::statfs_eperm;
}

class Layers : public testing::TestWithParam<layer_case> {
  protected:
    // A fresh overlay for each row, since a run that gets it wrong may copy
    // a file up and so change what the next row would find.
    std::string mount_layers(const layer_case &c)
    {
        if (on_ext4(c.file_systems)) {
            std::string failure = make_ext4_images(c, scratch.path);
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
    // nothing. `inject` is set to the failure planted.
    std::string plant(const layer_case &c, run_request *request, std::string *inject) const
    {
        if (c.planted == fault::none) {
            return {};
        }
        if (!fs::exists(strace_binary)) {
            return std::string(strace_binary) +
                   " is missing, so no system call can be made to fail";
        }
        if (c.planted != fault::output_unreadable) {
            const every_call_failure planted = failure_planted(c.planted);
            *inject = planted.inject;
            *request = strace.traced(*request, planted.calls, *inject);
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
        if (!strace.traced_the_run()) {
            EXPECT_NE(first.err.find("ptrace"), std::string::npos)
                << "strace failed: " << first.err;
            return "strace cannot trace the run: " + first.err.substr(0, first.err.find('\n'));
        }
        const int index = strace.openat_index("/proc/self/fd/1");
        EXPECT_NE(index, 0) << "the run never opened its standard output for reading:\n"
                            << read_file(strace.trace);
        *inject = "openat:error=EACCES:when=" + std::to_string(index) + "+";
        *request = strace.traced(*request, "openat", *inject);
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
    const std::string unprepared = c.prepare(seen);
    if (!unprepared.empty()) {
        GTEST_SKIP() << unprepared;
    }
    const std::string missing = mode_not_shown(c, seen);
    if (!missing.empty()) {
        GTEST_SKIP() << c.mode << ": " << missing;
    }
    const fs::path input = seen / c.form.input_file;
    const fs::path output = seen / c.form.output_file;
    // Where every file system can be examined, the two names of a refused
    // row (one file, or two that the rule cannot tell apart) must show
    // change times that are equal or the later one an overlay's.
    if (c.expected == outcome::refused && !statfs_refused(c.planted)) {
        const change_time_fact fact =
            change_times_of_one_file(seen, c.form.input_file, c.form.output_file);
        RecordProperty("change_times", fact.seen);
        EXPECT_TRUE(fact.holds) << fact.seen;
    }
    const std::map<std::string, std::string> upper_before = upper_layers(seen);
    const std::string input_bytes = read_file(seen / c.input_file);
    const std::string output_before = fs::is_regular_file(output) ? read_file(output) : "";
    const fs::path lower_file = seen / "l" / c.lower / "f";
    const std::string lower_before = read_file(lower_file);

    run_request request = form_request(c.form, seen);
    request.file_size_limit = output_guard;
    std::string inject;
    const std::string unplanted = plant(c, &request, &inject);
    if (!unplanted.empty()) {
        GTEST_SKIP() << unplanted;
    }
    const run_result r = run(c, request);
    const std::string not_entered = namespace_not_entered(r);
    if (!not_entered.empty()) {
        GTEST_SKIP() << not_entered;
    }
    if (c.planted != fault::none) {
        if (!strace.traced_the_run()) {
            // Where ptrace is refused; any other failure of strace is the test's.
            ASSERT_NE(r.err.find("ptrace"), std::string::npos) << "strace failed: " << r.err;
            GTEST_SKIP() << "strace cannot trace the run, so no system call can be made to fail: "
                         << r.err.substr(0, r.err.find('\n'));
        }
        const std::string missed =
            strace.injection_missed(inject, c.planted != fault::output_unreadable);
        if (!missed.empty()) {
            GTEST_SKIP() << missed;
        }
    }
    if (c.expected == outcome::refused) {
        expect_refused(r, c.form, seen / c.input_file, input_bytes);
        std::map<std::string, std::string> upper_after = upper_before;
        if (c.refused_once_open) {
            upper_after[(seen / "u/U/f").string()] = read_file(seen / "l/lo/f");
        }
        EXPECT_EQ(upper_layers(seen), upper_after) << "the refused run changed an upper layer";
        if (fs::is_regular_file(output)) {
            EXPECT_EQ(read_file(output), output_before) << "the refused run changed its output";
        }
        EXPECT_EQ(read_file(lower_file), lower_before) << "the refused run changed the lower file";
    } else if (c.expected == outcome::written_to_device) {
        expect_device_written(r, seen / c.input_file, input_bytes);
    } else if (c.expected == outcome::written_from_device) {
        expect_device_written(r, seen / c.input_file, input_bytes);
        EXPECT_EQ(read_file(output), no_letters_output);
    } else {
        expect_enciphered(r, c.form, seen / c.input_file, output, output_before, input_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Overlay, Layers, testing::ValuesIn(layer_cases), by_name{});

// ---------------------------------------------------------------------------
// A file's first bytes are read through its name, opened again, and a name
// can be renamed over in between: what that open finds is another file,
// whose bytes say nothing of the one identified. O/x has the inode number,
// the bytes and the size of M/f and was made before M/f last changed; strace
// holds the run's first open of O/x, the one for its head, for a second,
// while the test renames O/y, of other bytes and the same size, over it.
// The head read through that open is not that of O/x: it must count as one
// that cannot be read, and the run be refused.

// The inode number that a trace made with -v shows for the descriptor the
// held open `open_call` returned, at its first fstat; 0 where it shows none.
// The C library's fstat is newfstatat on a 64-bit system, statx on a 32-bit
// one.
ino_t inode_of_held_open(const std::string &trace, const std::string &open_call)
{
    std::istringstream lines(trace);
    std::string fd;
    for (std::string line; std::getline(lines, line);) {
        if (fd.empty()) {
            const std::size_t result = line.rfind(") = ");
            if (line.find(open_call) != std::string::npos &&
                line.find("(DELAYED)") != std::string::npos && result != std::string::npos) {
                fd = line.substr(result + 4, line.find(' ', result + 4) - result - 4);
            }
            continue;
        }
        for (const auto &[call, field] :
             {std::pair{"newfstatat(", "st_ino="}, std::pair{"statx(", "stx_ino="}}) {
            const std::size_t inode = line.find(field);
            if (line.find(call + fd + ", \"\"") != std::string::npos &&
                inode != std::string::npos) {
                return static_cast<ino_t>(
                    std::stoull(line.substr(inode + std::string_view(field).size())));
            }
        }
    }
    return 0;
}

TEST_F(Overlay, HeadIsNotReadFromAFileRenamedOverTheName)
{
    if (!fs::exists(strace_binary)) {
        GTEST_SKIP() << strace_binary << " is missing, so no open can be held";
    }
    const fs::path other = layers / "O/x";
    if (!make_node_with_inode(layers / "O", file_status(layers / "M/f").st_ino, S_IFREG | 0600, 0,
                              other)) {
        GTEST_SKIP() << "no file on the other tmpfs got the inode number of M/f";
    }
    write_file(other, plain_text);
    set_modification_time(other, file_status(layers / "M/f").st_mtim);
    write_file(layers / "O/y", stale_text);
    const std::string unordered = change_later(layers / "M/f", other);
    if (!unordered.empty()) {
        GTEST_SKIP() << unordered;
    }
    const ino_t renamed = file_status(layers / "O/y").st_ino;

    // The run is made in the helper's namespace, its files named from the
    // root, as strace's -P names the one whose calls it traces: it takes
    // the name literally (and says so on standard error where the name is
    // relative).
    const fs::path dir = fs::canonical(scratch.path) / "t";
    const std::string output = (dir / "O/x").string();
    const run_form form{input_by::name, (dir / "M/f").string(), output_to::option, output};
    const strace_runs strace;
    run_request request = strace.traced(form_request(form, dir), "openat,newfstatat,statx",
                                        "openat:delay_enter=1000000:when=1");
    request.wrapper.insert(request.wrapper.end() - 1, {"-v", "-P", output});
    request.mount_namespace_of = holder.pid;
    child_process child;
    spawn(QUORVEL_BINARY, request, dir, &child);
    // strace writes the start of a held call's line before it holds it.
    const std::string open_call = "openat(AT_FDCWD, \"" + output + "\", O_RDONLY";
    bool held = false;
    for (int i = 0; i < 10000 && !held; ++i) {
        held = fs::exists(strace.trace) &&
               read_file(strace.trace).find(open_call) != std::string::npos;
        if (!held) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (held) {
        fs::rename(layers / "O/y", other);
    }
    const run_result r = finish(&child, "");
    const std::string not_entered = namespace_not_entered(r);
    if (!not_entered.empty()) {
        GTEST_SKIP() << not_entered;
    }
    if (!held) {
        // Where ptrace is refused; any other failure of strace is the test's.
        ASSERT_NE(r.err.find("ptrace"), std::string::npos)
            << "the run never opened O/x for its first bytes:\n"
            << read_file(strace.trace) << r.err;
        GTEST_SKIP() << "strace cannot trace the run, so no open can be held: "
                     << r.err.substr(0, r.err.find('\n'));
    }
    const ino_t opened = inode_of_held_open(read_file(strace.trace), open_call);
    if (opened != renamed) {
        GTEST_SKIP() << "the rename did not land while the open was held: the descriptor it "
                        "returned shows inode "
                     << opened << ", not " << renamed << " of the file renamed";
    }
    expect_refused(r, form, layers / "M/f", plain_text);
    EXPECT_EQ(read_file(other), stale_text) << "the file renamed over O/x changed";
}

} // namespace
