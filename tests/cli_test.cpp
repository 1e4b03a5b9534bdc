// End-to-end tests of the quorvel program. Every test runs the built binary as
// a child process in a fresh directory of its own and looks only at what a
// user could see: standard output, standard error, the exit status and the
// files left behind.
//
// Expected cipher letters come from the known keystream of the unkeyed deck:
// its first twelve numbers are 4 49 10 24 8 51 44 6 4 33 20 39, so ten A's
// encrypt to EXKYIZSGEH and twelve A's decrypt to WDQCSBIUWTGN. Beyond the
// twelfth letter the tests check the layout with patterns instead.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char *quorvel_binary = QUORVEL_BINARY;

// Generous: a run takes milliseconds, the limit only keeps a hanging child
// (one that reads its own output, say) from hanging the whole suite.
constexpr auto child_time_limit = std::chrono::seconds(20);

// ---------------------------------------------------------------------------
// Running the program

// How to start one run. Standard input is a pipe fed with `input` unless it
// is a file or closed; standard output is captured through a pipe unless it
// appends to a file or is closed. Relative paths are taken in the run's
// directory.
struct run_request {
    std::vector<std::string> args{}; // argv[1] onwards
    std::string input{};
    std::string stdin_file{};
    bool stdin_closed = false;
    std::string stdout_file{};
    bool stdout_closed = false;
    std::vector<std::string> extra_env{}; // NAME=value
    std::string argv0 = "quorvel";        // makes the messages exact
    bool empty_argv = false;              // argv = {NULL}
    bool sigpipe_ignored = false;         // as a parent may pass it on
};

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or 128 + signal number
    bool timed_out = false;
};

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

// Parent-side pipe ends of a running child, -1 where a stream is no pipe.
// A child that is still there when this goes out of scope is killed and
// reaped, so that no failing test leaves a process behind.
struct child_process {
    pid_t pid = -1;
    int to_stdin = -1;
    int from_stdout = -1;
    int from_stderr = -1;

