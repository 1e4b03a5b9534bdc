// End-to-end tests of the quorvel program. Every case runs the built binary as
// a child process in a fresh directory of its own and looks only at what a
// user could see: standard output, standard error, the exit status and the
// files left behind.
//
// Most cases are rows of the tables below, one line each: a name, how the
// program is started (arguments, input, standard streams, environment), what
// it must print and return, the files made before the run and the files
// looked at after it. A second table gives spellings of one command line
// that must print alike. What no row can say (the output of one run fed to
// the next, a key phrase read from /proc while the program runs, a run with
// non-blocking pipes, or with a reader that takes its output in small
// pieces, against the same run with blocking ones, a run with one call
// interrupted against the same run uninterrupted, a read of a socket
// stopped and continued, an output that is no file in the directory, a
// terminal that the test types on and reads back) stands in a test body of
// its own at the end. Rows that need a read or a close to fail, or a write
// to return 0, have strace make it so. Where a run must meet something (a
// full pipe, an empty one, a short write, a stop), its trace or the
// harness's record shows that it did; a run that did not is skipped, saying
// what it missed.
//
// Exact cipher letters come from the known answers of the unkeyed deck
// (known_answers.hpp): their laid-out forms, or padding X's enciphered with
// its keystream numbers ("Quorvel" padded is URYPD DDDBE). Beyond the
// twelfth letter the rows check the layout with patterns instead.

#include "file_contents.hpp"
#include "known_answers.hpp"
#include "program_messages.hpp"
#include "run_program.hpp"
#include "strace.hpp"
#include "test_cases.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using test_cases::by_name;
using test_cases::PrintTo;

constexpr const char *quorvel_binary = QUORVEL_BINARY;

// ---------------------------------------------------------------------------
// Test data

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

// Ten A's, and the known answers as strings that rows can add patterns to.
const std::string plain_ten = letters(10);
const std::string cipher_ten(known_answers::ten_a_encrypted);
const std::string decrypted_twelve(known_answers::twelve_a_decrypted);
// The ten as printed: in two blocks on one line, and without its newline.
const std::string cipher_ten_line(known_answers::ten_a_encrypted_line);
const std::string cipher_ten_blocks = cipher_ten_line.substr(0, cipher_ten_line.size() - 1);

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
    "Report bugs to <" QUORVEL_BUG_ADDRESS ">.\n";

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

// ---------------------------------------------------------------------------
// What a run must leave: outputs, exit status, files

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

// Standard output, standard error and the exit status of a run.
struct outcome {
    expected_text out;
    expected_text err;
    int status;
};

// Status 0, `out` on standard output and nothing on standard error.
outcome prints(expected_text out)
{
    return {std::move(out), exactly(""), 0};
}

outcome prints(std::string out)
{
    return prints(exactly(std::move(out)));
}

// Status 1, nothing on standard output and `err` on standard error.
outcome fails(expected_text err)
{
    return {exactly(""), std::move(err), 1};
}

outcome fails(std::string err)
{
    return fails(exactly(std::move(err)));
}

// A command line that getopt_long complains about, naming every word of
// `mentions`, then the "Try" line.
outcome rejected(std::initializer_list<const char *> mentions, const std::string &argv0 = "quorvel")
{
    return fails(matching(getopt_complaint(mentions, argv0)));
}

// Ended by the signal without a word on either output.
outcome killed_by(int signal_number)
{
    return {exactly(""), exactly(""), 128 + signal_number};
}

// A file a case makes in its directory before the run.
enum class file_kind { regular, directory, symbolic_link, hard_link, fifo };

struct file_setup {
    std::string name;
    file_kind kind = file_kind::regular;
    std::string contents{};          // of a regular file
    std::string target{};            // of a link
    std::optional<fs::perms> mode{}; // the default one when empty
};

file_setup file(std::string name, std::string contents,
                std::optional<fs::perms> mode = std::nullopt)
{
    return {.name = std::move(name), .contents = std::move(contents), .mode = mode};
}

file_setup directory(std::string name)
{
    return {.name = std::move(name), .kind = file_kind::directory};
}

// A named pipe, which nothing writes to: opening it for reading would wait.
file_setup fifo(std::string name)
{
    return {.name = std::move(name), .kind = file_kind::fifo};
}

// `name` is a symbolic link whose text is `target`.
file_setup symbolic_link(std::string name, std::string target)
{
    return {.name = std::move(name), .kind = file_kind::symbolic_link, .target = std::move(target)};
}

// `name` is one more name of the file `target`.
file_setup hard_link(std::string name, std::string target)
{
    return {.name = std::move(name), .kind = file_kind::hard_link, .target = std::move(target)};
}

// A file a case looks at after the run.
enum class file_state { holds, unchanged, absent };

struct file_check {
    std::string name;
    file_state state;
    std::string contents{};
    std::optional<fs::perms> mode{}; // not looked at when empty
};

// The file exists and holds exactly `contents`, with `mode` if one is given.
file_check holds(std::string name, std::string contents,
                 std::optional<fs::perms> mode = std::nullopt)
{
    return {std::move(name), file_state::holds, std::move(contents), mode};
}

// The file still holds the bytes the case made it with.
file_check unchanged(std::string name)
{
    return {std::move(name), file_state::unchanged};
}

