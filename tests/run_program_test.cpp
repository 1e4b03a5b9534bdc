// Tests of the harness itself (run_program.hpp), for what it does that no
// run of the program shows by itself.
//
// A run that enters another process's mount namespace must also take that
// process's root directory there: a process in a chroot sees its files from
// that root, and setns alone leaves the caller at the namespace's own root.
// The difference shows only where the chroot's root is a mount of its own,
// with mounts below it that the namespace's root does not have. So a child
// of the test unshares a mount namespace, binds `/` (with every mount below
// it) on a scratch directory, mounts a tmpfs holding a marker file on a
// directory inside that bind, and chroots to the bind: the marker is then
// at the same path from the child's root and absent from it at the
// namespace's root. Skipped, naming the step, where mounting is refused.

#include "file_contents.hpp"
#include "known_answers.hpp"
#include "run_program.hpp"
#include "scratch_directory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

// The steps of the child, in their order; the report names the one that
// failed.
constexpr std::array<const char *, 8> chroot_steps = {
    "unshare(CLONE_NEWNS)",
    "making the mounts private",
    "binding / with its mounts on the new root",
    "mounting a tmpfs inside the new root",
    "making the marker file",
    "looking for the marker from the namespace's root (it must not be there)",
    "chroot to the new root",
    "chdir to /",
};

struct chroot_report {
    int step = 0; // the one that failed, or the number of steps
    int error = 0;
};

// The paths the child works on, made before the fork.
struct chroot_paths {
    std::string new_root;      // SCRATCH/root
    std::string mount_point;   // SCRATCH/root/SCRATCH/m
    std::string marker_inside; // that, /marker
    std::string marker_seen;   // SCRATCH/m/marker: where the chroot sees it
};

const std::string marker_text = "AAAAAAAAAA\n";

// In the forked child: system calls only. 0, or -1 with errno set.
int take_chroot_step(std::size_t step, const chroot_paths &p)
{
    switch (step) {
    case 0:
        return ::unshare(CLONE_NEWNS);
    case 1:
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    case 2:
        return ::mount("/", p.new_root.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    case 3:
        return ::mount("quorvel-test", p.mount_point.c_str(), "tmpfs", 0, "size=64k");
    case 4: {
        const int fd =
            ::open(p.marker_inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            return -1;
        }
        const ssize_t n = ::write(fd, marker_text.data(), marker_text.size());
        const int error = n < 0 ? errno : ENOSPC;
        if (::close(fd) != 0 || n != static_cast<ssize_t>(marker_text.size())) {
            errno = n == static_cast<ssize_t>(marker_text.size()) ? errno : error;
            return -1;
        }
        return 0;
    }
    case 5: {
        struct stat status {};
        if (::stat(p.marker_seen.c_str(), &status) == 0) {
            errno = EEXIST;
            return -1;
        }
        return errno == ENOENT ? 0 : -1;
    }
    case 6:
        return ::chroot(p.new_root.c_str());
    default:
        return ::chdir("/");
    }
}

// In the forked child: takes the steps, reports, then waits in its chroot
// until the test closes the other end of `hold_fd`.
[[noreturn]] void hold_chroot(const chroot_paths &paths, int report_fd, int hold_fd)
{
    chroot_report report{static_cast<int>(chroot_steps.size()), 0};
    for (std::size_t step = 0; step < chroot_steps.size(); ++step) {
        if (take_chroot_step(step, paths) != 0) {
            report = {static_cast<int>(step), errno};
            break;
        }
    }
    if (::write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        ::_exit(1);
    }
    char byte = 0;
    while (::read(hold_fd, &byte, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

class MountNamespace : public testing::Test {
  protected:
    // Starts the child; why it could not make its chroot, or nothing.
    std::string start_chroot_holder()
    {
        const fs::path new_root = scratch.path / "root";
        fs::create_directory(new_root);
        fs::create_directory(scratch.path / "m");
        const fs::path mount_point = new_root / (scratch.path / "m").relative_path();
        paths = {.new_root = new_root.string(),
                 .mount_point = mount_point.string(),
                 .marker_inside = (mount_point / "marker").string(),
                 .marker_seen = (scratch.path / "m" / "marker").string()};
        int report_read = -1;
        int report_write = -1;
        int hold_read = -1;
        make_pipe(&report_read, &report_write);
        const file_descriptor report_end(report_read);
        file_descriptor report_child_end(report_write);
        make_pipe(&hold_read, &hold.fd);
        file_descriptor hold_child_end(hold_read);
        holder.pid = ::fork();
        if (holder.pid == 0) {
            // The test's ends: the child must see its hold pipe's end.
            ::close(hold.fd);
            ::close(report_read);
            hold_chroot(paths, report_write, hold_read);
        }
        const int fork_error = errno;
        report_child_end.close();
        hold_child_end.close();
        if (holder.pid < 0) {
            return std::string("fork: ") + std::strerror(fork_error);
        }
        chroot_report report{};
        const ssize_t got = ::read(report_end.fd, &report, sizeof report);
        if (got != static_cast<ssize_t>(sizeof report)) {
            return "the child ended without a report";
        }
        if (report.step != static_cast<int>(chroot_steps.size())) {
            return std::string(chroot_steps.at(static_cast<std::size_t>(report.step))) + ": " +
                   std::strerror(report.error);
        }
        return {};
    }

    const scratch_directory scratch{"quorvel-harness"};
    chroot_paths paths{};
    child_process holder;     // killed and reaped, if still there, before the scratch goes
    file_descriptor hold{-1}; // closed first: the child then ends by itself
};

TEST_F(MountNamespace, RunTakesTheRootOfTheProcess)
{
    const std::string failure = start_chroot_holder();
    if (!failure.empty()) {
        GTEST_SKIP() << "cannot make a chroot whose root is a mount in a mount namespace of a "
                        "child ("
                     << failure << ")";
    }
    ASSERT_FALSE(fs::exists(paths.marker_seen)) << "the marker is in the test's namespace";
    const run_result r =
        run_program(QUORVEL_BINARY, {.args = {paths.marker_seen}, .mount_namespace_of = holder.pid},
                    scratch.path);
    // Under qemu-user, for one, setns fails (EINVAL): no run enters another
    // mount namespace there at all.
    if (r.status == 125 && r.err.starts_with("setns failed")) {
        GTEST_SKIP() << "the run cannot enter the child's mount namespace (" << r.err << ")";
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, known_answers::ten_a_encrypted_line);
}

} // namespace
