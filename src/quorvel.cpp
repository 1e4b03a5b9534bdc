// quorvel: encrypts or decrypts the letters of a file or of standard input
// with the Solitaire cipher and writes them in blocks and lines.

#include "deck.hpp"
#include "solitaire.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// The program and its settings

constexpr const char *program_name = "quorvel";
constexpr const char *program_version = QUORVEL_VERSION;
constexpr const char *bug_address = QUORVEL_BUG_ADDRESS;
constexpr const char *stdin_name = "-";
constexpr const char *stdout_name = "standard output";

// Settings of one run. The strings belong to argv or are static.
struct prog_option_t {
    const char *in_filename;  // null: standard input
    std::uint32_t block_size; // 0: no blocks
    std::uint32_t line_len;   // 0: no line breaks
    int crypt_dir;            // SOLITAIRE_ENCRYPT or SOLITAIRE_DECRYPT
    char *keyphrase;          // writable, so that it can be wiped
    const char *out_filename; // null: standard output; "-" is a file name
    // Set by --help or --version: the text printed instead of a run.
    std::span<const std::string_view> help_or_version_text;
};

char empty_keyphrase[] = "";

const char *prog_name = program_name;

// help and version return 0 and are told apart by their index.
enum { HELP_OPTION_INDEX = 6, VERSION_OPTION_INDEX = 7 };

constexpr option long_options[] = {
    {"blocks", required_argument, nullptr, 'b'},
    {"columns", required_argument, nullptr, 'c'},
    {"decrypt", no_argument, nullptr, 'd'},
    {"encrypt", no_argument, nullptr, 'e'},
    {"key", required_argument, nullptr, 'k'},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 0},
    {"version", no_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};

static_assert(std::string_view(long_options[HELP_OPTION_INDEX].name) == "help");
static_assert(std::string_view(long_options[VERSION_OPTION_INDEX].name) == "version");

// Indexed by direction.
constexpr solitaire_letter_function solitaire_crypt[] = {solitaire_encrypt, solitaire_decrypt};
static_assert(solitaire_crypt[SOLITAIRE_ENCRYPT] == solitaire_encrypt);
static_assert(solitaire_crypt[SOLITAIRE_DECRYPT] == solitaire_decrypt);

// ---------------------------------------------------------------------------
// Diagnostics

[[noreturn]] void error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[maybe_unused]] void warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::fprintf(stderr, "%s: ", prog_name);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(EXIT_FAILURE);
}