// No file, directory or link of that name.
file_check absent(std::string name)
{
    return {std::move(name), file_state::absent};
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

const file_setup *regular_file_named(const std::vector<file_setup> &files, const std::string &name)
{
    for (const file_setup &f : files) {
        if (f.name == name && f.kind == file_kind::regular) {
            return &f;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// A call that fails: strace makes one read(2) of the run fail, for inputs
// that fail only when read, which no file can be made to do on demand, one
// write(2) return what no file returns on demand, a close(2) of standard
// output fail, or a read, write, poll(2) or close come back interrupted
// (EINTR), as a signal can make them.

// Where the number of a descriptor depends on those the run inherits.
constexpr int any_descriptor = -1;

// The `nth` call (from 1) of `call` on descriptor `fd` (or on any) fails as
// strace's `fault` says: with an error number (error=EIO), or with a return
// value (retval=0, a write that wrote nothing and set no errno).
struct failing_call {
    int fd = 0;
    int nth = 1;
    std::string call = "read";
    std::string fault = "error=EIO";
};

// The first write to `fd` writes nothing and returns 0, which sets no errno.
failing_call first_write_returns_zero(int fd)
{
    return {.fd = fd, .nth = 1, .call = "write", .fault = "retval=0"};
}

// The close of `fd` fails as `fault` says.
failing_call close_fails(int fd, std::string fault)
{
    return {.fd = fd, .nth = 1, .call = "close", .fault = std::move(fault)};
}

// The calls of one system call that a trace shows, in their order, by
// descriptor; each is one line: "PID  read(FD, ...", "PID  close(FD) ..."
// or, for a wait on one descriptor, "PID  poll([{fd=FD, ...".
std::vector<std::pair<int, std::string>> calls_of(const std::string &trace,
                                                  const std::string &call_name)
{
    const std::regex call_line("^(\\d+ +)?" + call_name + "\\((\\[\\{fd=)?(\\d+)[,)]");
    std::vector<std::pair<int, std::string>> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch call;
        if (std::regex_search(line, call, call_line)) {
            calls.emplace_back(std::stoi(call[3].str()), line);
        }
    }
    return calls;
}

// Whether the trace shows a call of `call_name` on `fd` that failed with
// `error`, as strace names it ("EAGAIN").
bool failed_with(const std::string &trace, const std::string &call_name, int fd,
                 const std::string &error)
{
    return std::ranges::any_of(calls_of(trace, call_name), [&](const auto &call) {
        return call.first == fd && call.second.find("= -1 " + error + " ") != std::string::npos;
    });
}

// Whether the trace shows a write to `fd` that wrote part of what it was
// asked to: more than nothing, less than all.
bool short_write_seen(const std::string &trace, int fd)
{
    const std::regex asked_and_written(", (\\d+)\\) += (\\d+)$");
    return std::ranges::any_of(calls_of(trace, "write"), [&](const auto &call) {
        std::smatch sizes;
        if (call.first != fd || !std::regex_search(call.second, sizes, asked_and_written)) {
            return false;
        }
        const unsigned long written = std::stoul(sizes[2].str());
        return written != 0 && written < std::stoul(sizes[1].str());
    });
}

// How many calls of `call_name` the trace shows on descriptor `fd`.
std::size_t count_calls(const std::string &trace, const std::string &call_name, int fd)
{
    const std::vector<std::pair<int, std::string>> calls = calls_of(trace, call_name);
    return static_cast<std::size_t>(
        std::ranges::count_if(calls, [fd](const auto &call) { return call.first == fd; }));
}

bool on_descriptor(int fd, const failing_call &failing)
{
    return failing.fd == any_descriptor || fd == failing.fd;
}

// Where that call comes among all the calls of its kind in a trace (from
// 1), or 0 if the trace has no such call.
int call_index(const std::string &trace, const failing_call &failing)
{
    const std::vector<std::pair<int, std::string>> calls = calls_of(trace, failing.call);
    int of_fd = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (on_descriptor(calls[i].first, failing) && ++of_fd == failing.nth) {
            return static_cast<int>(i + 1);
        }
    }
    return 0;
}

// What strace shows a call return when the fault is injected: "= -1 EIO "
// for error=EIO, "= 0 " for retval=0.
std::string injected_result(const std::string &fault)
{
    const std::string value = fault.substr(fault.find('=') + 1);
    return fault.starts_with("error=") ? "= -1 " + value + " " : "= " + value + " ";
}

// Whether the one failure strace injected went to that call.
bool injected_into(const std::string &trace, const failing_call &failing)
{
    int of_fd = 0;
    for (const auto &[fd, line] : calls_of(trace, failing.call)) {
        of_fd += on_descriptor(fd, failing) ? 1 : 0;
        if (line.find("(INJECTED)") != std::string::npos) {
            return on_descriptor(fd, failing) && of_fd == failing.nth &&
                   line.find(injected_result(failing.fault)) != std::string::npos;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Fixture: a fresh working directory per test

// A run with one call made to fail, and the same run before, traced alike
// but with nothing made to fail.
struct failing_call_runs {
    run_result plain;
    run_result failed;
    std::string trace; // of the failed run
};

// A run, and its trace where strace could trace it; where not, why not.
struct watched_run {
    run_result result;
    std::string trace;
    std::string untraced;
};

class QuorvelTest : public testing::Test {
  protected:
    run_result run(const run_request &request) const
    {
        run_result result = run_program(quorvel_binary, request, dir_);
        EXPECT_FALSE(result.timed_out)
            << "quorvel was killed after " << request.time_limit.count() << " s";
        return result;
    }

    // Runs the request with one of its calls made to fail by strace, after
    // a first traced run that finds where among the run's calls of that
    // kind that one comes (the loader's and the runtime's reads come first).
    // Reads are always traced, so that a trace without them shows that
    // strace could not trace. The files are made for each of the two runs;
    // skips where strace cannot run.
    void run_failing_call(const run_request &request, const failing_call &failing,
                          const std::vector<file_setup> &files, failing_call_runs *runs) const
    {
        if (!fs::exists(strace_binary)) {
            GTEST_SKIP() << strace_binary << " is missing: no call can be made to fail";
        }
        const strace_tools tools(quorvel_binary, request.argv0);
        const fs::path traced = tools.dir.path / "traced";
        const std::string calls = failing.call == "read" || failing.call == "write"
                                      ? "read,write"
                                      : "read,write," + failing.call;
        make_all(files);
        runs->plain = run(traced_request(request, tools, traced, calls, ""));
        const std::string first_trace = ::read_file(traced);
        const int index = call_index(first_trace, failing);
        if (index == 0 && !traced_the_run(first_trace)) {
            GTEST_SKIP() << "strace cannot trace the run, so no call can be made to fail: "
                         << runs->plain.err.substr(0, runs->plain.err.find('\n'));
        }
        // A wait comes only after a read or a write that would have blocked:
        // a run that never met one (a slow start, say) had no wait; one that
        // met one but shows no poll waited by another call, as an emulator
        // does (qemu-user's ppoll), which the trace is of.
        if (index == 0 && failing.call == "poll") {
            if (!failed_with(first_trace, "read", failing.fd, "EAGAIN") &&
                !failed_with(first_trace, "write", failing.fd, "EAGAIN")) {
                GTEST_SKIP() << "descriptor " << failing.fd
                             << " was always ready in the first run (no EAGAIN): no wait to "
                                "interrupt";
            }
            GTEST_SKIP() << "descriptor " << failing.fd
                         << " would have blocked, but the trace shows no poll: the wait was "
                            "another call (under an emulator, say)";
        }
        ASSERT_NE(index, 0) << "the run made no " << failing.call << " " << failing.nth
                            << " of descriptor " << failing.fd << "; its calls:\n"
                            << first_trace;
        remove_all_files();
        make_all(files);
        const fs::path injected = tools.dir.path / "injected";
        runs->failed = run(
            traced_request(request, tools, injected, calls,
                           failing.call + ":" + failing.fault + ":when=" + std::to_string(index)));
        runs->trace = ::read_file(injected);
        // A run whose calls depend on timing (a wait for a pipe) may make
        // fewer of them the second time: then nothing was made to fail.
        const std::size_t made = calls_of(runs->trace, failing.call).size();
        if (made < static_cast<std::size_t>(index) &&
            runs->trace.find("(INJECTED)") == std::string::npos) {
            GTEST_SKIP() << "the second run made " << made << " " << failing.call
                         << " calls, fewer than the " << index
                         << " of the first: the failure had no call to hit";
        }
        EXPECT_TRUE(injected_into(runs->trace, failing))
            << "the failure hit another call; the trace:\n"
            << runs->trace;
    }

    // The request run under strace where strace can trace it, so that its
    // reads and writes can be looked at; where it cannot, run as it is.
    watched_run run_traced_if_possible(const run_request &request) const
    {
        if (!fs::exists(strace_binary)) {
            return {run(request), "", std::string(strace_binary) + " is missing"};
        }
        const strace_tools tools(quorvel_binary, request.argv0);
        const fs::path traced = tools.dir.path / "trace";
        run_result r = run(traced_request(request, tools, traced, "read,write", ""));
        std::string trace = ::read_file(traced);
        if (traced_the_run(trace)) {
            return {std::move(r), std::move(trace), ""};
        }
        return {run(request), "",
                "strace cannot trace the run: " + r.err.substr(0, r.err.find('\n'))};
    }

    void make_all(const std::vector<file_setup> &files) const
    {
        for (const file_setup &f : files) {
            make(f);
        }
    }

    void remove_all_files() const
    {
        for (const fs::directory_entry &entry : fs::directory_iterator(dir_)) {
            fs::remove_all(entry.path());
        }
    }

    fs::path path(const std::string &name) const
    {
        return dir_ / name;
    }

    void write_file(const std::string &name, const std::string &bytes) const
    {
        ::write_file(path(name), bytes);
    }

    // Empty when the file does not exist.
    std::optional<std::string> read_file(const std::string &name) const
    {
        if (!fs::exists(path(name))) {
            return std::nullopt;
        }
        return ::read_file(path(name));
    }

    void make(const file_setup &f) const
    {
        switch (f.kind) {
        case file_kind::regular:
            write_file(f.name, f.contents);
            break;
        case file_kind::directory:
            fs::create_directory(path(f.name));
            break;
        case file_kind::symbolic_link:
            fs::create_symlink(f.target, path(f.name));
            break;
        case file_kind::hard_link:
            fs::create_hard_link(path(f.target), path(f.name));
            break;
        case file_kind::fifo:
            ASSERT_EQ(::mkfifo(path(f.name).c_str(), 0600), 0) << "mkfifo " << f.name;
            break;
        }
        if (f.mode.has_value()) {
            fs::permissions(path(f.name), *f.mode);
        }
    }

    void expect_file(const file_check &check, const std::vector<file_setup> &made) const
    {
        switch (check.state) {
        case file_state::holds:
            EXPECT_EQ(read_file(check.name), check.contents) << "in " << check.name;
            if (check.mode.has_value()) {
                EXPECT_EQ(fs::status(path(check.name)).permissions(), *check.mode)
                    << "mode of " << check.name;
            }
            break;
        case file_state::unchanged: {
            const file_setup *original = regular_file_named(made, check.name);
            ASSERT_NE(original, nullptr) << "the case made no file " << check.name;
            EXPECT_EQ(read_file(check.name), original->contents) << check.name << " was changed";
            break;
        }
        case file_state::absent:
            EXPECT_FALSE(fs::exists(fs::symlink_status(path(check.name))))
                << check.name << " exists";
            break;
        }
    }

    const scratch_directory scratch_{"quorvel-cli"};
    const fs::path &dir_ = scratch_.path;
};

// ---------------------------------------------------------------------------
// The tables: one case per line

// A case: its name, which is the test's name; how the program is started
// (run_request in run_program.hpp: arguments, input, standard streams,
// environment, argv[0]); the outcome (prints, fails, rejected, killed_by);
// the files made before the run (file, directory, fifo, symbolic_link,
// hard_link) and the files looked at after it (holds, unchanged, absent);
// and a call that strace makes fail. Every case runs in a fresh directory,
// in which relative names are taken.
struct cli_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    run_request run;
    outcome expect;
    std::vector<file_setup> files{};          // made before the run
    std::vector<file_check> afterwards{};     // looked at after it
    std::optional<failing_call> call_fails{}; // one call of the run fails
};

// Command line and standard input in, both outputs and the status out.
// clang-format off
const std::vector<cli_case> cli_cases = {
    // Cipher and padding
    {"TenLettersUnkeyed", {.input = plain_ten + "\n"}, prints(cipher_ten_line)},
    {"LowerCaseLikeUpper", {.input = "aaaaa aaaaa"}, prints(cipher_ten_line)},
    {"NonLettersSkipped", {.input = "a-A 1a\tA!\naA,aA.aA"}, prints(cipher_ten_line)},
    {"HighBytesAreNotLetters",
        {.input = high_bytes() + "AAAAA" + high_bytes() + "AAAAA" + high_bytes()},
        prints(cipher_ten_line)},
    {"DecryptKnownVector", {.args = {"-d"}, .input = cipher_ten}, prints("AAAAA AAAAA\n")},
    {"DecryptLowerCase", {.args = {"-d"}, .input = "exkyi zsgeh\n"}, prints("AAAAA AAAAA\n")},
    {"SevenLettersPaddedWithX", {.input = letters(7)}, prints("EXKYI ZSDBE\n")},
    {"SevenOtherLettersPadded", {.input = "Quorvel"}, prints("URYPD DDDBE\n")},
    {"DecryptDoesNotPad", {.args = {"-d"}, .input = letters(7)}, prints("WDQCS BI\n")},
    {"NoBlocksNoPadding", {.args = {"-b", "0"}, .input = letters(7)},
        prints(cipher_ten.substr(0, 7) + "\n")},
    {"EmptyInput", {}, prints("\n")},
    {"LetterFreeInput", {.input = "1234 ,.;\n\t"}, prints("\n")},
    {"LetterFreeInputDecrypt", {.args = {"-d"}, .input = "42\n"}, prints("\n")},
    {"LetterFreeInputNoColumns", {.args = {"-c", "0"}, .input = "42\n"}, prints("")},

    // Layout
    {"NoBlocksTenColumns", {.args = {"-b", "0", "-c", "10"}, .input = letters(25)},
        prints(matching(cipher_ten + "\nUN[A-Z]{8}\n[A-Z]{5}\n"))},
    {"NoColumnsNoFinalNewline", {.args = {"-c", "0"}, .input = letters(12)},
        prints(matching(cipher_ten_blocks + " UN[A-Z]{3}"))},
    {"BlockWiderThanLine", {.args = {"-d", "-b", "5", "-c", "3"}, .input = letters(12)},
        prints("WDQCS\nBIUWT\nGN\n")},
    {"TwoBlocksFillElevenColumns", {.args = {"-d", "-b", "5", "-c", "11"}, .input = letters(12)},
        prints("WDQCS BIUWT\nGN\n")},
    {"OneBlockFitsTenColumns", {.args = {"-d", "-b", "5", "-c", "10"}, .input = letters(12)},
        prints("WDQCS\nBIUWT\nGN\n")},
    {"DefaultThirteenBlocksPerLine", {.args = {"-d"}, .input = letters(70)},
        prints(matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){10}\n[A-Z]{5}\n"))},
    {"ThirteenBlocksFillSeventySeven", {.args = {"-d", "-c", "77"}, .input = letters(70)},
        prints(matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){10}\n[A-Z]{5}\n"))},
    {"TwelveBlocksAtSeventySix", {.args = {"-d", "-c", "76"}, .input = letters(70)},
        prints(matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){9}\n[A-Z]{5} [A-Z]{5}\n"))},
    {"BlocksOfThreePadded", {.args = {"-b", "3"}, .input = plain_ten}, prints("EXK YIZ SGE HRK\n")},
    {"BlocksOfOneTwoPerLine", {.args = {"-d", "-b", "1", "-c", "3"}, .input = letters(5)},
        prints("W D\nQ C\nS\n")},

    // Counters wider than 32 bits: no block ever ends, no line is ever full
    {"HugeBlockSize", {.args = {"-d", "-b", "4294967295", "-c", "10"}, .input = letters(100)},
        prints(matching(decrypted_twelve + "[A-Z]{88}\n"))},
    {"BlockSizeAboveIntMax",
        {.args = {"-d", "-b", "2147483648", "-c", "10"}, .input = letters(100)},
        prints(matching(decrypted_twelve + "[A-Z]{88}\n"))},
    {"HugeColumns", {.args = {"-d", "-c", "4294967295"}, .input = letters(100)},
        prints(matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){17}\n"))},
    {"ColumnsAboveIntMax", {.args = {"-d", "-c", "2147483648"}, .input = letters(100)},
        prints(matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){17}\n"))},
    {"HugeColumnsNoBlocks", {.args = {"-b", "0", "-c", "4294967295"}, .input = letters(100)},
        prints(matching(cipher_ten + "UN[A-Z]{88}\n"))},

    // Numbers are read like "%u"
    {"MinusOneIsLargestBlockSize", {.args = {"-d", "-b", "-1", "-c", "10"}, .input = letters(100)},
        prints(matching(decrypted_twelve + "[A-Z]{88}\n"))},
    {"MinusOneIsLargestColumns", {.args = {"-d", "-c", "-1"}, .input = letters(100)},
        prints(matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){17}\n"))},
    {"BlockSizeWrapsToZero", {.args = {"-d", "-b", "4294967296", "-c", "10"}, .input = letters(12)},
        prints("WDQCSBIUWT\nGN\n")},
    {"BlockSizeWrapsToFive", {.args = {"-d", "-b", "4294967301", "-c", "11"}, .input = letters(12)},
        prints("WDQCS BIUWT\nGN\n")},
    {"BlockSizeBlanksAndPlus", {.args = {"-d", "-b", " \t+3"}, .input = letters(12)},
        prints("WDQ CSB IUW TGN\n")},
    {"BlockSizeTrailingJunk", {.args = {"-d", "-b", "3blocks"}, .input = letters(12)},
        prints("WDQ CSB IUW TGN\n")},
    {"BlockSizeLeadingZeroIsDecimal", {.args = {"-d", "-b", "010"}, .input = letters(12)},
        prints("WDQCSBIUWT GN\n")},
    {"BlockSizeHexPrefixReadsZero", {.args = {"-d", "-b", "0x5", "-c", "10"}, .input = letters(12)},
        prints("WDQCSBIUWT\nGN\n")},
    {"BlockSizeOtherWhiteSpace", {.args = {"-d", "-b", "\n\v\f\r3"}, .input = letters(12)},
        prints("WDQ CSB IUW TGN\n")},
    {"ColumnsBlankBeforeMinus", {.args = {"-d", "-c", " -1"}, .input = letters(100)},
        prints(matching("WDQCS BIUWT GN[A-Z]{3}( [A-Z]{5}){17}\n"))},
    {"ColumnsLeadingBlanks", {.args = {"-d", "-c", "  11"}, .input = letters(12)},
        prints("WDQCS BIUWT\nGN\n")},
    {"ColumnsTrailingJunk", {.args = {"-d", "-c", "11cols"}, .input = letters(12)},
        prints("WDQCS BIUWT\nGN\n")},
    {"BlockSizeEmpty", {.args = {"-b", ""}, .input = plain_ten},
        fails("quorvel: bad block size: \n")},
    {"BlockSizeBlank", {.args = {"-b", " \t"}, .input = plain_ten},
        fails("quorvel: bad block size:  \t\n")},
    {"BlockSizeMinusOnly", {.args = {"-b", "-"}, .input = plain_ten},
        fails("quorvel: bad block size: -\n")},
    {"BlockSizePlusOnly", {.args = {"-b", "+"}, .input = plain_ten},
        fails("quorvel: bad block size: +\n")},
    {"BlockSizeSignThenBlank", {.args = {"-b", "- 5"}, .input = plain_ten},
        fails("quorvel: bad block size: - 5\n")},
    {"BlockSizeWord", {.args = {"--blocks=five"}, .input = plain_ten},
        fails("quorvel: bad block size: five\n")},
    {"ColumnsEmpty", {.args = {"-c", ""}, .input = plain_ten},
        fails("quorvel: bad number of columns: \n")},
    {"ColumnsBlank", {.args = {"-c", "   "}, .input = plain_ten},
        fails("quorvel: bad number of columns:    \n")},
    {"ColumnsPlusOnly", {.args = {"-c", "+"}, .input = plain_ten},
        fails("quorvel: bad number of columns: +\n")},
    {"ColumnsMinusOnly", {.args = {"-c", "-"}, .input = plain_ten},
        fails("quorvel: bad number of columns: -\n")},
    {"ColumnsLetterFirst", {.args = {"--columns=x80"}, .input = plain_ten},
        fails("quorvel: bad number of columns: x80\n")},

    // Key phrases without letters leave the deck in its initial order
    {"EmptyKey", {.args = {"-k", ""}, .input = plain_ten}, prints(cipher_ten_line)},
    {"KeyWithoutLetters", {.args = {"-k", "2024 !?"}, .input = plain_ten}, prints(cipher_ten_line)},
    {"KeyOfHighBytesOnly", {.args = {"-k", high_bytes()}, .input = plain_ten},
        prints(cipher_ten_line)},

    // Direction options
    {"LaterEncryptWins", {.args = {"-d", "-e"}, .input = plain_ten}, prints(cipher_ten_line)},
    {"LaterDecryptWins", {.args = {"-e", "-d"}, .input = cipher_ten}, prints("AAAAA AAAAA\n")},
    {"LongDecrypt", {.args = {"--decrypt"}, .input = cipher_ten}, prints("AAAAA AAAAA\n")},
    {"AbbreviatedDecrypt", {.args = {"--d"}, .input = cipher_ten}, prints("AAAAA AAAAA\n")},
    {"AbbreviatedEncryptWins", {.args = {"-d", "--e"}, .input = plain_ten},
        prints(cipher_ten_line)},
    {"GroupedFlagsLastWins", {.args = {"-de"}, .input = plain_ten}, prints(cipher_ten_line)},
    {"GroupedWithAttachedNumber", {.args = {"-db3"}, .input = letters(12)},
        prints("WDQ CSB IUW TGN\n")},
    {"LongBlocksAbbreviatedNextWord", {.args = {"-d", "--bl", "3"}, .input = letters(12)},
        prints("WDQ CSB IUW TGN\n")},
    {"LongColumnsAbbreviatedEquals", {.args = {"-d", "--col=11"}, .input = letters(12)},
        prints("WDQCS BIUWT\nGN\n")},

    // Operands and the end of options
    {"DashReadsStandardInput", {.args = {"-"}, .input = plain_ten}, prints(cipher_ten_line)},
    {"OptionAfterOperand", {.args = {"-", "-d"}, .input = cipher_ten}, prints("AAAAA AAAAA\n")},
    {"DoubleDashThenDash", {.args = {"-d", "--", "-"}, .input = cipher_ten},
        prints("AAAAA AAAAA\n")},
    {"DoubleDashMakesOptionAFileName", {.args = {"--", "-d"}, .input = cipher_ten},
        fails("quorvel: -d: No such file or directory\n")},
    {"PosixlyCorrectStopsAtOperand",
        {.args = {"-", "-d"}, .input = cipher_ten, .extra_env = {"POSIXLY_CORRECT=1"}},
        fails("quorvel: you may specify only one input file\n")},
    {"PosixlyCorrectOptionsFirst",
        {.args = {"-d", "-"}, .input = cipher_ten, .extra_env = {"POSIXLY_CORRECT=1"}},
        prints("AAAAA AAAAA\n")},
    {"TwoOperands", {.args = {"one", "two"}, .input = plain_ten},
        fails("quorvel: you may specify only one input file\n")},
    {"DashThenOperand", {.args = {"-", "two"}, .input = plain_ten},
        fails("quorvel: you may specify only one input file\n")},
    {"OperandThenDash", {.args = {"one", "-"}, .input = plain_ten},
        fails("quorvel: you may specify only one input file\n")},
    {"MissingInputFile", {.args = {"missing.txt"}, .input = plain_ten},
        fails("quorvel: missing.txt: No such file or directory\n")},
    {"MissingInputFileWithOutput", {.args = {"missing.txt", "-o", "out.txt"}, .input = plain_ten},
        fails("quorvel: missing.txt: No such file or directory\n")},
    {"EmptyOperandIsAFileName", {.args = {""}, .input = plain_ten},
        fails("quorvel: : No such file or directory\n")},
    {"InputIsDirectory", {.args = {"."}, .input = plain_ten},
        fails("quorvel: .: Is a directory\n")},
    {"OutputIsDirectory", {.args = {"-o", "."}, .input = plain_ten},
        fails("quorvel: .: Is a directory\n")},
    {"OutputInMissingDirectory", {.args = {"--output=no/such/out.txt"}, .input = plain_ten},
        fails("quorvel: no/such/out.txt: No such file or directory\n")},

    // Help and version
    {"Help", {.args = {"--help"}}, prints(help_text)},
    {"HelpAbbreviated", {.args = {"--h"}}, prints(help_text)},
    {"HelpAfterOtherOptions", {.args = {"-d", "-k", "key", "-b", "3", "--help"}},
        prints(help_text)},
    {"Version", {.args = {"--version"}}, prints(version_text)},
    {"VersionAbbreviated", {.args = {"--v"}}, prints(version_text)},
    {"VersionPartlyAbbreviated", {.args = {"--vers"}}, prints(version_text)},
    {"HelpThenVersion", {.args = {"--help", "--version"}}, prints(help_text)},
    {"VersionThenHelp", {.args = {"--version", "--help"}}, prints(version_text)},
    {"SurplusOperandsDoNotStopHelp", {.args = {"one", "two", "--help"}}, prints(help_text)},
    {"SurplusOperandsDoNotStopVersion", {.args = {"one", "two", "three", "--version"}},
        prints(version_text)},
    {"MissingFileDoesNotStopHelp", {.args = {"missing.txt", "--help"}}, prints(help_text)},
    {"HelpEndsTheRunWhenMet", {.args = {"--help", "-b", "x"}}, prints(help_text)},
    {"VersionEndsTheRunWhenMet", {.args = {"--version", "--frobnicate"}}, prints(version_text)},
    {"BadNumberBeforeHelpWins", {.args = {"-b", "x", "--help"}},
        fails("quorvel: bad block size: x\n")},
    {"UnknownOptionBeforeHelpWins", {.args = {"-h", "--help"}}, rejected({"h"})},
    {"HelpAfterDoubleDashIsAFileName", {.args = {"--", "--help"}},
        fails("quorvel: --help: No such file or directory\n")},

    // Command lines that getopt_long rejects
    {"ShortHIsUnknown", {.args = {"-h"}, .input = plain_ten}, rejected({"h"})},
    {"ShortVIsUnknown", {.args = {"-v"}, .input = plain_ten}, rejected({"v"})},
    {"UnknownInGroup", {.args = {"-dx"}, .input = plain_ten}, rejected({"x"})},
    {"UnknownLongOption", {.args = {"--frobnicate"}, .input = plain_ten}, rejected({"frobnicate"})},
    {"LongNamesAreCaseSensitive", {.args = {"--HELP"}}, rejected({"HELP"})},
    {"MissingKeyArgument", {.args = {"-k"}, .input = plain_ten}, rejected({"argument", "k"})},
    {"MissingBlocksArgument", {.args = {"-d", "-b"}, .input = plain_ten},
        rejected({"argument", "b"})},
    {"MissingLongKeyArgument", {.args = {"--key"}, .input = plain_ten},
        rejected({"argument", "key"})},
    {"MissingOutputArgument", {.args = {"--out"}, .input = plain_ten},
        rejected({"argument", "output"})},
    {"ArgumentToFlag", {.args = {"--decrypt=yes"}, .input = plain_ten},
        rejected({"argument", "decrypt"})},
    {"ArgumentToHelp", {.args = {"--help=me"}}, rejected({"argument", "help"})},
};
// clang-format on

// Files and the standard streams.
const file_setup msg = file("msg.txt", plain_ten + "\n");
// What an output file held before: longer than the new text, so that a file
// rewritten without being cut would show its old tail.
const std::string longer_old_text = "old contents that are longer than the new ones\n";

// clang-format off
const std::vector<cli_case> stream_cases = {
    {"WriteFailureOnStandardOutput", {.args = {"msg.txt"}, .stdout_file = "/dev/full"},
        fails("quorvel: standard output: No space left on device\n"), {msg}},
    {"WriteFailureOfHelp", {.args = {"--help"}, .stdout_file = "/dev/full"},
        fails("quorvel: standard output: No space left on device\n")},
    {"WriteFailureOfVersion", {.args = {"--version"}, .stdout_file = "/dev/full"},
        fails("quorvel: standard output: No space left on device\n")},
    // Only the close can tell that the last bytes did not reach the output:
    // the text or the letters have gone out, and the failed close is still
    // reported.
    {"CloseFailureOfHelp", {.args = {"--help"}},
        {exactly(help_text), exactly("quorvel: standard output: Input/output error\n"), 1},
        {}, {}, close_fails(1, "error=EIO")},
    {"CloseFailureOfVersion", {.args = {"--version"}},
        {exactly(version_text), exactly("quorvel: standard output: Input/output error\n"), 1},
        {}, {}, close_fails(1, "error=EIO")},
    {"CloseFailureOfStandardOutput", {.args = {"msg.txt"}},
        {exactly(cipher_ten_line), exactly("quorvel: standard output: Input/output error\n"), 1},
        {msg}, {}, close_fails(1, "error=EIO")},
    {"WriteFailureNamesOutputFile", {.args = {"msg.txt", "-o", "/dev/full"}},
        fails("quorvel: /dev/full: No space left on device\n"), {msg}},
    // A write that returns 0 leaves errno as it was: the failure is still
    // reported as one, never as "Success". The run's first write is the
    // output file's, whatever descriptor it got.
    {"WriteOfNothingNamesOutputFile", {.args = {"msg.txt", "-o", "out"}},
        fails("quorvel: out: Input/output error\n"), {msg}, {},
        first_write_returns_zero(any_descriptor)},
    {"WriteOfNothingOnStandardOutput", {.args = {"msg.txt"}},
        fails("quorvel: standard output: Input/output error\n"), {msg}, {},
        first_write_returns_zero(1)},
    // Endless input: only stopping at the first failed write can end the run.
    {"WriteFailureStopsReadingAtOnce", {.stdin_file = "/dev/urandom", .stdout_file = "/dev/full"},
        fails("quorvel: standard output: No space left on device\n")},
    {"ClosedStandardOutput", {.args = {"msg.txt"}, .stdout_closed = true},
        fails("quorvel: standard output: Bad file descriptor\n"), {msg}},
    {"VersionToClosedStandardOutput", {.args = {"--version"}, .stdout_closed = true},
        fails("quorvel: standard output: Bad file descriptor\n")},
    {"DirectoryOnStandardInput", {.stdin_file = "."}, fails("quorvel: -: Is a directory\n")},
    {"DirectoryInputWithOutputFile", {.args = {"letters", "-o", "out.txt"}},
        fails("quorvel: letters: Is a directory\n"), {directory("letters")}},
    {"ClosedStandardInput", {.stdin_closed = true}, fails("quorvel: -: Bad file descriptor\n")},
    {"ClosedStandardInputDash", {.args = {"-"}, .stdin_closed = true},
        fails("quorvel: -: Bad file descriptor\n")},
    {"ClosedStandardInputCreatesNoOutputFile", {.args = {"-o", "out.txt"}, .stdin_closed = true},
        fails("quorvel: -: Bad file descriptor\n"), {}, {absent("out.txt")}},
    {"NamedInputNeedsNoStandardInput", {.args = {"msg.txt"}, .stdin_closed = true},
        prints(cipher_ten_line), {msg}},
    {"MissingInputCreatesNoOutputFile", {.args = {"missing.txt", "-o", "out.txt"}},
        fails("quorvel: missing.txt: No such file or directory\n"), {}, {absent("out.txt")}},
    {"DevNullOnBothStandardStreams", {.stdin_file = "/dev/null", .stdout_file = "/dev/null"},
        prints("")},
    {"DistinctRegularFilesOnStandardStreams", {.stdin_file = "msg.txt", .stdout_file = "log.txt"},
        prints(""), {msg, file("log.txt", "earlier\n")},
        {holds("log.txt", "earlier\n" + cipher_ten_line)}},
    {"OutputFileIsReplaced", {.args = {"msg.txt", "-o", "out.txt"}},
        prints(""), {msg, file("out.txt", longer_old_text)}, {holds("out.txt", cipher_ten_line)}},
    {"OutputDashIsAFileName", {.args = {"-o", "-"}, .input = plain_ten},
        prints(""), {}, {holds("-", cipher_ten_line)}},
};
// clang-format on

// A reader that has gone away: like any filter, the program dies of SIGPIPE,
// unless it was started with SIGPIPE ignored; then the write fails and is
// reported.
// clang-format off
const std::vector<cli_case> closed_pipe_cases = {
    {"KillsByDefault", {.args = {"msg.txt"}, .stdout_reader_gone = true},
        killed_by(SIGPIPE), {msg}},
    {"ReportedWhenSigpipeIgnored",
        {.args = {"msg.txt"}, .stdout_reader_gone = true, .sigpipe_ignored = true},
        fails("quorvel: standard output: Broken pipe\n"), {msg}},
    // Endless input: only stopping at the first failed write can end the run.
    {"ReportedAtOnceWhenSigpipeIgnored",
        {.stdin_file = "/dev/urandom", .stdout_reader_gone = true, .sigpipe_ignored = true},
        fails("quorvel: standard output: Broken pipe\n")},
};
// clang-format on

// A write beyond the file size limit: the program dies of SIGXFSZ, unless it
// was started with SIGXFSZ ignored; then the write fails and is reported.
const file_setup long_text = file("long.txt", letters(5000));
constexpr rlim_t one_kib = 1024;

// clang-format off
const std::vector<cli_case> file_size_limit_cases = {
    {"KillsByDefault", {.args = {"long.txt", "-o", "out"}, .file_size_limit = one_kib},
        killed_by(SIGXFSZ), {long_text}},
    {"ReportedWhenSigxfszIgnored",
        {.args = {"long.txt", "-o", "out"}, .sigxfsz_ignored = true, .file_size_limit = one_kib},
        fails("quorvel: out: File too large\n"), {long_text}},
    {"StandardOutputReportedWhenSigxfszIgnored",
        {.args = {"long.txt"}, .stdout_file = "out", .sigxfsz_ignored = true,
            .file_size_limit = one_kib},
        fails("quorvel: standard output: File too large\n"), {long_text, file("out", "")}},
};
// clang-format on

// Input and output that are one file: the run must stop before the file is
// truncated or appended to.
constexpr std::chrono::seconds short_time_limit{5};
const file_setup file_f = file("f", plain_ten + "\n");

// clang-format off
const std::vector<cli_case> same_file_cases = {
    {"OutputOptionIsStandardInput", {.args = {"-o", "f"}, .stdin_file = "f"},
        fails(same_file_refusal("-", "f")), {file_f}, {unchanged("f")}},
    {"DashOperandIsOutputOption", {.args = {"-", "-o", "f"}, .stdin_file = "f"},
        fails(same_file_refusal("-", "f")), {file_f}, {unchanged("f")}},
    {"InputOperandIsStandardOutput", {.args = {"f"}, .stdout_file = "f"},
        fails(same_file_refusal("f", "standard output")), {file_f},
        {unchanged("f")}},
    {"StandardInputIsStandardOutput", {.stdin_file = "f", .stdout_file = "f"},
        fails(same_file_refusal("-", "standard output")), {file_f},
        {unchanged("f")}},
    {"BothNamed", {.args = {"f", "-o", "f"}},
        fails(same_file_refusal("f", "f")), {file_f}, {unchanged("f")}},
    {"OutputIsHardLink", {.args = {"f", "-o", "g"}},
        fails(same_file_refusal("f", "g")), {file_f, hard_link("g", "f")},
        {unchanged("f")}},
    {"HardLinkOnStandardInput", {.args = {"-o", "g"}, .stdin_file = "f"},
        fails(same_file_refusal("-", "g")), {file_f, hard_link("g", "f")},
        {unchanged("f")}},
    {"OutputIsSymlink", {.args = {"f", "-o", "g"}},
        fails(same_file_refusal("f", "g")), {file_f, symbolic_link("g", "f")},
        {unchanged("f")}},
    // The names are compared through links, before anything is opened:
    // opening the FIFO would wait for a writer that never comes.
    {"OutputIsSymlinkToFifoInput", {.args = {"fifo", "-o", "link"}},
        fails(same_file_refusal("fifo", "link")),
        {fifo("fifo"), symbolic_link("link", "fifo")}},
    {"InputIsSymlink", {.args = {"g", "--output=f"}},
        fails(same_file_refusal("g", "f")), {file_f, symbolic_link("g", "f")},
        {unchanged("f")}},
    // One pipe or FIFO on both sides: the run would read its own output and
    // never the end of its input. The short limit only stops such a run.
    {"PipeInputIsOutputOption",
        {.args = {"-o", "/dev/stdin"}, .input = "abc\n", .time_limit = short_time_limit},
        fails(same_file_refusal("-", "/dev/stdin"))},
    {"FifoInputIsOutputOption",
        {.args = {"-o", "p"}, .stdin_file = "p", .stdin_read_write = true,
            .time_limit = short_time_limit},
        fails(same_file_refusal("-", "p")), {fifo("p")}},
    {"FifoOnBothStandardStreams",
        {.stdin_file = "p", .stdout_file = "p", .stdin_read_write = true,
            .time_limit = short_time_limit},
        fails(same_file_refusal("-", "standard output")), {fifo("p")}},
};
// clang-format on

// An input that cannot be read is found before the output is cut, so an
// existing output file keeps every byte. A closed standard error gets
// /dev/null, so that no file the program opens takes descriptor 2 and no
// diagnostic lands in the output.
const std::string kept_bytes("KEEP\0\xff\n", 7); // bytes no run writes
const file_setup kept_output = file("out.txt", kept_bytes);
const file_setup dir_d = directory("d");

// clang-format off
const std::vector<cli_case> kept_output_cases = {
    {"DirectoryOperand", {.args = {"d", "-o", "out.txt"}},
        fails("quorvel: d: Is a directory\n"), {dir_d, kept_output}, {unchanged("out.txt")}},
    {"DirectoryOnStandardInput", {.args = {"-o", "out.txt"}, .stdin_file = "d"},
        fails("quorvel: -: Is a directory\n"), {dir_d, kept_output}, {unchanged("out.txt")}},
    {"DirectoryOnDashOperand", {.args = {"-", "-o", "out.txt"}, .stdin_file = "d"},
        fails("quorvel: -: Is a directory\n"), {dir_d, kept_output}, {unchanged("out.txt")}},
    {"DirectoryCreatesNoOutput", {.args = {"-o", "out.txt"}, .stdin_file = "d"},
        fails("quorvel: -: Is a directory\n"), {dir_d}, {absent("out.txt")}},
    // Reading a descriptor open for writing only fails with EBADF.
    {"WriteOnlyStandardInput",
        {.args = {"-o", "out.txt"}, .stdin_file = "msg.txt", .stdin_write_only = true},
        fails("quorvel: -: Bad file descriptor\n"), {msg, kept_output}, {unchanged("out.txt")}},
    {"ClosedStandardErrorDirectoryInput",
        {.args = {"-o", "out.txt"}, .stdin_file = "d", .stderr_closed = true},
        fails(""), {dir_d, kept_output}, {unchanged("out.txt")}},
    {"ClosedStandardErrorDirectoryCreatesNoOutput",
        {.args = {"-o", "out.txt"}, .stdin_file = "d", .stderr_closed = true},
        fails(""), {dir_d}, {absent("out.txt")}},
    // A process's memory read from address 0, which is never mapped, and a
    // pipe whose first read fails: failures that only the first read shows,
    // after the output has been opened. As standard input /proc/self/mem is
    // opened by the test, so it is the test process's memory that the run
    // reads; named on the command line, the program opens it itself and
    // reads its own. The output is cut only once that read has brought data
    // or the end of the input. The closed standard error must keep the
    // diagnostic out of out.txt.
    {"ReadErrorAfterOutputOpened", {.args = {"-o", "out.txt"}, .stdin_file = "/proc/self/mem"},
        fails("quorvel: -: Input/output error\n"), {kept_output}, {unchanged("out.txt")}},
    {"ReadErrorOfNamedInput", {.args = {"/proc/self/mem", "-o", "out.txt"}},
        fails("quorvel: /proc/self/mem: Input/output error\n"), {kept_output},
        {unchanged("out.txt")}},
    {"ClosedStandardErrorReadError",
        {.args = {"-o", "out.txt"}, .stdin_file = "/proc/self/mem", .stderr_closed = true},
        fails(""), {kept_output}, {unchanged("out.txt")}},
    {"FirstReadOfPipeFails", {.args = {"-o", "out.txt"}},
        fails("quorvel: -: Input/output error\n"), {kept_output}, {unchanged("out.txt")},
        failing_call{0, 1}},
    {"EmptyInputStillReplacesOutput", {.args = {"-o", "out.txt"}},
        prints(""), {kept_output}, {holds("out.txt", "\n")}},
    // A descriptor that only names a file (O_PATH) cannot be read: it is
    // refused, like a write-only one, before the output is opened at all.
    {"PathOnlyStandardInput",
        {.args = {"-o", "out.txt"}, .stdin_file = "msg.txt", .stdin_path_only = true},
        fails("quorvel: -: Bad file descriptor\n"), {msg, kept_output}, {unchanged("out.txt")}},
    {"PathOnlyStandardInputCreatesNoOutput",
        {.args = {"-o", "out.txt"}, .stdin_file = "msg.txt", .stdin_path_only = true},
        fails("quorvel: -: Bad file descriptor\n"), {msg}, {absent("out.txt")}},
    // A directory is one whatever the descriptor may do with it: its kind is
    // looked at before the descriptor's access mode.
    {"PathOnlyDirectoryOnStandardInput",
        {.args = {"-o", "out.txt"}, .stdin_file = "d", .stdin_path_only = true},
        fails("quorvel: -: Is a directory\n"), {dir_d, kept_output}, {unchanged("out.txt")}},
    // /dev/null goes on descriptor 2 only: closed standard input and output
    // still fail as closed, instead of reading or writing /dev/null.
    {"ClosedStandardErrorAndInput",
        {.args = {"-o", "out.txt"}, .stdin_closed = true, .stderr_closed = true},
        fails(""), {}, {absent("out.txt")}},
    {"ClosedStandardErrorAndOutput",
        {.args = {"msg.txt"}, .stdout_closed = true, .stderr_closed = true},
        fails(""), {msg}},
    {"ClosedStandardErrorSuccess", {.args = {"msg.txt", "-o", "out.txt"}, .stderr_closed = true},
        prints(""), {msg, kept_output}, {holds("out.txt", cipher_ten_line)}},
};
// clang-format on

// The output file is opened without truncation and cut only once it is
// known not to be the input; it must still behave as a file opened for
// writing always has: new files get 0666 less the umask, an existing one is
// rewritten in place (a hard link sees the new text, the mode stays), and a
// device is written as it is.
constexpr fs::perms rw_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
constexpr fs::perms rw_o = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
constexpr fs::perms rw_rw_r = rw_r | fs::perms::group_write | fs::perms::others_read;

// clang-format off
const std::vector<cli_case> output_opening_cases = {
    {"NewFileGetsModeLessUmask", {.args = {"msg.txt", "-o", "new.txt"}, .umask = 027},
        prints(""), {msg}, {holds("new.txt", cipher_ten_line, rw_r)}},
    // 0644 would pass under 027 as well; 002 tells them apart.
    {"NewFileModeUnderUmask002", {.args = {"msg.txt", "-o", "new.txt"}, .umask = 002},
        prints(""), {msg}, {holds("new.txt", cipher_ten_line, rw_rw_r)}},
    {"ExistingFileIsRewrittenInPlace", {.args = {"msg.txt", "-o", "out.txt"}},
        prints(""),
        {msg, file("out.txt", longer_old_text, rw_o), hard_link("alias.txt", "out.txt")},
        {holds("out.txt", cipher_ten_line, rw_o), holds("alias.txt", cipher_ten_line)}},
    {"DeviceIsNotTruncated", {.args = {"msg.txt", "-o", "/dev/null"}}, prints(""), {msg}},
    {"SameDeviceOnBothSidesRefused", {.args = {"/dev/null", "-o", "/dev/null"}},
        fails(same_file_refusal("/dev/null", "/dev/null"))},
};
// clang-format on

// The program's name in diagnostics: argv[0] in its own messages, the fixed
// name in the "Try" line and the texts.
// clang-format off
const std::vector<cli_case> program_name_cases = {
    {"DiagnosticsStartWithArgv0", {.args = {"-b", "x"}, .argv0 = quorvel_binary},
        fails(std::string(quorvel_binary) + ": bad block size: x\n")},
    {"TryLineUsesFixedName", {.args = {"-h"}, .argv0 = "renamed"}, rejected({"h"}, "renamed")},
    {"HelpUsesFixedName", {.args = {"--help"}, .argv0 = "renamed"}, prints(help_text)},
    {"VersionUsesFixedName", {.args = {"--version"}, .argv0 = "renamed"}, prints(version_text)},
    // Linux (since 5.18) hands a program started with an empty argument
    // vector a single empty argument instead; either way it must run as a filter.
    {"EmptyArgumentVectorStillFilters", {.input = plain_ten, .empty_argv = true},
        prints(cipher_ten_line)},
    {"EmptyArgumentVectorInMessages", {.stdin_closed = true, .empty_argv = true},
        fails(matching("(quorvel)?: -: Bad file descriptor\n"))},
};
// clang-format on

// An output file is cut only once the input has given its first letter, or
// its end: the non-letters before it are read and skipped first, so that a
// read that fails among them still leaves the file as it was. The read that
// fails is the one after the non-letters (or after the first buffer of them).
const file_setup precious_out = file("out", "precious\n");
const std::string no_letters = "1234 ,.;\n";
// More than the program's input buffer (8 KiB) holds.
const std::string many_non_letters(10000, ',');
// Written to the pipe at once, so read at once: the second read is the one
// after the letters.
const std::string seven_letters = letters(7) + "\n";
const std::string seven_letters_written = cipher_ten_blocks.substr(0, 8);

// clang-format off
const std::vector<cli_case> first_letter_cases = {
    {"NonLettersThenReadErrorKeepOutput", {.args = {"-o", "out"}, .input = no_letters},
        fails("quorvel: -: Input/output error\n"), {precious_out}, {unchanged("out")},
        failing_call{0, 2}},
    {"BuffersOfNonLettersThenReadErrorKeepOutput",
        {.args = {"-o", "out"}, .input = many_non_letters},
        fails("quorvel: -: Input/output error\n"), {precious_out}, {unchanged("out")},
        failing_call{0, 2}},
    {"NonLettersThenLettersReplaceOutput",
        {.args = {"-o", "out"}, .input = no_letters + plain_ten + "\n"},
        prints(""), {precious_out}, {holds("out", cipher_ten_line)}},
    {"BuffersOfNonLettersThenLettersReplaceOutput",
        {.args = {"-o", "out"}, .input = many_non_letters + plain_ten},
        prints(""), {precious_out}, {holds("out", cipher_ten_line)}},
    {"NonLettersThenEndReplaceOutput", {.args = {"-o", "out"}, .input = no_letters},
        prints(""), {precious_out}, {holds("out", "\n")}},
    // A read that fails after letters: they go out as they would had the
    // input ended there, but unpadded and without the last newline, and
    // the output file, cut at the first letter, holds them. The message
    // gives the read's own error, also when writing those letters fails.
    {"LettersThenReadErrorWriteThem", {.input = seven_letters},
        {exactly(seven_letters_written), exactly("quorvel: -: Input/output error\n"), 1},
        {}, {}, failing_call{0, 2}},
    {"LettersThenReadErrorReplaceOutput", {.args = {"-o", "out"}, .input = seven_letters},
        fails("quorvel: -: Input/output error\n"), {file("out", longer_old_text)},
        {holds("out", seven_letters_written)}, failing_call{0, 2}},
    {"LettersThenReadErrorNamedWhenTheirWriteFails",
        {.input = seven_letters, .stdout_file = "/dev/full"},
        fails("quorvel: -: Input/output error\n"), {}, {}, failing_call{0, 2}},
    {"LettersThenOtherReadError", {.input = seven_letters},
        {exactly(seven_letters_written), exactly("quorvel: -: No such device or address\n"), 1},
        {}, {}, failing_call{.fd = 0, .nth = 2, .fault = "error=ENXIO"}},
};
// clang-format on

// Behaviours that are easy to break in one line: the read and write modes
// of standard input, a read that fails after the first letters, FIFOs as
// output, the mode of a new file without a umask, standard streams that are
// not regular files, the sign of a number, the layout options, an output
// left empty, a write that fails among the letters, and a named input
// beside a standard input that cannot be read.
constexpr fs::perms rw_rw_rw = rw_rw_r | fs::perms::others_write;

// clang-format off
const std::vector<cli_case> pinned_cases = {
    {"WriteOnlyStandardInputCreatesNoOutput",
        {.args = {"-o", "new.txt"}, .stdin_file = "msg.txt", .stdin_write_only = true},
        fails("quorvel: -: Bad file descriptor\n"), {msg},
        {absent("new.txt"), unchanged("msg.txt")}},
    {"ReadWriteStandardInputIsRead",
        {.args = {"-o", "out.txt"}, .stdin_file = "msg.txt", .stdin_read_write = true},
        prints(""), {msg}, {holds("out.txt", cipher_ten_line), unchanged("msg.txt")}},
    {"ReadErrorAfterLettersNamesTheInput", {.args = {"-o", "out.txt"}, .input = letters(7) + "\n"},
        fails("quorvel: -: Input/output error\n"), {}, {}, failing_call{0, 2}},
    {"FifoOutputIsNotCut",
        {.args = {"msg.txt", "-o", "p"}, .fifo_reader = fifo_reader_request{"p", "got"}},
        prints(""), {msg, fifo("p")}, {holds("got", cipher_ten_line)}},
    {"FifoOutputWaitsForItsReader",
        {.args = {"msg.txt", "-o", "p"},
            .fifo_reader = fifo_reader_request{"p", "got", std::chrono::seconds(1)}},
        prints(""), {msg, fifo("p")}, {holds("got", cipher_ten_line)}},
    {"NewFileModeWithoutUmask", {.args = {"msg.txt", "-o", "new.txt"}, .umask = 0},
        prints(""), {msg}, {holds("new.txt", cipher_ten_line, rw_rw_rw)}},
    {"DevNullStandardInputAndOutputOption",
        {.args = {"-o", "/dev/null"}, .stdin_file = "/dev/null"}, prints("")},
    {"DevNullOperandAndStandardOutput", {.args = {"/dev/null"}, .stdout_file = "/dev/null"},
        prints("")},
    {"MinusNegatesModulo2To32",
        {.args = {"-d", "-b", "-4294967291", "-c", "11"}, .input = letters(12)},
        prints("WDQCS BIUWT\nGN\n")},
    {"BlockSizeTwoSigns", {.args = {"-b", "+-3"}, .input = plain_ten},
        fails("quorvel: bad block size: +-3\n")},
    {"ColumnsTwoSigns", {.args = {"-c", "--3"}, .input = plain_ten},
        fails("quorvel: bad number of columns: --3\n")},
    {"ColumnsAsNextWord", {.args = {"--columns", "11", "twelve.txt"}},
        prints(matching(cipher_ten_blocks + "\nUN[A-Z]{3}\n")), {file("twelve.txt", letters(12))}},
    {"OneColumnOneBlockPerLine", {.args = {"-c", "1", "msg.txt"}},
        prints(cipher_ten.substr(0, 5) + "\n" + cipher_ten.substr(5) + "\n"), {msg}},
    // Nothing to write, not even a newline: the old contents still go.
    {"NothingWrittenEmptiesOutput",
        {.args = {"-c", "0", "-o", "out"}, .stdin_file = "/dev/null"},
        prints(""), {file("out", "old\n")}, {holds("out", "")}},
    // Past the first buffer the write that fails is one of the letters',
    // not the last flush.
    {"BrokenPipeAfterFirstBuffer",
        {.input = letters(20000), .stdout_reader_gone = true, .sigpipe_ignored = true},
        fails("quorvel: standard output: Broken pipe\n")},
    // As `quorvel msg.txt 0>/dev/null' leaves it: standard input taken and
    // open for writing only, so that the named file is not descriptor 0.
    {"NamedInputBesideWriteOnlyStandardInput",
        {.args = {"msg.txt"}, .stdin_file = "/dev/null", .stdin_write_only = true},
        prints(cipher_ten_line), {msg}},
};
// clang-format on

class CliTable : public QuorvelTest, public testing::WithParamInterface<cli_case> {};

TEST_P(CliTable, Run)
{
    const cli_case &c = GetParam();
    run_result r;
    if (c.call_fails.has_value()) {
        failing_call_runs runs;
        run_failing_call(c.run, *c.call_fails, c.files, &runs);
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        r = runs.failed;
    } else {
        make_all(c.files);
        r = run(c.run);
    }
    expect_text(r.out, c.expect.out, "standard output");
    expect_text(r.err, c.expect.err, "standard error");
    EXPECT_EQ(r.status, c.expect.status);
    for (const file_check &f : c.afterwards) {
        expect_file(f, c.files);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CliTable, testing::ValuesIn(cli_cases), by_name{});
INSTANTIATE_TEST_SUITE_P(Streams, CliTable, testing::ValuesIn(stream_cases), by_name{});
INSTANTIATE_TEST_SUITE_P(FileSizeLimit, CliTable, testing::ValuesIn(file_size_limit_cases),
                         by_name{});
INSTANTIATE_TEST_SUITE_P(ClosedPipe, CliTable, testing::ValuesIn(closed_pipe_cases), by_name{});
INSTANTIATE_TEST_SUITE_P(SameFile, CliTable, testing::ValuesIn(same_file_cases), by_name{});
INSTANTIATE_TEST_SUITE_P(KeptOutput, CliTable, testing::ValuesIn(kept_output_cases), by_name{});
INSTANTIATE_TEST_SUITE_P(OutputOpening, CliTable, testing::ValuesIn(output_opening_cases),
                         by_name{});
INSTANTIATE_TEST_SUITE_P(ProgramName, CliTable, testing::ValuesIn(program_name_cases), by_name{});
INSTANTIATE_TEST_SUITE_P(FirstLetter, CliTable, testing::ValuesIn(first_letter_cases), by_name{});
INSTANTIATE_TEST_SUITE_P(Pinned, CliTable, testing::ValuesIn(pinned_cases), by_name{});

// ---------------------------------------------------------------------------
// Spellings of the same command line: the form under test must give the
// output of the plain form, and a contrasting command line a different one,
// which shows that the spelled option really took effect.

struct spelling_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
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

INSTANTIATE_TEST_SUITE_P(Cases, Spellings, testing::ValuesIn(spelling_cases), by_name{});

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
    return ::read_file("/proc/" + std::to_string(pid) + "/cmdline");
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
    spawn(quorvel_binary, {.args = args}, dir_, &child);
    ASSERT_GE(child.to_stdin, 0);

    // Until the exec, the file shows the test program's own command line.
    const auto last_phrase_wiped = [&](const std::string &cmdline) {
        return cmdline.size() == wiped.size() &&
               cmdline.ends_with(wiped.substr(wiped.rfind("--k=")));
    };
    const auto deadline = std::chrono::steady_clock::now() + child_time_limit;
    std::string cmdline = read_cmdline(child.pid);
    while (!last_phrase_wiped(cmdline) && !has_exited(child.pid) &&
           std::chrono::steady_clock::now() < deadline) {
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

// ---------------------------------------------------------------------------
// Non-blocking pipes, as a parent that set O_NONBLOCK on them hands them
// down: the run waits for them as for any other pipe, and gives what the
// same run gives with blocking ones.

struct nonblocking_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    run_request run;
    std::size_t output_size; // of what the run prints
};

using std::chrono_literals::operator""ms;

// 240,000 letters print as 288,000 bytes: far more than a pipe holds, so
// that a reader that starts late finds the writes waiting.
const std::string many_letters = letters(240000);
constexpr std::size_t many_letters_printed = 288000;

// clang-format off
const std::vector<nonblocking_case> nonblocking_cases = {
    {"InputWhoseWriterPauses",
        {.input = "abc", .stdin_nonblocking = true, .input_chunks = {"def"}, .input_pause = 300ms},
        12},
    {"OutputWhoseReaderStartsLate",
        {.input = many_letters, .stdout_nonblocking = true, .stdout_read_delay = 500ms},
        many_letters_printed},
    {"PausedInputToOutputFile",
        {.args = {"-o", "out"}, .input = many_letters.substr(0, 100000), .stdin_nonblocking = true,
            .input_chunks = {many_letters.substr(100000)}, .input_pause = 300ms},
        0},
    // The first piece is all written while the run waits for its reader, so
    // the pause outlasts the reader's delay: then the run finds the input
    // empty too once the reader has come.
    {"PausedInputLateOutput",
        {.input = many_letters.substr(0, 100000), .stdin_nonblocking = true,
            .input_chunks = {many_letters.substr(100000)}, .input_pause = 800ms,
            .stdout_nonblocking = true, .stdout_read_delay = 500ms},
        many_letters_printed},
};
// clang-format on

// A reader that takes standard output a thousand bytes at a time leaves a
// pipe's page part-read, so that a write finds room for only part of what
// it asks: a non-blocking one comes back short then, and a blocking one
// when the run is stopped and continued, as job control does, while it
// waits for the rest. The late start fills the pipe before the reader
// comes. 100,000 letters print as 120,000 bytes, more than a pipe holds.
// The stops come every fifth read: a traced run, which its tracer must let
// go on after each, is then back in its write before the next one comes.
const std::string short_write_letters = letters(100000);
constexpr std::size_t short_write_printed = 120000;

// clang-format off
const std::vector<nonblocking_case> short_write_cases = {
    {"NonBlockingOutputReadInPieces",
        {.input = short_write_letters, .stdout_nonblocking = true, .stdout_read_delay = 300ms,
            .stdout_read_size = 1000, .stdout_read_pause = 1ms},
        short_write_printed},
    {"BlockingOutputReadInPieces",
        {.input = short_write_letters, .stdout_read_delay = 300ms, .stdout_read_size = 1000,
            .stdout_read_pause = 1ms},
        short_write_printed},
    {"BlockingOutputStoppedWhileItWaits",
        {.input = short_write_letters, .stdout_read_delay = 300ms, .stdout_read_size = 1000,
            .stdout_read_pause = 1ms, .stdout_stop_every = 5},
        short_write_printed},
};
// clang-format on

// The same run with blocking pipes: all of its input at once, its output
// read as it comes, as much at a time as there is.
run_request blocking(run_request request)
{
    for (const std::string &chunk : request.input_chunks) {
        request.input += chunk;
    }
    request.input_chunks.clear();
    request.stdin_nonblocking = false;
    request.stdout_nonblocking = false;
    request.stdout_read_delay = {};
    request.stdout_read_size = 0;
    request.stdout_read_pause = {};
    request.stdout_stop_every = 0;
    return request;
}

// Where two texts first differ, for a failure message that does not show
// hundreds of kilobytes.
std::string first_difference(const std::string &got, const std::string &expected)
{
    const auto [g, e] = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (g == got.end() && e == expected.end()) {
        return "none";
    }
    return "at byte " + std::to_string(g - got.begin()) + " of " + std::to_string(got.size()) +
           " (expected " + std::to_string(expected.size()) + ")";
}

bool nonblocking(int status_flags)
{
    return status_flags >= 0 && (status_flags & O_NONBLOCK) != 0;
}

// What the harness did as the request asked, whatever the program does:
// the non-blocking flag on the run's own ends of its pipes (not on the
// test's, which would leave the run's blocking), and standard output read
// in pieces no larger than asked.
void expect_pipes_as_asked(const run_request &request, const stream_record &streams)
{
    EXPECT_EQ(nonblocking(streams.stdin_flags), request.stdin_nonblocking)
        << "the non-blocking flag of the run's standard input";
    EXPECT_EQ(nonblocking(streams.stdout_flags), request.stdout_nonblocking)
        << "the non-blocking flag of the run's standard output";
    if (request.stdout_read_size != 0) {
        EXPECT_LE(streams.largest_stdout_read, request.stdout_read_size)
            << "standard output was read in larger pieces than asked";
    }
}

// What the trace of a run must show for the run to have met the pipes as
// its request set them up: a read that found the non-blocking input empty,
// a write that found the non-blocking output full, the run seen stopped,
// and a write to the part-read output that came back short where a
// non-blocking write or a stop makes one. Which was not met, or nothing.
std::string unmet_condition(const run_request &request, const run_result &r,
                            const std::string &trace)
{
    if (request.stdin_nonblocking && !failed_with(trace, "read", STDIN_FILENO, "EAGAIN")) {
        return "no read of standard input found its non-blocking pipe empty (EAGAIN)";
    }
    if (request.stdout_nonblocking && !failed_with(trace, "write", STDOUT_FILENO, "EAGAIN")) {
        return "no write to standard output found its non-blocking pipe full (EAGAIN)";
    }
    if (request.stdout_stop_every != 0 && r.streams.stops == 0) {
        return "the run was never seen stopped";
    }
    if (request.stdout_read_size != 0 &&
        (request.stdout_nonblocking || request.stdout_stop_every != 0) &&
        !short_write_seen(trace, STDOUT_FILENO)) {
        return "no write to standard output came back short";
    }
    return {};
}

class PipeComparison : public QuorvelTest, public testing::WithParamInterface<nonblocking_case> {
  protected:
    void expect_same_as_blocking_run() const;
};

// The run is compared with the blocking one first, traced or not: a
// difference is a failure whatever the run met. Only then is it skipped
// where its trace cannot show that it met what it was set up to meet.
void PipeComparison::expect_same_as_blocking_run() const
{
    const nonblocking_case &c = GetParam();
    const run_request plain = blocking(c.run);
    const run_result expected = run(plain);
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_EQ(expected.out.size(), c.output_size);
    expect_pipes_as_asked(plain, expected.streams);
    const std::optional<std::string> expected_file = read_file("out");
    fs::remove(path("out"));

    const watched_run watched = run_traced_if_possible(c.run);
    const run_result &r = watched.result;
    expect_pipes_as_asked(c.run, r.streams);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == expected.out)
        << "standard output differs " << first_difference(r.out, expected.out);
    EXPECT_EQ(read_file("out"), expected_file);
    if (!watched.untraced.empty()) {
        GTEST_SKIP() << "what the run met cannot be seen: " << watched.untraced;
    }
    const std::string unmet = unmet_condition(c.run, r, watched.trace);
    if (!unmet.empty()) {
        GTEST_SKIP() << "the run did not meet the pipes as set up: " << unmet;
    }
}

class NonBlocking : public PipeComparison {};

TEST_P(NonBlocking, SameAsBlockingRun)
{
    expect_same_as_blocking_run();
}

INSTANTIATE_TEST_SUITE_P(Pipes, NonBlocking, testing::ValuesIn(nonblocking_cases), by_name{});

class ShortWrites : public PipeComparison {};

TEST_P(ShortWrites, SameAsPlainRun)
{
    expect_same_as_blocking_run();
}

INSTANTIATE_TEST_SUITE_P(Pipes, ShortWrites, testing::ValuesIn(short_write_cases), by_name{});

// The output named by -o is kept while the input has nothing to give: the
// run waits for its first letter, then goes on as usual.
class NonBlockingInput : public QuorvelTest {};

TEST_F(NonBlockingInput, EmptyPipeKeepsOutputUntilFirstLetter)
{
    write_file("out", "precious\n");
    child_process child;
    spawn(quorvel_binary, {.args = {"-o", "out"}, .stdin_nonblocking = true}, dir_, &child);
    EXPECT_TRUE(nonblocking(child.streams.stdin_flags))
        << "the run's standard input was handed down blocking";
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(has_exited(child.pid)) << "the run did not wait for its input";
    EXPECT_EQ(read_file("out"), "precious\n");

    const run_result r = finish(&child, plain_ten);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("out"), cipher_ten_line);
}

// A run that waits for its pipes makes a call when there is something to
// read or room to write, not one after another while the writer pauses and
// then while the reader has not come: a few hundred calls at most, where a
// run that tried again at once would make thousands in each wait. The calls
// are counted by strace; skipped where it cannot run.
constexpr std::size_t most_calls_without_spinning = 1000;

TEST_F(NonBlockingInput, WaitsWithoutSpinning)
{
    if (!fs::exists(strace_binary)) {
        GTEST_SKIP() << strace_binary << " is missing: the calls cannot be counted";
    }
    const strace_tools tools(quorvel_binary, "quorvel");
    const fs::path trace = tools.dir.path / "trace";
    // The writer pauses after the first block; the reader comes long after
    // the pipe is full.
    const run_request paced{.input = many_letters.substr(0, 5),
                            .stdin_nonblocking = true,
                            .input_chunks = {many_letters.substr(5)},
                            .input_pause = 300ms,
                            .stdout_nonblocking = true,
                            .stdout_read_delay = 600ms};
    const run_result r = run(traced_request(paced, tools, trace, "read,write", ""));
    const std::string calls = ::read_file(trace);
    if (!traced_the_run(calls)) {
        GTEST_SKIP() << "strace cannot trace the run, so the calls cannot be counted: "
                     << r.err.substr(0, r.err.find('\n'));
    }
    expect_pipes_as_asked(paced, r.streams);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), many_letters_printed);
    EXPECT_LT(count_calls(calls, "read", 0), most_calls_without_spinning);
    EXPECT_LT(count_calls(calls, "write", 1), most_calls_without_spinning);
    const std::string unmet = unmet_condition(paced, r, calls);
    if (!unmet.empty()) {
        GTEST_SKIP() << "the run had nothing to wait for: " << unmet;
    }
}

// --help and --version go out as a run's letters do: to a non-blocking
// pipe that another writer has left full, the text waits for the reader
// instead of failing.
struct text_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    const char *option;
    const std::string &text;
};

const std::vector<text_case> text_cases = {
    {"Help", "--help", help_text},
    {"Version", "--version", version_text},
};

class FullNonBlockingOutput : public QuorvelTest, public testing::WithParamInterface<text_case> {};

// The pipe must really be full at the start, all of its zeros must come
// before the text, and the run's write must have found no room.
TEST_P(FullNonBlockingOutput, WaitsForTheReader)
{
    const text_case &c = GetParam();
    const run_request request{.args = {c.option},
                              .stdout_nonblocking = true,
                              .stdout_read_delay = 300ms,
                              .stdout_filled = true};
    const watched_run watched = run_traced_if_possible(request);
    const run_result &r = watched.result;
    EXPECT_EQ(r.streams.stdout_filled_with, r.streams.stdout_capacity)
        << "the pipe was not full at the start";
    expect_pipes_as_asked(request, r.streams);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_GT(r.out.size(), c.text.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.text.size()), c.text);
    EXPECT_EQ(r.out.find_first_not_of('\0'), r.out.size() - c.text.size());
    EXPECT_EQ(r.out.size() - c.text.size(), r.streams.stdout_filled_with)
        << "not all of the zeros the pipe held came before the text";
    if (!watched.untraced.empty()) {
        GTEST_SKIP() << "whether the run found the pipe full cannot be seen: " << watched.untraced;
    }
    const std::string unmet = unmet_condition(request, r, watched.trace);
    if (!unmet.empty()) {
        GTEST_SKIP() << "the run never met the full pipe: " << unmet;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, FullNonBlockingOutput, testing::ValuesIn(text_cases), by_name{});

// ---------------------------------------------------------------------------
// Calls interrupted by a signal. A read, a write or a wait that fails with
// EINTR did nothing and is made again: the run gives exactly what the same
// run gives uninterrupted, the first traced run of run_failing_call. A
// close that fails with EINTR is not made again: on Linux the descriptor is
// gone either way, and a second close could close one opened since.

struct interrupted_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    run_request run;
    failing_call call;
};

// The `nth` call of `call` on `fd` comes back with EINTR.
failing_call interrupted(std::string call, int fd, int nth = 1)
{
    return {.fd = fd, .nth = nth, .call = std::move(call), .fault = "error=EINTR"};
}

// More than two of the program's buffers (8 KiB): read in three reads at
// least, and written in three writes.
const std::string three_buffers = letters(20000);

// The second read of ten letters written at once is the one that finds the
// end of the input. The waits are met as the non-blocking rows above meet
// them: an input whose writer pauses, an output whose reader comes late,
// and one that another writer has left full.
// clang-format off
const std::vector<interrupted_case> retried_cases = {
    {"FirstRead", {.input = plain_ten + "\n"}, interrupted("read", 0)},
    {"ReadAtTheEnd", {.input = plain_ten + "\n"}, interrupted("read", 0, 2)},
    {"LaterRead", {.input = three_buffers}, interrupted("read", 0, 2)},
    {"FirstWrite", {.input = three_buffers}, interrupted("write", 1)},
    {"LaterWrite", {.input = three_buffers}, interrupted("write", 1, 2)},
    {"WriteOfHelp", {.args = {"--help"}}, interrupted("write", 1)},
    {"WaitForInput",
        {.input = "AAAAA", .stdin_nonblocking = true, .input_chunks = {"AAAAA\n"},
            .input_pause = 300ms},
        interrupted("poll", 0)},
    {"WaitForOutput",
        {.input = many_letters, .stdout_nonblocking = true, .stdout_read_delay = 500ms},
        interrupted("poll", 1)},
    {"WaitOfVersion",
        {.args = {"--version"}, .stdout_nonblocking = true, .stdout_read_delay = 300ms,
            .stdout_filled = true},
        interrupted("poll", 1)},
};

const std::vector<interrupted_case> close_cases = {
    {"CloseOfStandardOutput", {.input = plain_ten + "\n"}, interrupted("close", 1)},
    {"CloseAfterHelp", {.args = {"--help"}}, interrupted("close", 1)},
};
// clang-format on

class Interrupted : public QuorvelTest, public testing::WithParamInterface<interrupted_case> {};

TEST_P(Interrupted, TriedAgain)
{
    const interrupted_case &c = GetParam();
    failing_call_runs runs;
    run_failing_call(c.run, c.call, {}, &runs);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(runs.plain.status, 0) << runs.plain.err;
    EXPECT_EQ(runs.failed.err, runs.plain.err);
    EXPECT_EQ(runs.failed.status, runs.plain.status);
    EXPECT_TRUE(runs.failed.out == runs.plain.out)
        << "standard output differs " << first_difference(runs.failed.out, runs.plain.out);
}

INSTANTIATE_TEST_SUITE_P(Calls, Interrupted, testing::ValuesIn(retried_cases), by_name{});

class InterruptedClose : public QuorvelTest,
                         public testing::WithParamInterface<interrupted_case> {};

TEST_P(InterruptedClose, NotTriedAgain)
{
    const interrupted_case &c = GetParam();
    failing_call_runs runs;
    run_failing_call(c.run, c.call, {}, &runs);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(runs.plain.status, 0) << runs.plain.err;
    EXPECT_EQ(runs.failed.out, runs.plain.out);
    EXPECT_EQ(runs.failed.err, "quorvel: standard output: Interrupted system call\n");
    EXPECT_EQ(runs.failed.status, 1);
    EXPECT_EQ(count_calls(runs.trace, "close", STDOUT_FILENO), 1U)
        << "standard output closed again; the trace:\n"
        << runs.trace;
}

INSTANTIATE_TEST_SUITE_P(Calls, InterruptedClose, testing::ValuesIn(close_cases), by_name{});

// ---------------------------------------------------------------------------
// A stop and a continue while the run waits for its input, as job control
// does (Ctrl-Z, fg). On a socket with a receive timeout (SO_RCVTIMEO) the
// kernel ends the waiting read with EINTR then, even where no handler runs
// (signal(7)): the run must read again and end as if nothing had happened.

// The call a process is blocked in, by number, and its first argument, as
// /proc/PID/syscall shows them; nothing while it runs, or where the file
// cannot be read.
std::optional<std::pair<long, long>> blocked_call(pid_t pid)
{
    std::ifstream shown("/proc/" + std::to_string(pid) + "/syscall");
    long number = 0;
    std::string first;
    if (!(shown >> number >> first)) {
        return std::nullopt;
    }
    return std::pair{number, std::stol(first, nullptr, 16)};
}

// How long a wait for a child to block or to stop may take: seconds where
// it takes milliseconds, only so that a child that never does so does not
// hang the test.
constexpr std::chrono::seconds state_wait{10};

// Waits until the child `pid` is seen blocked in a read of `fd`; false when
// it ends, or the wait is over, first.
bool seen_blocked_in_read(pid_t pid, int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + state_wait;
    while (std::chrono::steady_clock::now() < deadline && !has_exited(pid)) {
        const std::optional<std::pair<long, long>> call = blocked_call(pid);
        if (call.has_value() && call->first == SYS_read && call->second == fd) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The state letter of /proc/PID/stat, 0 where it cannot be read.
char process_state(pid_t pid)
{
    const std::string stat = ::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '\0' : stat[name_end + 2];
}

// Waits until the child `pid`, sent SIGSTOP, is seen stopped.
bool seen_stopped(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + state_wait;
    while (std::chrono::steady_clock::now() < deadline && !has_exited(pid)) {
        if (process_state(pid) == 'T') {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A connected pair of sockets, the second with a receive timeout: the end
// a read waits on.
struct socket_pair {
    file_descriptor ours{-1};
    file_descriptor reading{-1};
};

void make_socket_pair(socket_pair *sockets)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0)
        << std::strerror(errno);
    sockets->ours.fd = ends[0];
    sockets->reading.fd = ends[1];
    const timeval timeout{.tv_sec = 60, .tv_usec = 0};
    ASSERT_EQ(::setsockopt(ends[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout), 0)
        << std::strerror(errno);
}

// Stops the child blocked in a read and continues it once it is seen
// stopped; why that could not be done, or nothing.
std::string stop_while_reading(pid_t pid, int fd)
{
    if (!seen_blocked_in_read(pid, fd)) {
        return has_exited(pid)
                   ? "it ended before it was seen blocked in read(2)"
                   : "it was never seen blocked in read(2) of descriptor " + std::to_string(fd) +
                         " in /proc/" + std::to_string(pid) + "/syscall";
    }
    if (::kill(pid, SIGSTOP) != 0) {
        return std::string("SIGSTOP: ") + std::strerror(errno);
    }
    const bool stopped = seen_stopped(pid);
    ::kill(pid, SIGCONT);
    return stopped ? "" : "it was never seen stopped (state T in /proc/PID/stat)";
}

// Whether this kernel ends such a read with EINTR at all: a child of the
// test's own waits in one, is stopped and continued, then sent a byte, and
// says what its read gave. Why not, or nothing when it does.
std::string stopped_socket_read_fails()
{
    socket_pair sockets;
    make_socket_pair(&sockets);
    if (testing::Test::HasFatalFailure()) {
        return "the probe's sockets could not be made";
    }
    child_process probe;
    probe.pid = ::fork();
    if (probe.pid == 0) {
        char byte = 0;
        const ssize_t n = ::read(sockets.reading.fd, &byte, 1);
        ::_exit(n < 0 && errno == EINTR ? 0 : 1);
    }
    if (probe.pid < 0) {
        return std::string("fork: ") + std::strerror(errno);
    }
    const std::string failure = stop_while_reading(probe.pid, sockets.reading.fd);
    const ssize_t sent = ::write(sockets.ours.fd, "x", 1);
    int status = 0;
    const pid_t reaped = ::waitpid(probe.pid, &status, 0);
    probe.pid = -1;
    if (!failure.empty()) {
        return "the probe could not be stopped in its read: " + failure;
    }
    if (sent != 1 || reaped < 0 || !WIFEXITED(status)) {
        return "the probe did not end as it should";
    }
    return WEXITSTATUS(status) == 0 ? ""
                                    : "this kernel goes on with a read of a socket with a "
                                      "receive timeout after a stop, instead of failing it";
}

class StoppedRead : public QuorvelTest {};

TEST_F(StoppedRead, OfSocketWithReceiveTimeoutIsMadeAgain)
{
    const std::string no_eintr = stopped_socket_read_fails();
    if (!no_eintr.empty()) {
        GTEST_SKIP() << "nothing to try again: " << no_eintr;
    }
    const std::string text = plain_ten + "\n";
    const run_result plain = run({.input = text});
    ASSERT_EQ(plain.status, 0) << plain.err;

    socket_pair sockets;
    ASSERT_NO_FATAL_FAILURE(make_socket_pair(&sockets));
    child_process child;
    spawn(quorvel_binary, {.stdin_descriptor = sockets.reading.fd}, dir_, &child);
    sockets.reading.close();
    const std::string failure = stop_while_reading(child.pid, STDIN_FILENO);
    if (!failure.empty() && !has_exited(child.pid)) {
        GTEST_SKIP() << "the run could not be stopped in its read: " << failure;
    }
    EXPECT_EQ(failure, "") << "the run could not be stopped in its read";
    // A run that ended at its read has closed its end: the letters are sent
    // without a SIGPIPE, and what it said is the test's result.
    const ssize_t sent = ::send(sockets.ours.fd, text.data(), text.size(), MSG_NOSIGNAL);
    sockets.ours.close();
    const run_result r = finish(&child, "");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, plain.err);
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.out, plain.out) << sent << " of " << text.size() << " bytes were sent";
}

// ---------------------------------------------------------------------------
// An output that opens but cannot be cut: a sealed memory file that may not
// shrink, handed down as descriptor 3. The failed cut is reported, and the
// old bytes stay.

class UncuttableOutput : public QuorvelTest {};

TEST_F(UncuttableOutput, IsReportedAndKept)
{
    const file_descriptor sealed(::memfd_create("old", MFD_ALLOW_SEALING | MFD_CLOEXEC));
    ASSERT_GE(sealed.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(sealed.fd, longer_old_text.data(), longer_old_text.size()),
              static_cast<ssize_t>(longer_old_text.size()));
    ASSERT_EQ(::fcntl(sealed.fd, F_ADD_SEALS, F_SEAL_SHRINK), 0) << std::strerror(errno);
    write_file("msg.txt", plain_ten + "\n");

    const run_result r = run({.args = {"msg.txt", "-o", "/dev/fd/3"}, .descriptor_3 = sealed.fd});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorvel: /dev/fd/3: Operation not permitted\n");
    EXPECT_EQ(r.status, 1);
    std::string left(longer_old_text.size() + 1, '\0');
    const ssize_t n = ::pread(sealed.fd, left.data(), left.size(), 0);
    ASSERT_GE(n, 0) << std::strerror(errno);
    left.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(left, longer_old_text);
}

// ---------------------------------------------------------------------------
// Terminals, reached through a pseudo-terminal whose other side the test
// keeps: it types there and reads back what the run printed there.

// The terminal's other side, and the terminal itself, held open so that a
// typed line waits for the run, with no echo and newlines as the run writes
// them.
struct pseudo_terminal {
    file_descriptor master{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
    std::string name{};
    file_descriptor held{-1};
    termios modes{};
};

void open_terminal(pseudo_terminal *t)
{
    ASSERT_GE(t->master.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(t->master.fd), 0) << std::strerror(errno);
    ASSERT_EQ(::unlockpt(t->master.fd), 0) << std::strerror(errno);
    t->name = ::ptsname(t->master.fd);
    t->held.fd = ::open(t->name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(t->held.fd, 0) << std::strerror(errno);
    ASSERT_EQ(::tcgetattr(t->held.fd, &t->modes), 0) << std::strerror(errno);
    t->modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t->modes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    ASSERT_EQ(::tcsetattr(t->held.fd, TCSANOW, &t->modes), 0) << std::strerror(errno);
}

// What the user types to end the input.
std::string end_of_file(const pseudo_terminal &t)
{
    return std::string(1, static_cast<char>(t.modes.c_cc[VEOF]));
}

void type(int fd, const std::string &text)
{
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()))
        << std::strerror(errno);
}

// Whatever the terminal's other side holds, read until the run's side is
// closed by all (EIO) or its end.
std::string drain_terminal(int master)
{
    std::string got;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(master, buffer, sizeof buffer)) > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Only a run that does not show what it was given waits this long.
constexpr std::chrono::seconds terminal_wait{10};

// What the terminal shows, read until it holds `size` bytes or the wait is
// over, while the run is still there.
std::string read_terminal(int master, std::size_t size)
{
    const auto deadline = std::chrono::steady_clock::now() + terminal_wait;
    std::string got;
    char buffer[256];
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 10) <= 0) {
            continue;
        }
        const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, size - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// A terminal as both standard input and standard output, as an interactive
// shell hands it down: one device, never taken for an output that is the
// input. The line and the end-of-file character are typed before the run.
class SharedTerminal : public QuorvelTest {};

TEST_F(SharedTerminal, IsNotComparedWithItself)
{
    pseudo_terminal t;
    ASSERT_NO_FATAL_FAILURE(open_terminal(&t));
    ASSERT_NO_FATAL_FAILURE(type(t.master.fd, plain_ten + "\n" + end_of_file(t)));

    const run_result r = run({.stdin_file = t.name, .stdout_file = t.name});
    t.held.close();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(drain_terminal(t.master.fd), cipher_ten_line);
}

// A terminal output shows the letters of a line as soon as the run waits for
// more input, not only at the end of input: a line is typed, and its letters
// must be there before the end of input is. The line comes from the terminal
// or from a pipe; the terminal is standard output or named by -o, standard
// output then a pipe.
struct terminal_case {
    // Read through test_cases.hpp, which cppcheck does not follow.
    // cppcheck-suppress unusedStructMember
    const char *name;
    bool input_from_terminal; // else from a pipe
    bool output_option;       // -o TERMINAL, else standard output
};

const std::vector<terminal_case> terminal_cases = {
    {"OnBothStandardStreams", true, false},
    {"NamedByOutputOption", true, true},
    {"AfterPipe", false, false},
};

class TerminalOutput : public QuorvelTest, public testing::WithParamInterface<terminal_case> {};

TEST_P(TerminalOutput, ShowsLettersBeforeEndOfInput)
{
    const terminal_case &c = GetParam();
    pseudo_terminal t;
    ASSERT_NO_FATAL_FAILURE(open_terminal(&t));
    run_request request;
    if (c.input_from_terminal) {
        request.stdin_file = t.name;
    }
    if (c.output_option) {
        request.args = {"-o", t.name};
    } else {
        request.stdout_file = t.name;
    }
    child_process child;
    spawn(quorvel_binary, request, dir_, &child);
    const int typed_to = c.input_from_terminal ? t.master.fd : child.to_stdin;
    ASSERT_NO_FATAL_FAILURE(type(typed_to, plain_ten + "\n"));

    const std::string shown = read_terminal(t.master.fd, cipher_ten_blocks.size());
    EXPECT_EQ(shown, cipher_ten_blocks) << "not shown before the end of input";
    if (c.input_from_terminal) {
        ASSERT_NO_FATAL_FAILURE(type(t.master.fd, end_of_file(t)));
    }
    const run_result r = finish(&child, "");
    t.held.close();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(shown + drain_terminal(t.master.fd), cipher_ten_line);
}

INSTANTIATE_TEST_SUITE_P(Lines, TerminalOutput, testing::ValuesIn(terminal_cases), by_name{});

// A terminal output is written a line at a time, each line as it ends, the
// way a line-buffered stream writes it, even when the letters of many lines
// are ready at once: 3,000 letters from a file make 47 lines (77 columns
// and a newline each, the last shorter), and no write may hold more than
// one of them. The writes are seen by strace; skipped where it cannot
// trace.
class TerminalLines : public QuorvelTest {};

// The byte counts that the writes to `fd` asked for, in their order.
std::vector<std::size_t> write_sizes(const std::string &trace, int fd)
{
    const std::regex asked(", (\\d+)\\) += ");
    std::vector<std::size_t> sizes;
    for (const auto &[call_fd, line] : calls_of(trace, "write")) {
        std::smatch size;
        if (call_fd == fd && std::regex_search(line, size, asked)) {
            sizes.push_back(std::stoul(size[1].str()));
        }
    }
    return sizes;
}

TEST_F(TerminalLines, EachWrittenAsItEnds)
{
    if (!fs::exists(strace_binary)) {
        GTEST_SKIP() << strace_binary << " is missing: the writes cannot be seen";
    }
    pseudo_terminal t;
    ASSERT_NO_FATAL_FAILURE(open_terminal(&t));
    write_file("letters.txt", letters(3000));
    const strace_tools tools(quorvel_binary, "quorvel");
    const fs::path trace = tools.dir.path / "trace";
    const run_request request{.args = {"letters.txt"}, .stdout_file = t.name};
    const run_result r = run(traced_request(request, tools, trace, "read,write", ""));
    t.held.close();
    const std::string calls = ::read_file(trace);
    if (!traced_the_run(calls)) {
        GTEST_SKIP() << "strace cannot trace the run, so the writes cannot be seen: "
                     << r.err.substr(0, r.err.find('\n'));
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::ranges::count(drain_terminal(t.master.fd), '\n'), 47);
    const std::vector<std::size_t> sizes = write_sizes(calls, STDOUT_FILENO);
    ASSERT_GE(sizes.size(), 47U);
    EXPECT_LE(std::ranges::max(sizes), 78U) << "a write held more than one line";
}

} // namespace
