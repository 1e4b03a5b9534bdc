#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

[[noreturn]] void throw_errno(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int *fd)
{
    if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
    }
}

// A test process started without some standard stream would hand out that
// descriptor number for the first pipe, and the child would then lose the
// pipe in dup2. Keeping 0 to 2 occupied avoids that; broken pipes must come
// back as EPIPE, not kill the test.
void prepare_test_process()
{
    static const bool prepared = [] {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDWR);
            if (fd < 0 || fd > STDERR_FILENO) {
                if (fd >= 0) {
                    ::close(fd);
                }
                break;
            }
        }
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)prepared;
}

// The child's ends of its three standard streams; -1 means closed.
struct child_streams {
    int in = -1;
    int out = -1;
    int err = -1;
};

int open_in(const fs::path &dir, const std::string &name, int flags)
{
    const fs::path path = dir / name;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        throw_errno("open " + path.string());
    }
    return fd;
}

std::vector<char *> null_terminated(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string &s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Whether `extra` sets the variable of `entry` (NAME=value).
bool overridden(std::string_view entry, const std::vector<std::string> &extra)
{
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::ranges::any_of(
        extra, [name](const std::string &variable) { return variable.starts_with(name); });
}

// The caller's environment, but without POSIXLY_CORRECT unless a test asks
// for it: option parsing must not depend on where the suite is run. A
// variable the test sets replaces the caller's, since getenv would find
// the first of two.
std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        if (!variable.starts_with("POSIXLY_CORRECT=") && !overridden(variable, extra)) {
            env.emplace_back(variable);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> child_arguments(const run_request &request)
{
    std::vector<std::string> argv = request.wrapper;
    if (request.empty_argv) {
        return argv;
    }
    argv.push_back(request.argv0);
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    return argv;
}

// A descriptor handed down as itself keeps its close-on-exec flag through
// dup2, which then does nothing.
void place_descriptor_3(int fd)
{
    if (fd == 3) {
        ::fcntl(fd, F_SETFD, 0);
    } else if (fd >= 0) {
        ::dup2(fd, 3);
    }
}

void place_stream(int fd, int target)
{
    if (fd < 0) {
        ::close(target);
    } else {
        ::dup2(fd, target);
    }
}

// A failed start must say why in the run's own standard error, where the
// failing test shows it; only write(2) is safe here, so errno goes out as
// plain digits.
void report_start_failure(std::string_view call, int error_number)
{
    char text[] = " failed, errno 000\n";
    const std::size_t last_digit = sizeof text - 3;
    for (std::size_t i = 0; i < 3; ++i) {
        text[last_digit - i] = static_cast<char>('0' + error_number % 10);
        error_number /= 10;
    }
    // Nothing more can be done in a child that failed to start.
    const ssize_t named = ::write(STDERR_FILENO, call.data(), call.size());
    const ssize_t written = ::write(STDERR_FILENO, text, sizeof text - 1);
    (void)named;
    (void)written;
}

// In the forked child: async-signal-safe.
void set_ignored(int signal_number, bool ignored)
{
    struct sigaction action {};
    action.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(signal_number, &action, nullptr);
}

// Another process's mount namespace and its root directory there, which is
// not that namespace's own root where the process runs in a chroot (as the
// test may: setns leaves the caller at the namespace's root). Opened by the
// test, so that a namespace that has gone is reported as the test's own
// failure; -1 each when the run stays in the test's namespace.
struct mount_namespace_entry {
    int ns = -1;
    int root = -1;
};

int open_of_process(pid_t pid, const char *entry, int flags)
{
    const fs::path path = fs::path("/proc") / std::to_string(pid) / entry;
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        throw_errno("open " + path.string());
    }
    return fd;
}

mount_namespace_entry open_mount_namespace(const run_request &request)
{
    if (!request.mount_namespace_of.has_value()) {
        return {};
    }
    const pid_t pid = *request.mount_namespace_of;
    return {.ns = open_of_process(pid, "ns/mnt", O_RDONLY),
            .root = open_of_process(pid, "root", O_PATH | O_DIRECTORY)};
}

void close_mount_namespace(mount_namespace_entry *entry)
{
    close_fd(&entry->ns);
    close_fd(&entry->root);
}

// In the forked child, before it changes directory: a directory of the
// other namespace may not exist in this one.
void enter_mount_namespace(const mount_namespace_entry &entry)
{
    if (entry.ns < 0) {
        return;
    }
    if (::setns(entry.ns, CLONE_NEWNS) != 0) {
        report_start_failure("setns", errno);
        ::_exit(125);
    }
    if (::fchdir(entry.root) != 0 || ::chroot(".") != 0) {
        report_start_failure("chroot", errno);
        ::_exit(125);
    }
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void become_program(const char *program, const run_request &request,
                                 const child_streams &streams,
                                 const mount_namespace_entry &namespace_entry, const char *dir,
                                 char **argv, char **envp)
{
    set_ignored(SIGPIPE, request.sigpipe_ignored);
    set_ignored(SIGXFSZ, request.sigxfsz_ignored);
    if (request.fixed_layout) {
        // Where it is refused, runs differ as they would anyway.
        ::personality(ADDR_NO_RANDOMIZE);
    }
    if (request.umask.has_value()) {
        ::umask(*request.umask);
    }
    if (request.file_size_limit.has_value()) {
        const rlimit limit{*request.file_size_limit, *request.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    place_stream(streams.in, STDIN_FILENO);
    place_stream(streams.out, STDOUT_FILENO);
    place_stream(streams.err, STDERR_FILENO);
    enter_mount_namespace(namespace_entry);
    if (::chdir(dir) != 0) {
        ::_exit(126);
    }
    place_descriptor_3(request.descriptor_3);
    ::execve(program, argv, envp);
    report_start_failure("execve", errno);
    ::_exit(127);
}

int stdin_file_flags(const run_request &request)
{
    if (request.stdin_path_only) {
        return O_PATH;
    }
    if (request.stdin_read_write) {
        return O_RDWR;
    }
    return request.stdin_write_only ? O_WRONLY : O_RDONLY;
}

// The non-blocking flag belongs to the open pipe, which the child shares:
// its reads fail with EAGAIN whenever the pipe is empty.
void set_up_stdin(const run_request &request, const fs::path &dir, child_process *child,
                  child_streams *streams)
{
    if (request.stdin_descriptor >= 0) {
        streams->in = ::fcntl(request.stdin_descriptor, F_DUPFD_CLOEXEC, 0);
        if (streams->in < 0) {
            throw_errno("fcntl F_DUPFD_CLOEXEC");
        }
    } else if (!request.stdin_file.empty()) {
        streams->in = open_in(dir, request.stdin_file, stdin_file_flags(request));
    } else if (!request.stdin_closed) {
        make_pipe(&streams->in, &child->to_stdin);
        ::fcntl(child->to_stdin, F_SETFL, O_NONBLOCK);
        if (request.stdin_nonblocking) {
            ::fcntl(streams->in, F_SETFL, O_NONBLOCK);
        }
    }
}

// Writes zero bytes until the pipe takes no more, without waiting, and
// notes how much it then holds and how much it can hold. Each write is of
// one page, which a pipe takes whole or not at all.
void fill_pipe(int fd, stream_record *record)
{
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const char zeros[4096] = {};
    while (::write(fd, zeros, sizeof zeros) > 0) {
    }
    const int write_error = errno;
    ::fcntl(fd, F_SETFL, flags);
    if (write_error != EAGAIN) {
        errno = write_error;
        throw_errno("filling the standard output's pipe");
    }
    int held = 0;
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (::ioctl(fd, FIONREAD, &held) != 0 || capacity < 0) {
        throw_errno("the standard output's pipe's size");
    }
    record->stdout_filled_with = static_cast<std::size_t>(held);
    record->stdout_capacity = static_cast<std::size_t>(capacity);
}

// A reader gone before the child starts makes its first write fail for
// certain; closing later would race with that write.
void set_up_stdout(const run_request &request, const fs::path &dir, child_process *child,
                   child_streams *streams)
{
    if (!request.stdout_file.empty()) {
        streams->out = open_in(dir, request.stdout_file, O_WRONLY | O_APPEND);
    } else if (!request.stdout_closed) {
        make_pipe(&child->from_stdout, &streams->out);
        if (request.stdout_reader_gone) {
            close_fd(&child->from_stdout);
        }
        if (request.stdout_filled) {
            fill_pipe(streams->out, &child->streams);
        }
        if (request.stdout_nonblocking) {
            ::fcntl(streams->out, F_SETFL, O_NONBLOCK);
        }
    }
}

void set_up_stderr(const run_request &request, child_process *child, child_streams *streams)
{
    if (!request.stderr_closed) {
        make_pipe(&child->from_stderr, &streams->err);
    }
}

int milliseconds_until(clock_type::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what is there, at most `most` bytes (0: a buffer's worth); closes
// the pipe at its end. Returns the bytes read.
std::size_t drain(int *fd, std::string *sink, std::size_t most = 0)
{
    char buffer[4096];
    const ssize_t n =
        ::read(*fd, buffer, most == 0 ? sizeof buffer : std::min(most, sizeof buffer));
    if (n > 0) {
        sink->append(buffer, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
    if (n == 0 || errno != EINTR) {
        close_fd(fd);
    }
    return 0;
}

// The input in the pieces it is written in, and how far that has come: a
// piece after the first is written only once the pause after the one before
// has passed.
struct input_feed {
    std::vector<std::string_view> pieces;
    std::chrono::milliseconds pause{0};
    std::size_t piece = 0;
    std::size_t written = 0; // of the current piece
    clock_type::time_point resume{};
};

input_feed feed_of(std::string_view input, const child_process &child)
{
    input_feed pieces{{input}, child.input_pause};
    pieces.pieces.insert(pieces.pieces.end(), child.input_chunks.begin(), child.input_chunks.end());
    return pieces;
}

void next_piece(input_feed *feed)
{
    ++feed->piece;
    feed->written = 0;
    feed->resume = clock_type::now() + feed->pause;
}

// Writes what the pipe takes; closes it when all is written or when the
// child will read no more.
void feed(int *fd, input_feed *input)
{
    const std::string_view rest = input->pieces[input->piece].substr(input->written);
    const ssize_t n = rest.empty() ? 0 : ::write(*fd, rest.data(), rest.size());
    if (n >= 0) {
        input->written += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
        return;
    }
    if (n >= 0 && input->written == input->pieces[input->piece].size()) {
        next_piece(input);
    }
    if (n < 0 || input->piece == input->pieces.size()) {
        close_fd(fd);
    }
}

// The run itself: the started process, or the first child of a wrapper
// (which strace, say, starts the run as); -1 when a wrapper has none.
pid_t run_itself(const child_process &child)
{
    if (!child.wrapped) {
        return child.pid;
    }
    const std::string pid = std::to_string(child.pid);
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    pid_t first = -1;
    children >> first;
    return first;
}

// What /proc/PID/status tells of a process: its state letter (0 once it is
// gone), and whether a SIGSTOP sent to it is still pending, not yet taken.
struct process_status {
    char state = 0;
    bool stop_pending = false;
};

process_status status_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    process_status status;
    const unsigned long long stop_bit = 1ULL << (SIGSTOP - 1);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name == "State:") {
            fields >> status.state;
        } else if (name == "SigPnd:" || name == "ShdPnd:") {
            unsigned long long pending = 0;
            fields >> std::hex >> pending;
            status.stop_pending = status.stop_pending || (pending & stop_bit) != 0;
        }
    }
    return status;
}

// As job control stops a run and lets it go on. A blocking write that has
// written part of what it asked when the stop comes returns that part: the
// run goes on with a short write. The run is continued once it has taken
// the SIGSTOP and is seen stopped (or gone): a SIGCONT sent before it takes
// the SIGSTOP cancels the stop. A tracee is seen in a tracing stop ('t'),
// also at each traced call, hence the look at the pending signals too.
void stop_and_continue(child_process *child)
{
    const pid_t pid = run_itself(*child);
    if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) {
        return;
    }
    const auto deadline = clock_type::now() + child->time_limit;
    for (;;) {
        const process_status status = status_of(pid);
        if (status.state == 0 || status.state == 'Z' || status.state == 'X') {
            break;
        }
        if (!status.stop_pending && (status.state == 'T' || status.state == 't')) {
            ++child->streams.stops;
            break;
        }
        if (clock_type::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGCONT);
}

// The reader of captured standard output: when it may read next, and how
// many reads it has made.
struct stdout_reader {
    clock_type::time_point next_read{};
    std::size_t reads = 0;
};

// One read of standard output, paced as the request says.
void read_stdout(child_process *child, std::string *sink, stdout_reader *reader)
{
    const std::size_t n = drain(&child->from_stdout, sink, child->stdout_read_size);
    child->streams.largest_stdout_read = std::max(child->streams.largest_stdout_read, n);
    reader->next_read = clock_type::now() + child->stdout_read_pause;
    ++reader->reads;
    if (child->stdout_stop_every != 0 && reader->reads % child->stdout_stop_every == 0) {
        stop_and_continue(child);
    }
}

void add_poll(std::vector<pollfd> *fds, int fd, short events)
{
    if (fd >= 0) {
        fds->push_back(pollfd{fd, events, 0});
    }
}

// A pipe end that is not to be served before `from` is left out of the
// poll, which then wakes at `from` instead.
void add_poll_from(std::vector<pollfd> *fds, int fd, short events, clock_type::time_point from,
                   clock_type::time_point *wake)
{
    if (fd >= 0 && clock_type::now() < from) {
        *wake = std::min(*wake, from);
    } else {
        add_poll(fds, fd, events);
    }
}

// Moves bytes until the child has closed its output pipes or time is up.
bool exchange(child_process *child, std::string_view input, run_result *result,
              clock_type::time_point deadline)
{
    input_feed pieces = feed_of(input, *child);
    stdout_reader reader{clock_type::now() + child->stdout_read_delay};
    if (child->to_stdin >= 0 && pieces.pieces.size() == 1 && input.empty()) {
        close_fd(&child->to_stdin);
    }
    while (child->to_stdin >= 0 || child->from_stdout >= 0 || child->from_stderr >= 0) {
        std::vector<pollfd> fds;
        clock_type::time_point wake = deadline;
        add_poll_from(&fds, child->to_stdin, POLLOUT, pieces.resume, &wake);
        add_poll_from(&fds, child->from_stdout, POLLIN, reader.next_read, &wake);
        add_poll(&fds, child->from_stderr, POLLIN);
        const int ready = ::poll(fds.data(), fds.size(), milliseconds_until(wake));
        if (ready == 0 && clock_type::now() >= deadline) {
            return false;
        }
        if (ready < 0 && errno != EINTR) {
            throw_errno("poll");
        }
        for (const pollfd &p : fds) {
            if (p.revents == 0) {
                continue;
            }
            if (p.fd == child->to_stdin) {
                feed(&child->to_stdin, &pieces);
            } else if (p.fd == child->from_stdout) {
                read_stdout(child, &result->out, &reader);
            } else if (p.fd == child->from_stderr) {
                drain(&child->from_stderr, &result->err);
            }
        }
    }
    return true;
}

// The status flags of a stream's open file as the run gets it.
int status_flags(int fd)
{
    return fd < 0 ? -1 : ::fcntl(fd, F_GETFL);
}

// Reaps the child, killing it when the deadline passes first.
int wait_for_exit(child_process *child, clock_type::time_point deadline, bool *timed_out)
{
    int wstatus = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(child->pid, &wstatus, WNOHANG);
        if (reaped == child->pid) {
            break;
        }
        if (reaped < 0 && errno != EINTR) {
            throw_errno("waitpid");
        }
        if (clock_type::now() >= deadline) {
            *timed_out = true;
            ::kill(child->pid, SIGKILL);
            ::waitpid(child->pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child->pid = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Runs in the forked reader: only async-signal-safe calls from here on.
// The copy is made first, as the shell's redirection would.
[[noreturn]] void copy_fifo(const char *fifo, const char *copy_to, std::chrono::milliseconds delay)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
    timespec pause{static_cast<time_t>(seconds.count()),
                   static_cast<long>(std::chrono::nanoseconds(delay - seconds).count())};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    const int out = ::open(copy_to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = out < 0 ? -1 : ::open(fifo, O_RDONLY);
    if (in < 0) {
        ::_exit(1);
    }
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(in, buffer, sizeof buffer)) != 0) {
        if (n < 0 ? errno != EINTR : ::write(out, buffer, static_cast<std::size_t>(n)) != n) {
            ::_exit(1);
        }
    }
    ::_exit(0);
}

void start_fifo_reader(const fifo_reader_request &request, const fs::path &dir,
                       child_process *reader)
{
    const fs::path fifo = dir / request.fifo;
    const fs::path copy_to = dir / request.copy_to;
    reader->pid = ::fork();
    if (reader->pid == 0) {
        copy_fifo(fifo.c_str(), copy_to.c_str(), request.delay);
    }
    if (reader->pid < 0) {
        throw_errno("fork");
    }
}

// A writer that comes and goes without a byte: a reader waiting in open
// for one, or in read for more, sees the end of the FIFO.
void end_fifo(const fs::path &fifo)
{
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    close_fd(&fd);
}

// Once the run is over the reader has all there is to read; it may still
// wait for a writer (a run that never opened the FIFO) or for its delay to
// pass, so it is given the end of the FIFO until it is gone. One still
// there at the time limit is left to the destructor, which kills it.
void finish_fifo_reader(const fifo_reader_request &request, const fs::path &dir,
                        child_process *reader)
{
    const auto deadline = clock_type::now() + child_time_limit;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(reader->pid, nullptr, WNOHANG)) == 0 ||
           (reaped < 0 && errno == EINTR)) {
        if (clock_type::now() >= deadline) {
            return;
        }
        end_fifo(dir / request.fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reader->pid = -1;
}

} // namespace

void make_pipe(int *read_end, int *write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    *read_end = fds[0];
    *write_end = fds[1];
}

child_process::~child_process()
{
    close_fd(&to_stdin);
    close_fd(&from_stdout);
    close_fd(&from_stderr);
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void spawn(const char *program, const run_request &request, const fs::path &dir,
           child_process *child)
{
    prepare_test_process();
    std::vector<std::string> argv_strings = child_arguments(request);
    std::vector<std::string> env_strings = child_environment(request.extra_env);
    std::vector<char *> argv = null_terminated(argv_strings);
    std::vector<char *> envp = null_terminated(env_strings);

    child->time_limit = request.time_limit;
    child->input_chunks = request.input_chunks;
    child->input_pause = request.input_pause;
    child->stdout_read_delay = request.stdout_read_delay;
    child->stdout_read_size = request.stdout_read_size;
    child->stdout_read_pause = request.stdout_read_pause;
    child->stdout_stop_every = request.stdout_stop_every;
    child->wrapped = !request.wrapper.empty();
    child_streams streams;
    set_up_stdin(request, dir, child, &streams);
    set_up_stdout(request, dir, child, &streams);
    set_up_stderr(request, child, &streams);
    child->streams.stdin_flags = status_flags(streams.in);
    child->streams.stdout_flags = status_flags(streams.out);
    const char *started = request.wrapper.empty() ? program : request.wrapper.front().c_str();
    mount_namespace_entry namespace_entry = open_mount_namespace(request);
    child->pid = ::fork();
    if (child->pid == 0) {
        become_program(started, request, streams, namespace_entry, dir.c_str(), argv.data(),
                       envp.data());
    }
    const int fork_errno = errno;
    close_mount_namespace(&namespace_entry);
    close_fd(&streams.in);
    close_fd(&streams.out);
    close_fd(&streams.err);
    if (child->pid < 0) {
        errno = fork_errno;
        throw_errno("fork");
    }
}

run_result finish(child_process *child, std::string_view input)
{
    run_result result;
    const auto deadline = clock_type::now() + child->time_limit;
    if (!exchange(child, input, &result, deadline)) {
        result.timed_out = true;
        ::kill(child->pid, SIGKILL);
    }
    result.status = wait_for_exit(child, deadline, &result.timed_out);
    result.streams = child->streams;
    return result;
}

run_result run_program(const char *program, const run_request &request, const fs::path &dir)
{
    child_process reader; // of the FIFO, when there is one; killed if left over
    if (request.fifo_reader.has_value()) {
        start_fifo_reader(*request.fifo_reader, dir, &reader);
    }
    child_process child;
    spawn(program, request, dir, &child);
    run_result result = finish(&child, request.input);
    if (request.fifo_reader.has_value()) {
        finish_fifo_reader(*request.fifo_reader, dir, &reader);
    }
    return result;
}
