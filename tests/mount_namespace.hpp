// File systems mounted for a test without touching the host's mounts: a
// helper child makes them in a mount namespace of its own, keeps them while
// the test runs and takes them along when it goes. The test reaches them
// through the child's /proc/PID/root; the programs it runs do too, or run
// inside the child's namespace (run_request's mount_namespace_of). Where the
// mounts cannot be made (not root, mount namespaces refused), the report
// says which step failed and why, so that the test can say why it is
// skipped.
#pragma once

#include "run_program.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// One step of the helper child: a mount, or a directory or a file to make
// on one made before. A file is made here rather than by the test when it
// must be there before a later mount, as an overlay's lower layer must.
struct namespace_step {
    std::string title;                      // names the step when it fails
    std::string target;                     // an absolute path
    std::string fstype{};                   // empty: make the directory or file `target`
    std::string options{};                  // the mount's data
    std::optional<std::string> file_text{}; // without fstype: a file of this text
    std::string image{};                    // a file system image to mount through a loop device
    std::string directory{}; // where the mount is made from, for relative names in `options`
};

// The steps before the caller's, numbered below theirs.
enum : int { UNSHARE_STEP = -2, MAKE_PRIVATE_STEP = -1 };

struct namespace_report {
    int step = UNSHARE_STEP; // the one that failed, or the number of steps
    int error = 0;
};

// Runs in the helper child: system calls only. 0, or -1 with errno set.
inline int make_step_file(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size())) {
        const int error = n < 0 ? errno : ENOSPC; // a short write ran out of room
        ::close(fd);
        errno = error;
        return -1;
    }
    return ::close(fd);
}

// A loop device that cleans itself up once its file system is unmounted,
// as the holder's namespace is at its end, mounted on `s.target`.
inline int mount_image(const namespace_step &s)
{
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int image = ::open(s.image.c_str(), O_RDWR | O_CLOEXEC);
    int result = -1;
    // Another process may take the free device first: EBUSY, and again.
    for (int attempt = 0; control >= 0 && image >= 0 && attempt < 10; ++attempt) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        const std::string device = "/dev/loop" + std::to_string(number);
        const int loop = number < 0 ? -1 : ::open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            break;
        }
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(image);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        const bool attached = ::ioctl(loop, LOOP_CONFIGURE, &config) == 0;
        if (attached) {
            result =
                ::mount(device.c_str(), s.target.c_str(), s.fstype.c_str(), 0, s.options.c_str());
        }
        const int error = errno;
        ::close(loop); // the mount holds the device now, if it was made
        errno = error;
        if (attached || error != EBUSY) {
            break;
        }
    }
    const int error = errno;
    for (const int fd : {control, image}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    errno = error;
    return result;
}

inline int take_step(const namespace_step &s)
{
    if (!s.directory.empty() && ::chdir(s.directory.c_str()) != 0) {
        return -1;
    }
    if (!s.image.empty()) {
        return mount_image(s);
    }
    if (!s.fstype.empty()) {
        return ::mount("quorvel-test", s.target.c_str(), s.fstype.c_str(), 0, s.options.c_str());
    }
    if (s.file_text.has_value()) {
        return make_step_file(s.target, *s.file_text);
    }
    return ::mkdir(s.target.c_str(), 0700);
}

// Runs in the helper child: system calls only.
inline namespace_report set_up_namespace(const std::vector<namespace_step> &steps)
{
    if (::unshare(CLONE_NEWNS) != 0) {
        return {UNSHARE_STEP, errno};
    }
    // Private, so that the new mounts do not propagate back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return {MAKE_PRIVATE_STEP, errno};
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (take_step(steps[i]) != 0) {
            return {static_cast<int>(i), errno};
        }
    }
    return {static_cast<int>(steps.size()), 0};
}

// Reports how the steps went, then keeps the mounts until the test closes
// the pipe the child waits on.
[[noreturn]] inline void hold_namespace(const std::vector<namespace_step> &steps, int report_fd,
                                        int hold_fd)
{
    const namespace_report report = set_up_namespace(steps);
    if (::write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        ::_exit(1);
    }
    char byte = 0;
    while (::read(hold_fd, &byte, 1) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// The helper child; its mounts go when this does.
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

inline std::string step_title(const std::vector<namespace_step> &steps, int step)
{
    if (step == UNSHARE_STEP) {
        return "unshare(CLONE_NEWNS)";
    }
    if (step == MAKE_PRIVATE_STEP) {
        return "making the mounts private";
    }
    return steps.at(static_cast<std::size_t>(step)).title;
}

// Starts the helper child and has it take the steps in its namespace;
// returns why that failed, or nothing.
inline std::string start_mount_holder(const std::vector<namespace_step> &steps,
                                      mount_holder *holder)
{
    int report_pipe[2];
    int hold_pipe[2];
    make_pipe(&report_pipe[0], &report_pipe[1]);
    make_pipe(&hold_pipe[0], &hold_pipe[1]);
    holder->pid = ::fork();
    if (holder->pid == 0) {
        ::close(report_pipe[0]);
        ::close(hold_pipe[1]);
        hold_namespace(steps, report_pipe[1], hold_pipe[0]);
    }
    ::close(report_pipe[1]);
    ::close(hold_pipe[0]);
    holder->hold_fd = hold_pipe[1];
    if (holder->pid < 0) {
        ::close(report_pipe[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    namespace_report report{};
    const ssize_t got = ::read(report_pipe[0], &report, sizeof report);
    ::close(report_pipe[0]);
    if (got != static_cast<ssize_t>(sizeof report)) {
        return "the helper child ended without a report";
    }
    if (report.step != static_cast<int>(steps.size())) {
        return step_title(steps, report.step) + ": " + std::strerror(report.error);
    }
    return {};
}

// `path` as seen in the helper child's namespace.
inline std::filesystem::path seen_through(const mount_holder &holder,
                                          const std::filesystem::path &path)
{
    return std::filesystem::path("/proc") / std::to_string(holder.pid) / "root" /
           path.relative_path();
}