    child_process() = default;
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    ~child_process()
    {
        close_fd(&to_stdin);
        close_fd(&from_stdout);
        close_fd(&from_stderr);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The child's ends of its three standard streams; -1 means closed.
struct child_streams {
    int in = -1;
    int out = -1;
    int err = -1;
};

void make_pipe(int *read_end, int *write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    *read_end = fds[0];
    *write_end = fds[1];
}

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

// The caller's environment, but without POSIXLY_CORRECT unless a test asks
// for it: option parsing must not depend on where the suite is run.
std::vector<std::string> child_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view variable = *entry;
        if (!variable.starts_with("POSIXLY_CORRECT=")) {
            env.emplace_back(variable);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<std::string> child_arguments(const run_request &request)
{
    if (request.empty_argv) {
        return {};
    }
    std::vector<std::string> argv{request.argv0};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    return argv;
}

void place_stream(int fd, int target)
{
    if (fd < 0) {
        ::close(target);
    } else {
        ::dup2(fd, target);
    }
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void become_quorvel(const child_streams &streams, bool sigpipe_ignored,
                                 const char *dir, char **argv, char **envp)
{
    struct sigaction sigpipe_action {};
    sigpipe_action.sa_handler = sigpipe_ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGPIPE, &sigpipe_action, nullptr);
    if (::chdir(dir) != 0) {
        ::_exit(126);
    }
    place_stream(streams.in, STDIN_FILENO);
    place_stream(streams.out, STDOUT_FILENO);
    place_stream(streams.err, STDERR_FILENO);
    ::execve(quorvel_binary, argv, envp);
    ::_exit(127);
}

void set_up_streams(const run_request &request, const fs::path &dir, child_process *child,
                    child_streams *streams)
{
    if (!request.stdin_file.empty()) {
        streams->in = open_in(dir, request.stdin_file, O_RDONLY);
    } else if (!request.stdin_closed) {
        make_pipe(&streams->in, &child->to_stdin);
        ::fcntl(child->to_stdin, F_SETFL, O_NONBLOCK);
    }
    if (!request.stdout_file.empty()) {
        streams->out = open_in(dir, request.stdout_file, O_WRONLY | O_APPEND);
    } else if (!request.stdout_closed) {
        make_pipe(&child->from_stdout, &streams->out);
    }
    make_pipe(&child->from_stderr, &streams->err);
}

void spawn(const run_request &request, const fs::path &dir, child_process *child)
{
    prepare_test_process();
    std::vector<std::string> argv_strings = child_arguments(request);
    std::vector<std::string> env_strings = child_environment(request.extra_env);
    std::vector<char *> argv = null_terminated(argv_strings);
    std::vector<char *> envp = null_terminated(env_strings);

    child_streams streams;
    set_up_streams(request, dir, child, &streams);
    child->pid = ::fork();
    if (child->pid == 0) {
        become_quorvel(streams, request.sigpipe_ignored, dir.c_str(), argv.data(), envp.data());
    }
    const int fork_errno = errno;
    close_fd(&streams.in);
    close_fd(&streams.out);
    close_fd(&streams.err);
    if (child->pid < 0) {
        errno = fork_errno;
        throw_errno("fork");
    }
}

int milliseconds_until(clock_type::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what is there; closes the pipe at its end.
void drain(int *fd, std::string *sink)
{
    char buffer[4096];
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n > 0) {
        sink->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
    }
}

// Writes what the pipe takes; closes it when all is written or when the
// child will read no more.
void feed(int *fd, std::string_view input, std::size_t *written)
{
    const std::string_view rest = input.substr(*written);
    const ssize_t n = ::write(*fd, rest.data(), rest.size());
    if (n >= 0) {
        *written += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EINTR) {
        return;
    }
    if (n < 0 || *written == input.size()) {
        close_fd(fd);
    }
}

void add_poll(std::vector<pollfd> *fds, int fd, short events)
{
    if (fd >= 0) {
        fds->push_back(pollfd{fd, events, 0});
    }
}

// Moves bytes until the child has closed its output pipes or time is up.
bool exchange(child_process *child, std::string_view input, run_result *result,
              clock_type::time_point deadline)
{
    std::size_t written = 0;
    if (input.empty()) {
        close_fd(&child->to_stdin);
    }
    while (child->to_stdin >= 0 || child->from_stdout >= 0 || child->from_stderr >= 0) {
        std::vector<pollfd> fds;
        add_poll(&fds, child->to_stdin, POLLOUT);
        add_poll(&fds, child->from_stdout, POLLIN);
        add_poll(&fds, child->from_stderr, POLLIN);
        const int ready = ::poll(fds.data(), fds.size(), milliseconds_until(deadline));
        if (ready == 0) {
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
                feed(&child->to_stdin, input, &written);
            } else if (p.fd == child->from_stdout) {
                drain(&child->from_stdout, &result->out);
            } else if (p.fd == child->from_stderr) {
                drain(&child->from_stderr, &result->err);
            }
        }
    }
    return true;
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

// Feeds the input, collects both outputs and the exit status.
run_result finish(child_process *child, std::string_view input)
{
    run_result result;
    const auto deadline = clock_type::now() + child_time_limit;
    if (!exchange(child, input, &result, deadline)) {
        result.timed_out = true;
        ::kill(child->pid, SIGKILL);
    }
    result.status = wait_for_exit(child, deadline, &result.timed_out);
    return result;
}

// ---------------------------------------------------------------------------
// Test data helpers

std::string letters(std::size_t count, char letter = 'A')
{
    return std::string(count, letter);
}

// Bytes 128 to 255: no letters, whatever a locale might say, and 255 must
// not be mistaken for the end of input.
std::string high_bytes()
{
    std::string bytes;
    for (int c = 128; c < 256; ++c) {
        bytes.push_back(static_cast<char>(c));
    }
    return bytes;
}

// Shows NUL bytes, which a failure message would otherwise hide.
std::string visible(std::string_view bytes)
{
    std::string shown;
    for (const char c : bytes) {
        shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    }
    return shown;
}

const std::string help_text =
    "Usage: quorvel [OPTION]... [FILE]\n"
    "quorvel encrypts or decrypts FILE and prints the resulting\n"
    "ciphertext or plaintext to a file or to standard output. Encryption is\n"
    "the default.\n"
    "\n"
    "  -b, --blocks=NUMBER    arrange output in blocks of NUMBER characters\n"
    "                           (default 5)\n"
    "  -c, --columns=NUMBER   arrange output in lines of NUMBER columns\n"
    "                           (default 80)\n"
    "  -d, --decrypt          specify decryption\n"
    "  -e, --encrypt          specify encryption (default)\n"
    "  -k, --key=STRING       key the deck using STRING as a keyphrase\n"
    "  -o, --output=FILE      write output to FILE. Without this option,\n"
    "                           write to standard output.\n"
    "  --help                 display a usage message and exit\n"
    "  --version              display version information and exit\n"
    "\n"
    "If no FILE is given or if FILE is `-', read standard input.\n"
    "\n"
    "Report bugs to <bug-quorvel@example.org>.\n";

const std::string version_text = "quorvel " QUORVEL_VERSION "\n";

const std::string try_line = "Try `quorvel --help' for more information.\n";

// getopt_long's own complaint is the platform's wording: only its shape is
// fixed (one line that starts with argv[0] and names every given word),
// followed by the program's fixed "Try" line.
std::string getopt_complaint(std::initializer_list<const char *> mentions,
                             const std::string &argv0 = "quorvel")
{
    std::string pattern = argv0 + ": ";
    for (const char *word : mentions) {
        pattern += std::string("(?=[^\\n]*\\b") + word + "\\b)";
    }
    return pattern + "[^\\n]*\\n" + std::regex_replace(try_line, std::regex(R"([.])"), R"(\.)");
}

// An expected output: the exact bytes, or a pattern the whole text must match.
struct expected_text {
    std::string text;
    bool is_pattern = false;
};

expected_text exactly(std::string text)
{
    return {std::move(text), false};
}

expected_text matching(std::string pattern)
{
    return {std::move(pattern), true};
}

void expect_text(const std::string &actual, const expected_text &expected, const char *stream)
{
    if (expected.is_pattern) {
        EXPECT_TRUE(std::regex_match(actual, std::regex(expected.text)))
            << stream << " was:\n"
            << actual << "\nwhich does not match:\n"
            << expected.text;
    } else {
        EXPECT_EQ(actual, expected.text) << "on " << stream;
    }
}

// ---------------------------------------------------------------------------
// Fixture: a fresh working directory per test

class QuorvelTest : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string name = (fs::temp_directory_path() / "quorvel-cli-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw_errno("mkdtemp");
        }
        dir_ = name;
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    run_result run(const run_request &request) const
    {
        child_process child;
        spawn(request, dir_, &child);
        run_result result = finish(&child, request.input);
        EXPECT_FALSE(result.timed_out)
            << "quorvel was killed after " << child_time_limit.count() << " s";
        return result;
    }

    fs::path path(const std::string &name) const
    {
        return dir_ / name;
    }

    void write_file(const std::string &name, const std::string &bytes) const
    {
        std::ofstream file(path(name), std::ios::binary);
        file << bytes;
        ASSERT_TRUE(file.good()) << "cannot write " << name;
    }

    // Empty when the file does not exist.
    std::optional<std::string> read_file(const std::string &name) const
    {
        std::ifstream file(path(name), std::ios::binary);
        if (!file) {
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(file), {});
    }

    fs::path dir_;
};

// ---------------------------------------------------------------------------
// The table: command line and standard input in, both outputs and status out

struct cli_case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    expected_text out;
    expected_text err;
    int status;
    std::vector<std::string> env{};
};

const std::string no_error;
const std::string plain_ten = letters(10);
const std::string cipher_ten = "EXKYIZSGEH";

const std::vector<cli_case> cli_cases = {
    // Cipher and padding
    {"TenLettersUnkeyed", {}, plain_ten + "\n", exactly("EXKYI ZSGEH\n"), exactly(no_error), 0},
    {"LowerCaseLikeUpper", {}, "aaaaa aaaaa", exactly("EXKYI ZSGEH\n"), exactly(no_error), 0},
    {"NonLettersSkipped",
     {},
     "a-A 1a\tA!\naA,aA.aA",
     exactly("EXKYI ZSGEH\n"),
     exactly(no_error),
     0},
    {"HighBytesAreNotLetters",
     {},
     high_bytes() + "AAAAA" + high_bytes() + "AAAAA" + high_bytes(),
     exactly("EXKYI ZSGEH\n"),
     exactly(no_error),
     0},
    {"DecryptKnownVector", {"-d"}, cipher_ten, exactly("AAAAA AAAAA\n"), exactly(no_error), 0},
    {"DecryptLowerCase", {"-d"}, "exkyi zsgeh\n", exactly("AAAAA AAAAA\n"), exactly(no_error), 0},
    {"SevenLettersPaddedWithX", {}, letters(7), exactly("EXKYI ZSDBE\n"), exactly(no_error), 0},
    {"SevenOtherLettersPadded", {}, "Quorvel", exactly("URYPD DDDBE\n"), exactly(no_error), 0},
    {"DecryptDoesNotPad", {"-d"}, letters(7), exactly("WDQCS BI\n"), exactly(no_error), 0},
    {"NoBlocksNoPadding", {"-b", "0"}, letters(7), exactly("EXKYIZS\n"), exactly(no_error), 0},
    {"EmptyInput", {}, "", exactly("\n"), exactly(no_error), 0},
    {"LetterFreeInput", {}, "1234 ,.;\n\t", exactly("\n"), exactly(no_error), 0},
    {"LetterFreeInputDecrypt", {"-d"}, "42\n", exactly("\n"), exactly(no_error), 0},
    {"LetterFreeInputNoColumns", {"-c", "0"}, "42\n", exactly(""), exactly(no_error), 0},

    // Layout
    {"NoBlocksTenColumns",
     {"-b", "0", "-c", "10"},
     letters(25),
     matching("EXKYIZSGEH\nUN[A-Z]{8}\n[A-Z]{5}\n"),
     exactly(no_error),
     0},
    {"NoColumnsNoFinalNewline",
     {"-c", "0"},
     letters(12),
     matching("EXKYI ZSGEH UN[A-Z]{3}"),
     exactly(no_error),
     0},
    {"BlockWiderThanLine",
     {"-d", "-b", "5", "-c", "3"},
     letters(12),
     exactly("WDQCS\nBIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"TwoBlocksFillElevenColumns",
     {"-d", "-b", "5", "-c", "11"},
     letters(12),
     exactly("WDQCS BIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"OneBlockFitsTenColumns",
     {"-d", "-b", "5", "-c", "10"},
     letters(12),
     exactly("WDQCS\nBIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"DefaultThirteenBlocksPerLine",
     {"-d"},
     letters(70),
     matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){10}\n[A-Z]{5}\n"),
     exactly(no_error),
     0},
    {"ThirteenBlocksFillSeventySeven",
     {"-d", "-c", "77"},
     letters(70),
     matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){10}\n[A-Z]{5}\n"),
     exactly(no_error),
     0},
    {"TwelveBlocksAtSeventySix",
     {"-d", "-c", "76"},
     letters(70),
     matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){9}\n[A-Z]{5} [A-Z]{5}\n"),
     exactly(no_error),
     0},
    {"BlocksOfThreePadded",
     {"-b", "3"},
     plain_ten,
     exactly("EXK YIZ SGE HRK\n"),
     exactly(no_error),
     0},
    {"BlocksOfOneTwoPerLine",
     {"-d", "-b", "1", "-c", "3"},
     letters(5),
     exactly("W D\nQ C\nS\n"),
     exactly(no_error),
     0},

    // Counters wider than 32 bits: no block ever ends, no line is ever full
    {"HugeBlockSize",
     {"-d", "-b", "4294967295", "-c", "10"},
     letters(100),
     matching("WDQCSBIUWTGN[A-Z]{88}\n"),
     exactly(no_error),
     0},
    {"BlockSizeAboveIntMax",
     {"-d", "-b", "2147483648", "-c", "10"},
     letters(100),
     matching("WDQCSBIUWTGN[A-Z]{88}\n"),
     exactly(no_error),
     0},
    {"HugeColumns",
     {"-d", "-c", "4294967295"},
     letters(100),
     matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){17}\n"),
     exactly(no_error),
     0},
    {"ColumnsAboveIntMax",
     {"-d", "-c", "2147483648"},
     letters(100),
     matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){17}\n"),
     exactly(no_error),
     0},
    {"HugeColumnsNoBlocks",
     {"-b", "0", "-c", "4294967295"},
     letters(100),
     matching("EXKYIZSGEHUN[A-Z]{88}\n"),
     exactly(no_error),
     0},

    // Numbers are read like "%u"
    {"MinusOneIsLargestBlockSize",
     {"-d", "-b", "-1", "-c", "10"},
     letters(100),
     matching("WDQCSBIUWTGN[A-Z]{88}\n"),
     exactly(no_error),
     0},
    {"MinusOneIsLargestColumns",
     {"-d", "-c", "-1"},
     letters(100),
     matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){17}\n"),
     exactly(no_error),
     0},
    {"BlockSizeWrapsToZero",
     {"-d", "-b", "4294967296", "-c", "10"},
     letters(12),
     exactly("WDQCSBIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"BlockSizeWrapsToFive",
     {"-d", "-b", "4294967301", "-c", "11"},
     letters(12),
     exactly("WDQCS BIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"BlockSizeBlanksAndPlus",
     {"-d", "-b", " \t+3"},
     letters(12),
     exactly("WDQ CSB IUW TGN\n"),
     exactly(no_error),
     0},
    {"BlockSizeTrailingJunk",
     {"-d", "-b", "3blocks"},
     letters(12),
     exactly("WDQ CSB IUW TGN\n"),
     exactly(no_error),
     0},
    {"BlockSizeLeadingZeroIsDecimal",
     {"-d", "-b", "010"},
     letters(12),
     exactly("WDQCSBIUWT GN\n"),
     exactly(no_error),
     0},
    {"BlockSizeHexPrefixReadsZero",
     {"-d", "-b", "0x5", "-c", "10"},
     letters(12),
     exactly("WDQCSBIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"ColumnsLeadingBlanks",
     {"-d", "-c", "  11"},
     letters(12),
     exactly("WDQCS BIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"ColumnsTrailingJunk",
     {"-d", "-c", "11cols"},
     letters(12),
     exactly("WDQCS BIUWT\nGN\n"),
     exactly(no_error),
     0},
    {"BlockSizeEmpty",
     {"-b", ""},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad block size: \n"),
     1},
    {"BlockSizeBlank",
     {"-b", " \t"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad block size:  \t\n"),
     1},
    {"BlockSizeMinusOnly",
     {"-b", "-"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad block size: -\n"),
     1},
    {"BlockSizePlusOnly",
     {"-b", "+"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad block size: +\n"),
     1},
    {"BlockSizeSignThenBlank",
     {"-b", "- 5"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad block size: - 5\n"),
     1},
    {"BlockSizeWord",
     {"--blocks=five"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad block size: five\n"),
     1},
    {"ColumnsEmpty",
     {"-c", ""},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad number of columns: \n"),
     1},
    {"ColumnsBlank",
     {"-c", "   "},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad number of columns:    \n"),
     1},
    {"ColumnsPlusOnly",
     {"-c", "+"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad number of columns: +\n"),
     1},
    {"ColumnsMinusOnly",
     {"-c", "-"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad number of columns: -\n"),
     1},
    {"ColumnsLetterFirst",
     {"--columns=x80"},
     plain_ten,
     exactly(""),
     exactly("quorvel: bad number of columns: x80\n"),
     1},

    // Key phrases without letters leave the deck in its initial order
    {"EmptyKey", {"-k", ""}, plain_ten, exactly("EXKYI ZSGEH\n"), exactly(no_error), 0},
    {"KeyWithoutLetters",
     {"-k", "2024 !?"},
     plain_ten,
     exactly("EXKYI ZSGEH\n"),
     exactly(no_error),
     0},
    {"KeyOfHighBytesOnly",
     {"-k", high_bytes()},
     plain_ten,
     exactly("EXKYI ZSGEH\n"),
     exactly(no_error),
     0},

    // Direction options
    {"LaterEncryptWins", {"-d", "-e"}, plain_ten, exactly("EXKYI ZSGEH\n"), exactly(no_error), 0},
    {"LaterDecryptWins", {"-e", "-d"}, cipher_ten, exactly("AAAAA AAAAA\n"), exactly(no_error), 0},
    {"LongDecrypt", {"--decrypt"}, cipher_ten, exactly("AAAAA AAAAA\n"), exactly(no_error), 0},
    {"AbbreviatedDecrypt", {"--d"}, cipher_ten, exactly("AAAAA AAAAA\n"), exactly(no_error), 0},
    {"AbbreviatedEncryptWins",
     {"-d", "--e"},
     plain_ten,
     exactly("EXKYI ZSGEH\n"),
     exactly(no_error),
     0},
    {"GroupedFlagsLastWins", {"-de"}, plain_ten, exactly("EXKYI ZSGEH\n"), exactly(no_error), 0},
    {"GroupedWithAttachedNumber",
     {"-db3"},
     letters(12),
     exactly("WDQ CSB IUW TGN\n"),
     exactly(no_error),
     0},
    {"LongBlocksAbbreviatedNextWord",
     {"-d", "--bl", "3"},
     letters(12),
     exactly("WDQ CSB IUW TGN\n"),
     exactly(no_error),
     0},
    {"LongColumnsAbbreviatedEquals",
     {"-d", "--col=11"},
     letters(12),
     exactly("WDQCS BIUWT\nGN\n"),
     exactly(no_error),
     0},

    // Operands and the end of options
    {"DashReadsStandardInput", {"-"}, plain_ten, exactly("EXKYI ZSGEH\n"), exactly(no_error), 0},
    {"OptionAfterOperand", {"-", "-d"}, cipher_ten, exactly("AAAAA AAAAA\n"), exactly(no_error), 0},
    {"DoubleDashThenDash",
     {"-d", "--", "-"},
     cipher_ten,
     exactly("AAAAA AAAAA\n"),
     exactly(no_error),
     0},
    {"DoubleDashMakesOptionAFileName",
     {"--", "-d"},
     cipher_ten,
     exactly(""),
     exactly("quorvel: -d: No such file or directory\n"),
     1},
    {"PosixlyCorrectStopsAtOperand",
     {"-", "-d"},
     cipher_ten,
     exactly(""),
     exactly("quorvel: you may specify only one input file\n"),
     1,
     {"POSIXLY_CORRECT=1"}},
    {"PosixlyCorrectOptionsFirst",
     {"-d", "-"},
     cipher_ten,
     exactly("AAAAA AAAAA\n"),
     exactly(no_error),
     0,
     {"POSIXLY_CORRECT=1"}},
    {"TwoOperands",
     {"one", "two"},
     plain_ten,
     exactly(""),
     exactly("quorvel: you may specify only one input file\n"),
     1},
    {"DashThenOperand",
     {"-", "two"},
     plain_ten,
     exactly(""),
     exactly("quorvel: you may specify only one input file\n"),
     1},
    {"OperandThenDash",
     {"one", "-"},
     plain_ten,
     exactly(""),
     exactly("quorvel: you may specify only one input file\n"),
     1},
    {"MissingInputFile",
     {"missing.txt"},
     plain_ten,
     exactly(""),
     exactly("quorvel: missing.txt: No such file or directory\n"),
     1},
    {"MissingInputFileWithOutput",
     {"missing.txt", "-o", "out.txt"},
     plain_ten,
     exactly(""),
     exactly("quorvel: missing.txt: No such file or directory\n"),
     1},
    {"EmptyOperandIsAFileName",
     {""},
     plain_ten,
     exactly(""),
     exactly("quorvel: : No such file or directory\n"),
     1},
    {"InputIsDirectory", {"."}, plain_ten, exactly(""), exactly("quorvel: .: Is a directory\n"), 1},
    {"OutputIsDirectory",
     {"-o", "."},
     plain_ten,
     exactly(""),
     exactly("quorvel: .: Is a directory\n"),
     1},
    {"OutputInMissingDirectory",
     {"--output=no/such/out.txt"},
     plain_ten,
     exactly(""),
     exactly("quorvel: no/such/out.txt: No such file or directory\n"),
     1},

    // Help and version
    {"Help", {"--help"}, "", exactly(help_text), exactly(no_error), 0},
    {"HelpAbbreviated", {"--h"}, "", exactly(help_text), exactly(no_error), 0},
    {"HelpAfterOtherOptions",
     {"-d", "-k", "key", "-b", "3", "--help"},
     "",
     exactly(help_text),
     exactly(no_error),
     0},
    {"Version", {"--version"}, "", exactly(version_text), exactly(no_error), 0},
    {"VersionAbbreviated", {"--v"}, "", exactly(version_text), exactly(no_error), 0},
    {"VersionPartlyAbbreviated", {"--vers"}, "", exactly(version_text), exactly(no_error), 0},
    {"HelpThenVersion", {"--help", "--version"}, "", exactly(help_text), exactly(no_error), 0},
    {"VersionThenHelp", {"--version", "--help"}, "", exactly(version_text), exactly(no_error), 0},
    {"SurplusOperandsDoNotStopHelp",
     {"one", "two", "--help"},
     "",
     exactly(help_text),
     exactly(no_error),
     0},
    {"SurplusOperandsDoNotStopVersion",
     {"one", "two", "three", "--version"},
     "",
     exactly(version_text),
     exactly(no_error),
     0},
    {"MissingFileDoesNotStopHelp",
     {"missing.txt", "--help"},
     "",
     exactly(help_text),
     exactly(no_error),
     0},
    {"BadNumberBeforeHelpWins",
     {"-b", "x", "--help"},
     "",
     exactly(""),
     exactly("quorvel: bad block size: x\n"),
     1},
    {"UnknownOptionBeforeHelpWins",
     {"-h", "--help"},
     "",
     exactly(""),
     matching(getopt_complaint({"h"})),
     1},
    {"HelpAfterDoubleDashIsAFileName",
     {"--", "--help"},
     "",
     exactly(""),
     exactly("quorvel: --help: No such file or directory\n"),
     1},

    // Command lines that getopt_long rejects
    {"ShortHIsUnknown", {"-h"}, plain_ten, exactly(""), matching(getopt_complaint({"h"})), 1},
    {"ShortVIsUnknown", {"-v"}, plain_ten, exactly(""), matching(getopt_complaint({"v"})), 1},
    {"UnknownInGroup", {"-dx"}, plain_ten, exactly(""), matching(getopt_complaint({"x"})), 1},
    {"UnknownLongOption",
     {"--frobnicate"},
     plain_ten,
     exactly(""),
     matching(getopt_complaint({"frobnicate"})),
     1},
    {"LongNamesAreCaseSensitive",
     {"--HELP"},
     "",
     exactly(""),
     matching(getopt_complaint({"HELP"})),
     1},
    {"MissingKeyArgument",
     {"-k"},
     plain_ten,
     exactly(""),
     matching(getopt_complaint({"argument", "k"})),
     1},
    {"MissingBlocksArgument",
     {"-d", "-b"},
     plain_ten,
     exactly(""),
     matching(getopt_complaint({"argument", "b"})),
     1},
    {"MissingLongKeyArgument",
     {"--key"},
     plain_ten,
     exactly(""),
     matching(getopt_complaint({"argument", "key"})),
     1},
    {"MissingOutputArgument",
     {"--out"},
     plain_ten,
     exactly(""),
     matching(getopt_complaint({"argument", "output"})),
     1},
    {"ArgumentToFlag",
     {"--decrypt=yes"},
     plain_ten,
     exactly(""),
     matching(getopt_complaint({"argument", "decrypt"})),
     1},
    {"ArgumentToHelp",
     {"--help=me"},
     "",
     exactly(""),
     matching(getopt_complaint({"argument", "help"})),
     1},
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const cli_case &c, std::ostream *os)
{
    *os << c.name;
}

class CliTable : public QuorvelTest, public testing::WithParamInterface<cli_case> {};

TEST_P(CliTable, Run)
{
    const cli_case &c = GetParam();
    const run_result r = run({.args = c.args, .input = c.input, .extra_env = c.env});
    expect_text(r.out, c.out, "standard output");
    expect_text(r.err, c.err, "standard error");
    EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliTable, testing::ValuesIn(cli_cases),
                         [](const testing::TestParamInfo<cli_case> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Spellings of the same command line: the form under test must give the
// output of the plain form, and a contrasting command line a different one,
// which shows that the spelled option really took effect.

struct spelling_case {
    const char *name;
    std::vector<std::string> spelling;
    std::vector<std::string> plain;
    std::vector<std::string> contrast;
};

const std::vector<std::string> key_secret = {"-k", "secret"};

const std::vector<spelling_case> spelling_cases = {
    {"GroupedDecryptAndKeyDecrypts", {"-dk", "secret"}, {"-d", "-k", "secret"}, key_secret},
    {"GroupedDecryptAndKeyKeys", {"-dk", "secret"}, {"-d", "-k", "secret"}, {"-d"}},
    {"AttachedKey", {"-ksecret"}, key_secret, {}},
    {"LongKeyWithEquals", {"--key=secret"}, key_secret, {}},
    {"LongKeyNextWord", {"--key", "secret"}, key_secret, {}},
    {"AbbreviatedKeyWithEquals", {"--k=secret"}, key_secret, {}},
    {"AbbreviatedKeyNextWord", {"--ke", "secret"}, key_secret, {}},
    {"KeyMayStartWithDash", {"-k", "-secret"}, key_secret, {}},
    {"LaterKeyWins", {"-k", "other", "-k", "secret"}, key_secret, {"-k", "other"}},
    {"KeyIgnoresCaseAndNonLetters", {"-k", "S e-C r3E t!"}, key_secret, {}},
    {"KeySkipsHighBytes", {"-k", "se" + high_bytes() + "cret"}, key_secret, {}},
    {"OperandBeforeOptions", {"-", "-k", "secret"}, key_secret, {}},
    {"DashAfterDoubleDash", {"-k", "secret", "--", "-"}, key_secret, {}},
    {"LaterEncryptWinsWithKey", {"-dk", "secret", "-e"}, key_secret, {"-dk", "secret"}},
    {"LongBlocksAndColumns", {"--blocks=3", "--columns=20"}, {"-b", "3", "-c", "20"}, {}},
    {"AbbreviatedBlocksAndColumns", {"--b", "3", "--c=20"}, {"-b", "3", "-c", "20"}, {}},
    {"AttachedNumbers", {"-b3", "-c20"}, {"-b", "3", "-c", "20"}, {}},
};

void PrintTo(const spelling_case &c, std::ostream *os)
{
    *os << c.name;
}

class Spellings : public QuorvelTest, public testing::WithParamInterface<spelling_case> {
  protected:
    std::string output_of(const std::vector<std::string> &args) const
    {
        const run_result r = run({.args = args, .input = "Meet me at the old mill at noon.\n"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }
};

TEST_P(Spellings, SameAsPlainForm)
{
    const spelling_case &c = GetParam();
    const std::string plain = output_of(c.plain);
    EXPECT_EQ(output_of(c.spelling), plain);
    EXPECT_NE(output_of(c.contrast), plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, Spellings, testing::ValuesIn(spelling_cases),
                         [](const testing::TestParamInfo<spelling_case> &info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Keys: what the receiver gets back

class RoundTrip : public QuorvelTest {};

TEST_F(RoundTrip, SameKeyGivesLettersBackWithPadding)
{
    write_file("plain.txt", "Attack at dawn!\n");
    const run_result enc = run({.args = {"-k", "correct horse", "plain.txt", "-o", "cipher.txt"}});
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.out, "");
    EXPECT_EQ(enc.err, "");
    const std::optional<std::string> cipher = read_file("cipher.txt");
    ASSERT_TRUE(cipher.has_value());
    EXPECT_TRUE(std::regex_match(*cipher, std::regex("[A-Z]{5} [A-Z]{5} [A-Z]{5}\n"))) << *cipher;

    const run_result dec = run({.args = {"-d", "-k", "correct horse", "cipher.txt"}});
    EXPECT_EQ(dec.out, "ATTAC KATDA WNXXX\n");
    EXPECT_EQ(dec.err, "");
    EXPECT_EQ(dec.status, 0);
}

TEST_F(RoundTrip, KeyChangesTheCiphertext)
{
    write_file("plain.txt", "Attack at dawn!\n");
    const run_result keyed = run({.args = {"-k", "correct horse", "plain.txt"}});
    const run_result unkeyed = run({.args = {"plain.txt"}});
    ASSERT_EQ(keyed.status, 0);
    ASSERT_EQ(unkeyed.status, 0);
    EXPECT_NE(keyed.out, unkeyed.out);

    const run_result wrong_key = run({.args = {"-d", "-k", "correct horsf"}, .input = keyed.out});
    EXPECT_EQ(wrong_key.status, 0);
    EXPECT_NE(wrong_key.out, "ATTAC KATDA WNXXX\n");
}

TEST_F(RoundTrip, LongTextThroughPipes)
{
    std::string plain;
    for (int i = 0; i < 200; ++i) {
        plain += "The quick brown fox jumps over the lazy dog. ";
    }
    const run_result enc = run({.args = {"-k", "Solitaire", "-b", "0", "-c", "0"}, .input = plain});
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_EQ(enc.out.size(), 7000U);
    const run_result dec = run({.args = {"-dk", "Solitaire"}, .input = enc.out});
    ASSERT_EQ(dec.status, 0) << dec.err;

    std::string expected_letters;
    for (int i = 0; i < 200; ++i) {
        expected_letters += "THEQUICKBROWNFOXJUMPSOVERTHELAZYDOG";
    }
    std::string got_letters = dec.out;
    std::erase_if(got_letters, [](char c) { return c == ' ' || c == '\n'; });
    EXPECT_EQ(got_letters, expected_letters);
}

// ---------------------------------------------------------------------------
// Files and the standard streams

class Streams : public QuorvelTest {
  protected:
    void SetUp() override
    {
        QuorvelTest::SetUp();
        write_file("msg.txt", plain_ten + "\n");
    }
};

TEST_F(Streams, WriteFailureOnStandardOutput)
{
    const run_result r = run({.args = {"msg.txt"}, .stdout_file = "/dev/full"});
    EXPECT_EQ(r.err, "quorvel: standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Streams, WriteFailureOfHelpAndVersion)
{
    for (const char *option : {"--help", "--version"}) {
        const run_result r = run({.args = {option}, .stdout_file = "/dev/full"});
        EXPECT_EQ(r.err, "quorvel: standard output: No space left on device\n") << option;
        EXPECT_EQ(r.status, 1) << option;
    }
}

TEST_F(Streams, WriteFailureNamesOutputFile)
{
    const run_result r = run({.args = {"msg.txt", "-o", "/dev/full"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorvel: /dev/full: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

// Endless input: only stopping at the first failed write can end the run.
TEST_F(Streams, WriteFailureStopsReadingAtOnce)
{
    const run_result r = run({.stdin_file = "/dev/urandom", .stdout_file = "/dev/full"});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "quorvel: standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Streams, ClosedStandardOutput)
{
    const run_result r = run({.args = {"msg.txt"}, .stdout_closed = true});
    EXPECT_EQ(r.err, "quorvel: standard output: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Streams, VersionToClosedStandardOutput)
{
    const run_result r = run({.args = {"--version"}, .stdout_closed = true});
    EXPECT_EQ(r.err, "quorvel: standard output: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Streams, DirectoryOnStandardInput)
{
    const run_result r = run({.stdin_file = "."});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorvel: -: Is a directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Streams, DirectoryInputWithOutputFile)
{
    fs::create_directory(path("letters"));
    const run_result r = run({.args = {"letters", "-o", "out.txt"}});
    EXPECT_EQ(r.err, "quorvel: letters: Is a directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Streams, ClosedStandardInput)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
        const run_result r = run({.args = args, .stdin_closed = true});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quorvel: -: Bad file descriptor\n");
        EXPECT_EQ(r.status, 1);
    }
}

TEST_F(Streams, ClosedStandardInputCreatesNoOutputFile)
{
    const run_result r = run({.args = {"-o", "out.txt"}, .stdin_closed = true});
    EXPECT_EQ(r.err, "quorvel: -: Bad file descriptor\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(path("out.txt")));
}

TEST_F(Streams, NamedInputNeedsNoStandardInput)
{
    const run_result r = run({.args = {"msg.txt"}, .stdin_closed = true});
    EXPECT_EQ(r.out, "EXKYI ZSGEH\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Streams, MissingInputCreatesNoOutputFile)
{
    const run_result r = run({.args = {"missing.txt", "-o", "out.txt"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(path("out.txt")));
}

TEST_F(Streams, DevNullOnBothStandardStreams)
{
    const run_result r = run({.stdin_file = "/dev/null", .stdout_file = "/dev/null"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Streams, DistinctRegularFilesOnStandardStreams)
{
    write_file("log.txt", "earlier\n");
    const run_result r = run({.stdin_file = "msg.txt", .stdout_file = "log.txt"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("log.txt"), "earlier\nEXKYI ZSGEH\n");
}

TEST_F(Streams, OutputFileIsReplaced)
{
    write_file("out.txt", "old contents that are longer than the new ones\n");
    const run_result r = run({.args = {"msg.txt", "-o", "out.txt"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("out.txt"), "EXKYI ZSGEH\n");
}

TEST_F(Streams, OutputDashIsAFileName)
{
    const run_result r = run({.args = {"-o", "-"}, .input = plain_ten});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("-"), "EXKYI ZSGEH\n");
}

// A reader that has gone away: like any filter, the program dies of SIGPIPE,
// unless it was started with SIGPIPE ignored; then the write fails and is
// reported.
class ClosedPipe : public Streams {
  protected:
    run_result run_with_reader_gone(bool sigpipe_ignored) const
    {
        child_process child;
        spawn({.args = {"msg.txt"}, .sigpipe_ignored = sigpipe_ignored}, dir_, &child);
        close_fd(&child.from_stdout);
        run_result result = finish(&child, "");
        EXPECT_FALSE(result.timed_out);
        return result;
    }
};

TEST_F(ClosedPipe, KillsByDefault)
{
    const run_result r = run_with_reader_gone(false);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 128 + SIGPIPE);
}

TEST_F(ClosedPipe, ReportedWhenSigpipeIgnored)
{
    const run_result r = run_with_reader_gone(true);
    EXPECT_EQ(r.err, "quorvel: standard output: Broken pipe\n");
    EXPECT_EQ(r.status, 1);
}

// Input and output that are one file: the run must stop before the file is
// truncated or appended to.
class SameFile : public QuorvelTest {
  protected:
    const std::string original = plain_ten + "\n";

    void SetUp() override
    {
        QuorvelTest::SetUp();
        write_file("f", original);
    }

    void expect_refused(const run_request &request, const std::string &message)
    {
        const run_result r = run(request);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "quorvel: " + message + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file("f"), original) << "the input was changed";
    }
};

TEST_F(SameFile, OutputOptionIsStandardInput)
{
    expect_refused({.args = {"-o", "f"}, .stdin_file = "f"}, "`-' and `f' are the same file");
}

TEST_F(SameFile, DashOperandIsOutputOption)
{
    expect_refused({.args = {"-", "-o", "f"}, .stdin_file = "f"}, "`-' and `f' are the same file");
}

TEST_F(SameFile, InputOperandIsStandardOutput)
{
    expect_refused({.args = {"f"}, .stdout_file = "f"},
                   "`f' and `standard output' are the same file");
}

TEST_F(SameFile, StandardInputIsStandardOutput)
{
    expect_refused({.stdin_file = "f", .stdout_file = "f"},
                   "`-' and `standard output' are the same file");
}

TEST_F(SameFile, BothNamed)
{
    expect_refused({.args = {"f", "-o", "f"}}, "`f' and `f' are the same file");
}

TEST_F(SameFile, OutputIsHardLink)
{
    fs::create_hard_link(path("f"), path("g"));
    expect_refused({.args = {"f", "-o", "g"}}, "`f' and `g' are the same file");
}

TEST_F(SameFile, HardLinkOnStandardInput)
{
    fs::create_hard_link(path("f"), path("g"));
    expect_refused({.args = {"-o", "g"}, .stdin_file = "f"}, "`-' and `g' are the same file");
}

TEST_F(SameFile, OutputIsSymlink)
{
    fs::create_symlink("f", path("g"));
    expect_refused({.args = {"f", "-o", "g"}}, "`f' and `g' are the same file");
}

TEST_F(SameFile, InputIsSymlink)
{
    fs::create_symlink("f", path("g"));
    expect_refused({.args = {"g", "--output=f"}}, "`g' and `f' are the same file");
}

// ---------------------------------------------------------------------------
// The program's name in diagnostics

class ProgramName : public QuorvelTest {};

TEST_F(ProgramName, DiagnosticsStartWithArgv0)
{
    const run_result r = run({.args = {"-b", "x"}, .argv0 = quorvel_binary});
    EXPECT_EQ(r.err, std::string(quorvel_binary) + ": bad block size: x\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(ProgramName, TryLineAndTextsUseFixedName)
{
    const run_result bad = run({.args = {"-h"}, .argv0 = "renamed"});
    EXPECT_TRUE(std::regex_match(bad.err, std::regex(getopt_complaint({"h"}, "renamed"))))
        << bad.err;
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(run({.args = {"--help"}, .argv0 = "renamed"}).out, help_text);
    EXPECT_EQ(run({.args = {"--version"}, .argv0 = "renamed"}).out, version_text);
}

// Linux (since 5.18) hands a program started with an empty argument vector a
// single empty argument instead; either way it must run as a filter.
TEST_F(ProgramName, EmptyArgumentVectorStillFilters)
{
    const run_result r = run({.input = plain_ten, .empty_argv = true});
    EXPECT_EQ(r.out, "EXKYI ZSGEH\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(ProgramName, EmptyArgumentVectorInMessages)
{
    const run_result r = run({.stdin_closed = true, .empty_argv = true});
    EXPECT_TRUE(std::regex_match(r.err, std::regex("(quorvel)?: -: Bad file descriptor\n")))
        << r.err;
    EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// Key phrases must not stay readable in the process's argument list

class KeyWipe : public QuorvelTest {};

std::string command_line(const std::vector<std::string> &argv)
{
    std::string joined;
    for (const std::string &arg : argv) {
        joined += arg;
        joined.push_back('\0');
    }
    return joined;
}

// As many zero bytes as the phrase has: what a wiped phrase reads as.
std::string zeroed(std::string_view phrase)
{
    return std::string(phrase.size(), '\0');
}

std::string read_cmdline(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Looks without reaping, so that finish() still gets the exit status.
bool has_exited(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// The phrase in effect is wiped last, after the keying; once it reads as
// zeros, every overridden phrase must have been wiped already. The child
// waits on its open standard input meanwhile, so it is still there to look
// at; it gets end of input only afterwards.
TEST_F(KeyWipe, EveryKeyPhraseIsZeroed)
{
    const std::vector<std::string> args = {
        "-k",  "first phrase",  "--key=second phrase", "-kthird phrase",
        "-dk", "fourth phrase", "--k=last phrase"};
    const std::string wiped =
        command_line({"quorvel", "-k", zeroed("first phrase"), "--key=" + zeroed("second phrase"),
                      "-k" + zeroed("third phrase"), "-dk", zeroed("fourth phrase"),
                      "--k=" + zeroed("last phrase")});

    child_process child;
    spawn({.args = args}, dir_, &child);
    ASSERT_GE(child.to_stdin, 0);

    // Until the exec, the file shows the test program's own command line.
    const auto last_phrase_wiped = [&](const std::string &cmdline) {
        return cmdline.size() == wiped.size() &&
               cmdline.ends_with(wiped.substr(wiped.rfind("--k=")));
    };
    const auto deadline = clock_type::now() + child_time_limit;
    std::string cmdline = read_cmdline(child.pid);
    while (!last_phrase_wiped(cmdline) && !has_exited(child.pid) && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cmdline = read_cmdline(child.pid);
    }
    EXPECT_EQ(visible(cmdline), visible(wiped));

    const run_result r = finish(&child, "");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
