// Two files on two file systems are two files, even when they have the same
// inode number: the program's same-file check must compare the devices too.
// Two fresh tmpfs file systems number their inodes alike, so the first file
// made in each has the number of the first file in the other. They are
// mounted in a mount namespace of a helper child's own, so that the host's
// mounts never change and both go when the child does; the test and the
// program reach them through the child's /proc/PID/root. Where the mounts
// cannot be made (not root, mount namespaces refused), the test says why it
// is skipped.

#include "file_contents.hpp"
#include "known_answers.hpp"
#include "run_program.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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
const std::string stale_text = "stale\n"; // what the output holds before a run

// ---------------------------------------------------------------------------
// The helper child and its mounts

// The steps of the helper child, in order; the report names the one that
// failed.
enum mount_step : int { UNSHARE, MAKE_PRIVATE, MOUNT_FIRST, MOUNT_SECOND, MOUNTED };
constexpr std::array<const char *, MOUNTED> mount_step_names = {
    "unshare(CLONE_NEWNS)", "making the mounts private", "mounting the first tmpfs",
    "mounting the second tmpfs"};

struct mount_report {
    int step = UNSHARE; // the one that failed, or MOUNTED
    int error = 0;
};

// Runs in the helper child: system calls only.
mount_report mount_in_own_namespace(const char *first, const char *second)
{
    // Private, so that the new mounts do not propagate back to the host.
    if (::unshare(CLONE_NEWNS) != 0) {
        return {UNSHARE, errno};
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return {MAKE_PRIVATE, errno};
    }
    if (::mount("quorvel-test", first, "tmpfs", 0, "size=1m,mode=0700") != 0) {
        return {MOUNT_FIRST, errno};
    }
    if (::mount("quorvel-test", second, "tmpfs", 0, "size=1m,mode=0700") != 0) {
        return {MOUNT_SECOND, errno};
    }
    return {MOUNTED, 0};
}

// Reports how the mounts went, then keeps them until the test closes the
// pipe it waits on.
[[noreturn]] void hold_mounts(const char *first, const char *second, int report_fd, int hold_fd)
{
    const mount_report report = mount_in_own_namespace(first, second);
    if (::write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        ::_exit(1);
    }
    char byte = 0;
    while (::read(hold_fd, &byte, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// A helper child holding two tmpfs mounts in its own mount namespace; they
// go when this does.
struct mount_holder {
    pid_t pid = -1;
    int hold_fd = -1; // the child waits for its end of this pipe to close

    mount_holder() = default;
    mount_holder(const mount_holder &) = delete;
    mount_holder &operator=(const mount_holder &) = delete;
    ~mount_holder()
    {
        if (hold_fd >= 0) {
            ::close(hold_fd);
        }
        if (pid > 0) {
            ::waitpid(pid, nullptr, 0);
        }
    }
};

void make_pipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

// Starts the helper child with tmpfs mounted on `first` and `second` in its
// namespace; returns why that failed, or nothing.
std::string mount_two_tmpfs(const fs::path &first, const fs::path &second, mount_holder *holder)
{
    int report_pipe[2];
    int hold_pipe[2];
    make_pipe(report_pipe);
    make_pipe(hold_pipe);
    holder->pid = ::fork();
    if (holder->pid == 0) {
        ::close(report_pipe[0]);
        ::close(hold_pipe[1]);
        hold_mounts(first.c_str(), second.c_str(), report_pipe[1], hold_pipe[0]);
    }
    ::close(report_pipe[1]);
    ::close(hold_pipe[0]);
    holder->hold_fd = hold_pipe[1];
    if (holder->pid < 0) {
        ::close(report_pipe[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    mount_report report{};
    const ssize_t got = ::read(report_pipe[0], &report, sizeof report);
    ::close(report_pipe[0]);
    if (got != static_cast<ssize_t>(sizeof report)) {
        return "the helper child ended without a report";
    }
    if (report.step != MOUNTED) {
        return std::string(mount_step_names.at(static_cast<std::size_t>(report.step))) + ": " +
               std::strerror(report.error);
    }
    return {};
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
    return "quorvel: `" + in_name + "' and `" + out_name + "' are the same file\n";
}

class OtherDevice : public testing::Test {
  protected:
    void SetUp() override
    {
        fs::create_directory(scratch.path / "a");
        fs::create_directory(scratch.path / "b");
        const std::string failure =
            mount_two_tmpfs(scratch.path / "a", scratch.path / "b", &holder);
        if (!failure.empty()) {
            GTEST_SKIP() << "cannot mount two tmpfs file systems in a mount namespace of a child ("
                         << failure << (::geteuid() != 0 ? "; not running as root" : "")
                         << "), so no two files on two devices with one inode number";
        }
        seen =
            fs::path("/proc") / std::to_string(holder.pid) / "root" / scratch.path.relative_path();
        write_file(seen / "a/f", plain_text);
        write_file(seen / "b/f", stale_text);
        fs::create_hard_link(seen / "a/f", seen / "a/g");
        const struct stat input = file_status(seen / "a/f");
        const struct stat other = file_status(seen / "b/f");
        ASSERT_NE(input.st_dev, other.st_dev) << "the two tmpfs mounts are one device";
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
