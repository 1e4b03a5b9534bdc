// Runs the program's real main on argument vectors made from the input.
// Every error leaves through exit(), so each input runs in a child process;
// an exit or a return from main, whatever the status, is an expected end,
// and only a child that dies otherwise (a sanitizer report, a signal) or
// exits with a status the program never uses is a finding.
//
// Input: one byte of flags, then the arguments, argv[0] first, separated by
// zero bytes. Every '/' becomes '_', so that no argument can name a file
// outside the child's scratch directory: whatever -o creates stays there.
// A block size in the billions makes the program pad with that many
// letters, as it should; the child's files, its standard output among them,
// are therefore capped, and a child stopped at the cap ended as expected.

#include "coverage_counters.hpp"
#include "file_contents.hpp"
#include "scratch_directory.hpp"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

int quorvel_main(int argc, char **argv);

namespace {

enum input_flag : std::uint8_t {
    POSIXLY_CORRECT_FLAG = 1, // getopt stops at the first operand
    EMPTY_ARGV_FLAG = 2,      // argc 0, as a program may be started
    STDIN_FROM_FILE_FLAG = 4, // standard input is the regular file "f"
};

constexpr const char *sample_name = "f";
constexpr const char sample_text[] = "Meet me at the old mill at noon.\n";
constexpr const char *stdout_name = "standard-output";
constexpr rlim_t child_file_size_limit = rlim_t{8} * 1024;
// Every run is bounded by its input and the file size cap, so a child still
// running after this long hangs.
constexpr unsigned child_time_limit_seconds = 10;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "command line fuzzer: %s\n", what);
    std::abort();
}

// Memory shared with the child: how it ended, followed by a copy of the
// coverage counters it reached, which libFuzzer would otherwise never see.
struct child_report {
    int orderly_end;
    int status;
};

child_report *shared_report()
{
    static child_report *report = [] {
        // An anonymous mapping takes no file; -1 is the portable descriptor
        // for none, which cppcheck's POSIX model does not know.
        const std::size_t size = sizeof(child_report) + coverage_counter_count();
        const int access = PROT_READ | PROT_WRITE;
        // cppcheck-suppress invalidFunctionArg
        void *memory = mmap(nullptr, size, access, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            fail("cannot map memory shared with the child");
        }
        return static_cast<child_report *>(memory);
    }();
    return report;
}

std::uint8_t *shared_counters()
{
    return reinterpret_cast<std::uint8_t *>(shared_report() + 1);
}

// Made by the fuzzer before its first child, removed when it exits; the
// children end through _exit and leave it alone.
const std::filesystem::path &scratch_dir()
{
    static const scratch_directory dir{"quorvel-fuzz-cli"};
    return dir.path;
}

// Every child finds the same directory: one sample input file, nothing else.
void reset_scratch_dir()
{
    const std::filesystem::path &dir = scratch_dir();
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::filesystem::remove_all(entry.path());
    }
    write_file(dir / sample_name, sample_text);
}

std::vector<std::string> split_arguments(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0') {
            args.emplace_back();
        } else {
            args.back() += c == '/' ? '_' : c;
        }
    }
    return args;
}

// Runs as the child's last handler: exit() got here, so the end was orderly.
// It has to end the process itself, before libFuzzer's own exit handler
// takes an exit for a failure. That skips the leak check at exit, which
// would cost four times what the rest of a run does; the sanitizer build of
// the test suite checks the program's exits for leaks.
void report_orderly_end(int status, void * /*unused*/)
{
    std::fflush(nullptr);
    child_report *report = shared_report();
    std::copy(coverage_counters(), coverage_counters() + coverage_counter_count(),
              shared_counters());
    report->status = status;
    report->orderly_end = 1;
    _exit(status);
}

void redirect(int fd, const char *name, int flags)
{
    const int opened = open(name, flags, 0600);
    if (opened < 0 || dup2(opened, fd) < 0) {
        _exit(EXIT_FAILURE);
    }
    close(opened);
}

[[noreturn]] void run_child(std::uint8_t flags, std::vector<std::string> &args)
{
    // Sanitizer reports keep the fuzzer's standard error; the program's
    // complaints go nowhere.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the interface passes a descriptor so
    __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<std::intptr_t>(dup(2))));
    if (chdir(scratch_dir().c_str()) != 0) {
        _exit(EXIT_FAILURE);
    }
    redirect(STDIN_FILENO, (flags & STDIN_FROM_FILE_FLAG) != 0 ? sample_name : "/dev/null",
             O_RDONLY);
    const rlimit file_size{child_file_size_limit, child_file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &file_size) != 0) {
        _exit(EXIT_FAILURE);
    }
    redirect(STDOUT_FILENO, stdout_name, O_WRONLY | O_CREAT | O_TRUNC);
    redirect(STDERR_FILENO, "/dev/null", O_WRONLY);
    if ((flags & POSIXLY_CORRECT_FLAG) != 0) {
        setenv("POSIXLY_CORRECT", "1", 1);
    } else {
        unsetenv("POSIXLY_CORRECT");
    }
    std::signal(SIGALRM, SIG_DFL);
    alarm(child_time_limit_seconds);

    std::vector<char *> argv;
    if ((flags & EMPTY_ARGV_FLAG) == 0) {
        std::transform(args.begin(), args.end(), std::back_inserter(argv),
                       [](std::string &arg) { return arg.data(); });
    }
    argv.push_back(nullptr);
    on_exit(report_orderly_end, nullptr);
    std::exit(quorvel_main(static_cast<int>(argv.size() - 1), argv.data()));
}

void check_child(pid_t child)
{
    int wait_status = 0;
    // libFuzzer's own timer interrupts the wait now and then.
    pid_t waited = 0;
    do {
        waited = waitpid(child, &wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) {
        fail("lost the child");
    }
    child_report *report = shared_report();
    if (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGXFSZ) {
        return;
    }
    if (WIFSIGNALED(wait_status)) {
        std::fprintf(stderr, "command line fuzzer: child killed by signal %d\n",
                     WTERMSIG(wait_status));
        fail("the program died of a signal");
    }
    if (report->orderly_end == 0) {
        fail("the program ended without exit() or a return from main (sanitizer report above)");
    }
    if (report->status != EXIT_SUCCESS && report->status != EXIT_FAILURE) {
        fail("the program exited with a status other than 0 and 1");
    }
    std::copy(shared_counters(), shared_counters() + coverage_counter_count(), coverage_counters());
}

} // namespace

// Each fork copies the page tables of the whole heap, most of which would be
// AddressSanitizer's quarantine of freed blocks; the program under test
// frees next to nothing, so a small one loses nothing and doubles the speed.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): its name
extern "C" const char *__asan_default_options()
{
    return "quarantine_size_mb=8";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::vector<std::string> args = split_arguments(data + 1, size - 1);
    reset_scratch_dir();
    child_report *report = shared_report();
    report->orderly_end = 0;
    report->status = -1;
    const pid_t child = fork();
    if (child < 0) {
        fail("cannot fork");
    }
    if (child == 0) {
        run_child(data[0], args);
    }
    check_child(child);
    return 0;
}