void warning(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::fprintf(stderr, "%s: warning: ", prog_name);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// A failure of the file `name`, with the system's text for `error_number`.
[[noreturn]] void file_error(const char *name, int error_number)
{
    error("%s: %s", name, std::strerror(error_number));
}

// A diagnostic goes to descriptor 2 whatever is open there: were it closed,
// the next file opened, the output perhaps, would take its number. Standard
// input and output are left as they are, closed ones included, since their
// failures are reported like any other.
void keep_standard_error_open()
{
    if (fcntl(STDERR_FILENO, F_GETFD) >= 0 || errno != EBADF) {
        return;
    }
    // The lowest free number: 2, unless standard input or output is closed
    // too, and those must stay closed.
    const int fd = open("/dev/null", O_WRONLY);
    // Nowhere to report to, and no run is safe without it.
    if (fd < 0 || dup2(fd, STDERR_FILENO) != STDERR_FILENO) {
        std::exit(EXIT_FAILURE);
    }
    if (fd != STDERR_FILENO) {
        close(fd);
    }
}

// ---------------------------------------------------------------------------
// Command line

// The texts of --help and --version, in pieces around the program's name and
// the version and bug address that the build sets.
constexpr std::string_view help_text[] = {
    "Usage: ",
    program_name,
    " [OPTION]... [FILE]\n"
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
    "Report bugs to <",
    bug_address,
    ">.\n",
};

constexpr std::string_view version_text[] = {program_name, " ", program_version, "\n"};

constexpr bool is_c_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads an unsigned decimal the way "%u" does: leading white space, an
// optional sign, then digits; anything after them is ignored. The value
// wraps modulo 2^32 and a minus sign negates it modulo 2^32, without the
// undefined behaviour that scanf has for out-of-range input.
bool parse_count(const char *text, std::uint32_t *value)
{
    while (is_c_space(*text)) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    if (!is_digit(*text)) {
        return false;
    }
    std::uint32_t n = 0;
    for (; is_digit(*text); ++text) {
        n = n * 10U + static_cast<std::uint32_t>(*text - '0');
    }
    *value = negative ? 0U - n : n;
    return true;
}

// The phrase stays readable in the process's argument list (ps, /proc)
// until it is overwritten.
void wipe(char *secret)
{
    std::memset(secret, 0, std::strlen(secret));
}

std::span<const std::string_view> long_only_option_text(int index)
{
    switch (index) {
    case HELP_OPTION_INDEX:
        return help_text;
    case VERSION_OPTION_INDEX:
        return version_text;
    default:
        error("Unrecognized long option: %s\nThis can't happen.", long_options[index].name);
    }
}

void set_input_operand(int argc, char **argv, prog_option_t *opt)
{
    if (optind >= argc) {
        return;
    }
    if (optind + 1 < argc) {
        error("you may specify only one input file");
    }
    if (std::strcmp(argv[optind], stdin_name) != 0) {
        opt->in_filename = argv[optind];
    }
}

void set_prog_option(int argc, char **argv, prog_option_t *opt)
{
    // A program may be started with an empty argument vector.
    if (argc < 1 || argv[0] == nullptr) {
        return;
    }
    prog_name = argv[0];
    int index = 0;
    int c = 0;
    while ((c = getopt_long(argc, argv, "b:c:dek:o:", long_options, &index)) != -1) {
        switch (c) {
        case 'b':
            if (!parse_count(optarg, &opt->block_size)) {
                error("bad block size: %s", optarg);
            }
            break;
        case 'c':
            if (!parse_count(optarg, &opt->line_len)) {
                error("bad number of columns: %s", optarg);
            }
            break;
        case 'd':
            opt->crypt_dir = SOLITAIRE_DECRYPT;
            break;
        case 'e':
            opt->crypt_dir = SOLITAIRE_ENCRYPT;
            break;
        case 'k':
            // An overridden phrase is never used; it is still a secret.
            wipe(opt->keyphrase);
            opt->keyphrase = optarg;
            break;
        case 'o':
            opt->out_filename = optarg;
            break;
        case 0:
            // The text is the whole run: the rest of the command line is
            // never looked at.
            opt->help_or_version_text = long_only_option_text(index);
            return;
        case '?':
            std::fprintf(stderr, "Try `%s --help' for more information.\n", program_name);
            std::exit(EXIT_FAILURE);
        default:
            error("this can't happen.");
        }
    }
    set_input_operand(argc, argv, opt);
}

// ---------------------------------------------------------------------------
// The two files and the same-file rule

// One of the run's two files, from its name on the command line to its
// closing, with what the same-file rule last saw of it.
struct run_file {
    const char *name; // as the messages give it
    bool standard;    // standard input or output rather than a named file
    int fd;           // a named file's is -1 until it is opened
    struct stat status;
    bool may_be_overlay;
};

// A named file, or the standard stream that stands in for a missing name.
run_file file_named(const char *filename, const char *standard_name, int standard_fd)
{
    return {.name = filename != nullptr ? filename : standard_name,
            .standard = filename == nullptr,
            .fd = filename != nullptr ? -1 : standard_fd,
            .status = {},
            .may_be_overlay = false};
}

// The overlay file system's magic number (OVERLAYFS_SUPER_MAGIC).
constexpr long overlay_magic = 0x794c7630;

// Looks at the file through its descriptor once it has one, through its
// name before. False, with errno set, when it cannot be examined. A file
// system that cannot be examined (a sandbox may refuse statfs on every
// call) may be an overlay as well as any other.
bool examine(run_file *f)
{
    struct statfs fs {};
    int statfs_result = 0;
    if (f->fd >= 0) {
        if (fstat(f->fd, &f->status) != 0) {
            return false;
        }
        statfs_result = fstatfs(f->fd, &fs);
    } else {
        if (stat(f->name, &f->status) != 0) {
            return false;
        }
        statfs_result = statfs(f->name, &fs);
    }
    f->may_be_overlay = statfs_result != 0 || static_cast<long>(fs.f_type) == overlay_magic;
    return true;
}

bool same_inode(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An overlay shows a file of one of its layers under a device number of its
// own, at any depth of nesting, and however the overlay was mounted, with
// the layer's size and with the layer's inode number in the low 32 bits
// (higher bits may number the layer); and a file copied up to the upper
// layer under the number of the lower file it came from, with the upper
// file's size and times. Two files of one device and two inode numbers are
// two files whatever the file system.
bool numbered_as_one_overlay_file(const struct stat &a, const struct stat &b)
{
    constexpr std::uint64_t low_bits = 0xffffffffU;
    const auto low = [](ino_t ino) { return static_cast<std::uint64_t>(ino) & low_bits; };
    return a.st_dev != b.st_dev && a.st_size == b.st_size &&
           (low(a.st_ino) == low(b.st_ino) ||
            (same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim)));
}

// An overlay shows a file with the change time of the layer's file that
// holds its metadata: the file's own, or, after a metadata-only copy-up,
// that of the upper layer's copy, made after the lower file last changed.
// A copy (cp -a, rsync -a, tar -x) keeps the modification time, the bytes
// and on a fresh file system even the inode number of its original, but
// its change time is the moment it was made. So where the change times
// differ, the later one must be an overlay's.
bool change_times_fit_overlay(const run_file &a, const run_file &b)
{
    const auto change_time = [](const run_file &f) {
        return std::pair(f.status.st_ctim.tv_sec, f.status.st_ctim.tv_nsec);
    };
    const std::strong_ordering order = change_time(a) <=> change_time(b);
    return order == 0 || (order > 0 ? a.may_be_overlay : b.may_be_overlay);
}

constexpr std::size_t head_size = 4096;

// The first bytes of a regular file, read where the run finds it, moving
// no offset: through its descriptor, through a new one for a descriptor not
// open for reading, or through its name before it is opened. A file opened
// anew must be the one examined, not one renamed over it since. -1 when
// they cannot be read.
ssize_t read_head(const run_file &f, char *head)
{
    int fd = f.fd;
    if (fd >= 0) {
        const ssize_t n = pread(fd, head, head_size, 0);
        if (n >= 0 || errno != EBADF) {
            return n;
        }
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", f.fd);
        fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } else {
        fd = open(f.name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat opened {};
    ssize_t n = -1;
    if (fstat(fd, &opened) == 0 && same_inode(opened, f.status)) {
        n = pread(fd, head, head_size, 0);
    }
    close(fd);
    return n;
}

// One file has one content: where the numbers leave it open, a difference
// in the first bytes settles it. Bytes that cannot be read settle nothing.
bool heads_may_agree(const run_file &a, const run_file &b)
{
    char head_a[head_size];
    char head_b[head_size];
    const ssize_t n = read_head(a, head_a);
    const ssize_t m = read_head(b, head_b);
    return n < 0 || m < 0 ||
           (n == m && std::memcmp(head_a, head_b, static_cast<std::size_t>(n)) == 0);
}

// A metadata-only copy-up leaves in the upper layer a file of the overlay
// file's size and times whose data is still in the lower layer: its own
// bytes tell nothing. The overlay marks it with an extended attribute of
// the trusted namespace; one mounted with userxattr, whose marks are in the
// user namespace, makes no metadata-only copies. Only the file system can
// say that the mark is absent; one that cannot be read may be there.
bool may_be_metadata_only_copy(const run_file &f)
{
    constexpr const char *mark = "trusted.overlay.metacopy";
    const ssize_t n =
        f.fd >= 0 ? fgetxattr(f.fd, mark, nullptr, 0) : getxattr(f.name, mark, nullptr, 0);
    return n >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

bool overlay_may_show_one_file(const run_file &a, const run_file &b)
{
    const struct stat &x = a.status;
    const struct stat &y = b.status;
    return (a.may_be_overlay || b.may_be_overlay) && S_ISREG(x.st_mode) && S_ISREG(y.st_mode) &&
           numbered_as_one_overlay_file(x, y) && change_times_fit_overlay(a, b) &&
           (may_be_metadata_only_copy(a) || may_be_metadata_only_copy(b) || heads_may_agree(a, b));
}

// Terminals, sockets and /dev/null may well be both standard input and
// output; a regular file or a pipe shared that way would have the run read
// its own output. A named file is always compared.
bool sharing_matters(const run_file &f)
{
    const mode_t mode = f.status.st_mode;
    return !f.standard || S_ISREG(mode) || S_ISFIFO(mode);
}

bool same_file(const run_file &in, const run_file &out)
{
    return sharing_matters(in) && sharing_matters(out) &&
           (same_inode(in.status, out.status) || overlay_may_show_one_file(in, out));
}

// Opening the output for writing would cut the input before it is read,
// and appending to it would have the run read its own output without end.
// Both files are examined as they are now. First before anything is
// opened, by name (a named output not there yet cannot be the input), so
// that a refused run never waits for the writer of a FIFO nor copies a
// file of an overlay up by opening it for writing (nor fails to, on a
// read-only overlay); then once both are open, through their descriptors,
// since a name may have been turned into a link to the input meanwhile, and
// opening a file of an overlay for writing copies it up, which changes what
// the overlay shows.
void refuse_same_file(run_file *in, run_file *out)
{
    if (!examine(in)) {
        file_error(in->name, errno);
    }
    if (!examine(out)) {
        if (out->fd >= 0) {
            file_error(out->name, errno);
        }
        return;
    }
    if (same_file(*in, *out)) {
        error("`%s' and `%s' are the same file", in->name, out->name);
    }
}

// ---------------------------------------------------------------------------
// Opening the two files

// A descriptor open for writing only, or one that only names a file
// (O_PATH, which a program can hand down), fails every read with EBADF.
constexpr bool descriptor_can_read(int flags)
{
#ifdef O_PATH
    if ((flags & O_PATH) != 0) {
        return false;
    }
#endif
    return (flags & O_ACCMODE) != O_WRONLY;
}

// Some inputs open but fail at the first read. A directory (as examined
// before opening) and a descriptor that cannot read are found without
// reading, so that a terminal or a pipe is not waited on before the output
// is opened; the others, a name that became a directory since among them,
// show at the first read, which still comes before the output is cut.
void open_input(run_file *in)
{
    if (!in->standard) {
        in->fd = open(in->name, O_RDONLY);
        if (in->fd < 0) {
            file_error(in->name, errno);
        }
    }
    if (S_ISDIR(in->status.st_mode)) {
        file_error(in->name, EISDIR);
    }
    const int flags = fcntl(in->fd, F_GETFL);
    if (flags < 0) {
        file_error(in->name, errno);
    }
    if (!descriptor_can_read(flags)) {
        file_error(in->name, EBADF);
    }
}

// ---------------------------------------------------------------------------
// Writing

constexpr std::size_t buffer_size = 8192;

// The output keeps a buffer of its own: stdio drops a buffer whose write
// failed, and a full non-blocking pipe fails a write without any fault. A
// terminal is written as a line-buffered stream would be: each line as it
// ends, and what is pending before the input is read again, so that a typed
// line's letters show before the user types the next.
struct output_file {
    run_file file;
    bool terminal;
    std::size_t used;
    char buffer[buffer_size];
};

// The output as named on the command line, before it is opened.
output_file output_named(const char *filename)
{
    return {.file = file_named(filename, stdout_name, STDOUT_FILENO),
            .terminal = false,
            .used = 0,
            .buffer = {}};
}

// The output file is opened without truncation: the open files are
// compared before anything is cut, and an existing file is cut only once
// the input gives its first letter or its end, so that a run that fails
// before then leaves its bytes as they were (opening it may still have
// created it, or, on an overlay, copied it up). New files get mode 0666
// less the umask, as with fopen.
void open_output(output_file *out)
{
    run_file *f = &out->file;
    if (!f->standard) {
        f->fd = open(f->name, O_WRONLY | O_CREAT, 0666);
        if (f->fd < 0) {
            file_error(f->name, errno);
        }
    }
    out->terminal = isatty(f->fd) != 0;
}

// A descriptor that a parent made non-blocking says EAGAIN where a blocking
// one would wait; the run waits for it instead.
bool would_block(int error_number)
{
    return error_number == EAGAIN || error_number == EWOULDBLOCK;
}

// False, with errno set, when the wait itself fails. A stop and continue
// (job control) interrupts it, which is no failure.
bool wait_until_ready(int fd, short events)
{
    pollfd ready{.fd = fd, .events = events, .revents = 0};
    for (;;) {
        if (poll(&ready, 1, -1) >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Writes `size` bytes: 0, or the error number of the failure that stopped
// it. A short or interrupted write is no failure; the rest goes out next. A
// write of nothing sets no errno, and is reported as an I/O error rather
// than as "Success".
int write_all(int fd, const char *bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return EIO;
        } else if (would_block(errno)) {
            if (!wait_until_ready(fd, POLLOUT)) {
                return errno;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Writes what is pending; a failure ends the run.
void flush(output_file *out)
{
    if (const int failure = write_all(out->file.fd, out->buffer, out->used); failure != 0) {
        file_error(out->file.name, failure);
    }
    out->used = 0;
}

// At a line's end, and before each read of the input, which may wait for a
// user to type.
void flush_terminal(output_file *out)
{
    if (out->terminal) {
        flush(out);
    }
}

void put(output_file *out, char c)
{
    if (out->used == sizeof out->buffer) {
        flush(out);
    }
    out->buffer[out->used++] = c;
}

// A regular file named as the output loses its old bytes only here; FIFOs,
// devices and standard output are never cut, as with fopen's "w".
void cut_output(const output_file &out)
{
    const run_file &f = out.file;
    if (!f.standard && S_ISREG(f.status.st_mode) && ftruncate(f.fd, 0) != 0) {
        file_error(f.name, errno);
    }
}

// Buffered output fails late: only the checked last write and close show
// whether every byte reached its destination.
void close_output(output_file *out)
{
    flush(out);
    if (close(out->file.fd) != 0) {
        file_error(out->file.name, errno);
    }
}

// --help and --version write to standard output as a run writes its
// letters, and close it the same way.
void print_text(std::span<const std::string_view> text)
{
    output_file out = output_named(nullptr);
    for (const std::string_view piece : text) {
        for (const char c : piece) {
            put(&out, c);
        }
    }
    close_output(&out);
}

// ---------------------------------------------------------------------------
// Reading

// A read error ends the run. The letters before it still reach the output
// (there are none before the first letter, which cuts it), without the
// padding and the final newline that only the end of the input brings; the
// error reported is the read's, whatever becomes of that last write.
[[noreturn]] void input_error(const run_file &in, output_file *out, int read_error)
{
    write_all(out->file.fd, out->buffer, out->used);
    file_error(in.name, read_error);
}

// The next piece of the input into `buffer`: its length, 0 at the end. A
// read interrupted by a stop and continue (on a socket with a receive
// timeout, say) is tried again.
std::size_t read_input(const run_file &in, output_file *out, unsigned char *buffer)
{
    flush_terminal(out);
    for (;;) {
        const ssize_t n = read(in.fd, buffer, buffer_size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (would_block(errno)) {
            if (!wait_until_ready(in.fd, POLLIN)) {
                file_error(in.name, errno);
            }
        } else if (errno != EINTR) {
            input_error(in, out, errno);
        }
    }
}

// ---------------------------------------------------------------------------
// Layout of the letters

// Lays the letters out in blocks and lines. The counters are 64-bit so that
// no block size, line width or input length can make them wrap.
struct letter_layout {
    output_file *out;
    std::int64_t block_size;
    std::int64_t line_len;
    std::int64_t block_letters; // letters in the current block
    std::int64_t line_columns;  // characters on the current line
};

// The separator goes out before the letter that needs it, so that no line
// ends with a space and nothing follows the last block: a space between
// blocks, a newline instead when the line so far, a space and a whole block
// would not fit.
void write_letter(letter_layout *layout, int letter)
{
    if (layout->block_letters >= layout->block_size) {
        layout->block_letters = 0;
        if (layout->line_len != 0 &&
            layout->line_len <= layout->block_size + layout->line_columns) {
            put(layout->out, '\n');
            flush_terminal(layout->out);
            layout->line_columns = 0;
        } else if (layout->block_size != 0) {
            put(layout->out, ' ');
            ++layout->line_columns;
        }
    }
    put(layout->out, static_cast<char>(letter));
    ++layout->block_letters;
    ++layout->line_columns;
}

// Padding letters fill the block without separators of their own.
void pad_last_block(deck *d, letter_layout *layout)
{
    if (layout->block_letters == 0) {
        return;
    }
    for (; layout->block_letters < layout->block_size; ++layout->block_letters) {
        put(layout->out, static_cast<char>(solitaire_encrypt(d, 'X')));
    }
}

// ---------------------------------------------------------------------------
// The run

// Every letter of the input through the cipher into the layout; the output
// is cut at the first letter, or at the end of an input without one (see
// open_output).
void crypt_stream(deck *d, const prog_option_t &opt, const run_file &in, output_file *out)
{
    const solitaire_letter_function crypt = solitaire_crypt[opt.crypt_dir];
    letter_layout layout{
        .out = out,
        .block_size = opt.block_size,
        .line_len = opt.line_len,
        .block_letters = 0,
        .line_columns = 0,
    };
    unsigned char buffer[buffer_size];
    bool cut = false;
    for (std::size_t n = 0; (n = read_input(in, out, buffer)) != 0;) {
        const unsigned char *c = buffer;
        const unsigned char *const end = buffer + n;
        if (!cut) {
            c = std::find_if(c, end, solitaire_is_letter);
            if (c == end) {
                continue;
            }
            cut_output(*out);
            cut = true;
        }
        for (; c != end; ++c) {
            if (solitaire_is_letter(*c)) {
                write_letter(&layout, crypt(d, *c));
            }
        }
    }
    if (!cut) {
        cut_output(*out);
    }
    if (opt.crypt_dir == SOLITAIRE_ENCRYPT) {
        pad_last_block(d, &layout);
    }
    if (layout.line_len != 0) {
        put(out, '\n');
        flush_terminal(out);
    }
}

} // namespace

int main(int argc, char **argv)
{
    keep_standard_error_open();
    prog_option_t opt{
        .in_filename = nullptr,
        .block_size = 5,
        .line_len = 80,
        .crypt_dir = SOLITAIRE_ENCRYPT,
        .keyphrase = empty_keyphrase,
        .out_filename = nullptr,
        .help_or_version_text = {},
    };
    set_prog_option(argc, argv, &opt);
    if (!opt.help_or_version_text.empty()) {
        print_text(opt.help_or_version_text);
        return EXIT_SUCCESS;
    }

    deck d{};
    deck_init(&d);
    solitaire_key(&d, opt.keyphrase);
    wipe(opt.keyphrase);

    run_file in = file_named(opt.in_filename, stdin_name, STDIN_FILENO);
    output_file out = output_named(opt.out_filename);
    refuse_same_file(&in, &out.file);
    open_input(&in);
    open_output(&out);
    refuse_same_file(&in, &out.file);
    crypt_stream(&d, opt, in, &out);
    close_output(&out);
    close(in.fd);
    return EXIT_SUCCESS;
}
