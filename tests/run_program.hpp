// Running a program as a child process, the way a shell would start it in a
// pipeline or with redirections: its argument vector, environment and three
// standard streams set up as a request says, its input fed and both outputs
// collected through pipes, and a time limit so that a hanging child cannot
// hang the tests. What the harness saw of the streams comes back with the
// result, so that a test can check that the run met what it was set up to.
#pragma once

#include "scratch_directory.hpp" // for the directories runs work in

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Generous: a run takes milliseconds, the limit only keeps a hanging child
// (one that reads its own output, say) from hanging the whole suite.
inline constexpr std::chrono::seconds child_time_limit{20};

// A reader of a FIFO in the run's directory, like `cat FIFO > COPY &` in
// the shell: started before the run, it opens the FIFO after `delay` and
// copies what it reads into a file until the FIFO's writers are gone.
struct fifo_reader_request {
    std::string fifo;
    std::string copy_to;
    std::chrono::milliseconds delay{0};
};

// How to start one run. Standard input is a pipe fed with `input` unless it
// is a file or closed; standard output is captured through a pipe unless it
// appends to a file, is closed or is a pipe whose reader has gone; standard
// error is captured unless it is closed. Relative paths are taken in the
// run's directory.
struct run_request {
    std::vector<std::string> args{}; // argv[1] onwards
    std::string input{};
    std::string stdin_file{};
    bool stdin_closed = false;
    bool stdin_write_only = false; // stdin_file opened for writing only
    bool stdin_path_only = false;  // stdin_file opened with O_PATH
    std::string stdout_file{};
    bool stdout_closed = false;
    bool stdout_reader_gone = false; // its read end closed before the start
    bool stderr_closed = false;
    std::vector<std::string> extra_env{}; // NAME=value
    std::string argv0 = "quorvel";        // makes the messages exact
    bool empty_argv = false;              // argv = {NULL}
    bool sigpipe_ignored = false;         // as a parent may pass it on
    bool sigxfsz_ignored = false;         // likewise
    std::optional<mode_t> umask{};        // the test process's when empty
    // RLIMIT_FSIZE: a write beyond it kills the run with SIGXFSZ, so that one
    // that appends without end is stopped before it fills the disk.
    std::optional<rlim_t> file_size_limit{};
    bool stdin_read_write = false; // stdin_file opened for reading and writing
    // A descriptor of the test's, a socket say, handed to the run as its
    // standard input instead of a pipe or a file (the test keeps its own,
    // and feeds it and closes it itself).
    int stdin_descriptor = -1;
    std::optional<fifo_reader_request> fifo_reader{};
    std::chrono::seconds time_limit = child_time_limit; // from the start to the exit
    // A process whose mount namespace, and whose root directory there, the
    // run enters before it changes to its directory, so that the run sees
    // the mounts that process made as that process sees them, in a chroot
    // too. The directory and the names given as arguments are then those
    // of that namespace; the redirected files are still opened by the
    // test, in its own.
    std::optional<pid_t> mount_namespace_of{};
    // Non-blocking pipes, as a parent that set O_NONBLOCK on them hands them
    // down: the flag is set on the program's ends only. Standard input is
    // fed `input`, then each of `input_chunks` after a pause of
    // `input_pause`; captured standard output is first read after
    // `stdout_read_delay`, so that the program's writes find the pipe full.
    bool stdin_nonblocking = false;
    std::vector<std::string> input_chunks{};
    std::chrono::milliseconds input_pause{0};
    bool stdout_nonblocking = false;
    std::chrono::milliseconds stdout_read_delay{0};
    // Captured standard output read at most `stdout_read_size` bytes at a
    // time (0: as much as there is), with a pause of `stdout_read_pause`
    // after each read, so that the run's writes find a pipe part-read; and
    // after every `stdout_stop_every`th read (0: never) the run itself (the
    // started process, or the process a wrapper started) stopped, as job
    // control stops it, and continued once it is seen stopped.
    std::size_t stdout_read_size = 0;
    std::chrono::milliseconds stdout_read_pause{0};
    std::size_t stdout_stop_every = 0;
    // The captured standard output's pipe filled to the brim with zero bytes
    // before the start, as another writer may have left it: the run's
    // output comes after them. The result says how full it was.
    bool stdout_filled = false;
    // A descriptor of the test's, handed to the run as descriptor 3 (the
    // test keeps its own and closes it).
    int descriptor_3 = -1;
    // A program the run is started under, with its arguments (a tracer, say);
    // the run's own argument vector, argv[0] and all, follows them.
    std::vector<std::string> wrapper{};
    // The address space laid out alike in every run (no randomisation), so
    // that two runs make the same calls: a sanitizer's runtime reads
    // /proc/self/maps, whose length, and so the number of reads it takes,
    // can change with the layout.
    bool fixed_layout = false;
};

// What the harness saw of a run's streams, so that a test can check that
// what it asked for really happened.
struct stream_record {
    // The status flags (F_GETFL) of the open files the run gets as its
    // standard input and output, taken from the descriptors it is handed
    // just before the start (the test's end of a pipe has flags of its
    // own). -1 for a closed stream.
    int stdin_flags = -1;
    int stdout_flags = -1;
    // For `stdout_filled`: the bytes the pipe held at the start (FIONREAD)
    // and what it can hold (F_GETPIPE_SZ).
    std::size_t stdout_filled_with = 0;
    std::size_t stdout_capacity = 0;
    // The most bytes one read of captured standard output brought.
    std::size_t largest_stdout_read = 0;
    // For `stdout_stop_every`: the times the run itself was seen stopped
    // before it was continued.
    std::size_t stops = 0;
};

// What a run left: empty outputs for streams that were not captured.
struct run_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal number
    bool timed_out = false;
    stream_record streams{};
};

// Parent-side pipe ends of a running child, -1 where a stream is no pipe.
// A child that is still there when this goes out of scope is killed and
// reaped, so that no failing test leaves a process behind.
struct child_process {
    pid_t pid = -1;
    int to_stdin = -1;
    int from_stdout = -1;
    int from_stderr = -1;
    std::chrono::seconds time_limit = child_time_limit;
    std::vector<std::string> input_chunks{}; // fed after the input, as the request says
    std::chrono::milliseconds input_pause{0};
    std::chrono::milliseconds stdout_read_delay{0};
    std::size_t stdout_read_size = 0;
    std::chrono::milliseconds stdout_read_pause{0};
    std::size_t stdout_stop_every = 0;
    bool wrapped = false; // the run itself is the started process's child
    stream_record streams{};

    child_process() = default;
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    ~child_process();
};

// A pipe whose ends are both closed on exec, so that a child gets only the
// ends it is handed; a failure throws.
void make_pipe(int *read_end, int *write_end);

// Starts `program` in `dir`; failures to set the run up throw.
void spawn(const char *program, const run_request &request, const std::filesystem::path &dir,
           child_process *child);

// Feeds the input, collects both outputs and the exit status; a child still
// running at the time limit is killed and the result marked timed out.
run_result finish(child_process *child, std::string_view input);

// spawn and finish in one.
run_result run_program(const char *program, const run_request &request,
                       const std::filesystem::path &dir);
