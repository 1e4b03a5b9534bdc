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

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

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
    // The text of --help or --version, printed instead of a run.
    std::span<const std::string_view> text;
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

void report(const char *kind, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));

void report(const char *kind, const char *fmt, va_list args)
{
    std::fprintf(stderr, "%s: %s", prog_name, kind);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
}

void error(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    report("", fmt, args);
    va_end(args);
    std::exit(EXIT_FAILURE);
}

void warning(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    report("warning: ", fmt, args);
    va_end(args);
}

// The failure of the call just made on the file `name`, from errno. A write
// that returns 0 sets no errno: never report a failure as "Success".
[[noreturn]] void file_error(const char *name)
{
    error("%s: %s", name, std::strerror(errno != 0 ? errno : EIO));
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

// The texts of --help and --version, in pieces around the names that the
// build sets.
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
            opt->text = long_only_option_text(index);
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

// What the same-file rule needs to know of a file.
struct file_identity {
    struct stat status;
    bool on_overlay;
};

// One of the run's two files, from its name on the command line to its
// closing.
struct run_file {
    const char *name; // as the messages give it
    bool standard;    // standard input or output rather than a named file
    int fd;           // a named file's is -1 until it is opened
    file_identity id;
};

// The overlay file system's magic number (OVERLAYFS_SUPER_MAGIC).
constexpr long overlay_magic = 0x794c7630;

// A file system that cannot be examined (a sandbox may refuse statfs on
// every call) may be an overlay as well as any other.
bool is_overlay(int statfs_result, const struct statfs &fs)
{
    return statfs_result != 0 || static_cast<long>(fs.f_type) == overlay_magic;
}

// False, with errno as the failed call left it, when there is no file.
bool identify_name(const char *name, file_identity *id)
{
    if (stat(name, &id->status) != 0) {
        return false;
    }
    struct statfs fs {};
    id->on_overlay = is_overlay(statfs(name, &fs), fs);
    return true;
}

bool identify_descriptor(int fd, file_identity *id)
{
    if (fstat(fd, &id->status) != 0) {
        return false;
    }
    struct statfs fs {};
    id->on_overlay = is_overlay(fstatfs(fd, &fs), fs);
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
bool overlay_numbers_agree(const struct stat &a, const struct stat &b)
{
    constexpr std::uint64_t low_bits = 0xffffffffU;
    const auto low = [](ino_t ino) { return static_cast<std::uint64_t>(ino) & low_bits; };
    return a.st_dev != b.st_dev && a.st_size == b.st_size &&
           (low(a.st_ino) == low(b.st_ino) ||
            (same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim)));
}

constexpr std::size_t head_size = 4096;

// The first bytes of a regular file, read where the run finds it, moving
// no offset: through its descriptor, through a new one for a descriptor not
// open for reading, or through its name before it is opened. -1 when they
// cannot be read; then nothing tells the file from the other.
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
    file_identity opened{};
    ssize_t n = -1;
    if (identify_descriptor(fd, &opened) && same_inode(opened.status, f.id.status)) {
        n = pread(fd, head, head_size, 0);
    }
    close(fd);
    return n;
}

// One file has one content: where the numbers leave it open, a difference
// in the first bytes settles it.
bool same_head(const run_file &a, const run_file &b)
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
// user namespace, makes no metadata-only copies.
bool metadata_only_copy(const run_file &f)
{
    constexpr const char *mark = "trusted.overlay.metacopy";
    const ssize_t n =
        f.fd >= 0 ? fgetxattr(f.fd, mark, nullptr, 0) : getxattr(f.name, mark, nullptr, 0);
    // Only the file system can say that the mark is absent; a mark that
    // cannot be read may be there.
    return n >= 0 || (errno != ENODATA && errno != ENOTSUP);
}

// An overlay shows a file with the change time of the layer's file that
// holds its metadata: the file's own, or, after a metadata-only copy-up,
// that of the upper layer's copy, made after the lower file last changed.
// A copy (cp -a, rsync -a, tar -x) keeps the modification time, the bytes
// and on a fresh file system even the inode number of its original, but
// its change time is the moment it was made. So where the change times
// differ, the later one must be an overlay's.
int compare_times(const timespec &a, const timespec &b)
{
    if (a.tv_sec != b.tv_sec) {
        return a.tv_sec < b.tv_sec ? -1 : 1;
    }
    return a.tv_nsec == b.tv_nsec ? 0 : (a.tv_nsec < b.tv_nsec ? -1 : 1);
}

bool change_times_agree(const run_file &a, const run_file &b)
{
    const int order = compare_times(a.id.status.st_ctim, b.id.status.st_ctim);
    return order == 0 || (order > 0 ? a.id.on_overlay : b.id.on_overlay);
}

bool overlay_shows_one_file(const run_file &a, const run_file &b)
{
    const struct stat &x = a.id.status;
    const struct stat &y = b.id.status;
    return (a.id.on_overlay || b.id.on_overlay) && S_ISREG(x.st_mode) && S_ISREG(y.st_mode) &&
           overlay_numbers_agree(x, y) && change_times_agree(a, b) &&
           (metadata_only_copy(a) || metadata_only_copy(b) || same_head(a, b));
}

// Terminals, sockets and /dev/null may well be both standard input and
// output; a regular file or a pipe shared that way would have the run read
// its own output. A named file is always compared.
bool sharing_matters(const run_file &f)
{
    const mode_t mode = f.id.status.st_mode;
    return !f.standard || S_ISREG(mode) || S_ISFIFO(mode);
}

bool same_file(const run_file &in, const run_file &out)
{
    return sharing_matters(in) && sharing_matters(out) &&
           (same_inode(in.id.status, out.id.status) || overlay_shows_one_file(in, out));
}

// Opening the output for writing would cut the input before it is read,
// and appending to it would have the run read its own output without end.
void refuse_same_file(const run_file &in, const run_file &out)
{
    if (same_file(in, out)) {
        error("`%s' and `%s' are the same file", in.name, out.name);
    }
}

// ---------------------------------------------------------------------------
// Reading and writing

// A descriptor that a parent made non-blocking says EAGAIN where a blocking
// one would wait; the run waits for it instead.
bool would_block(int error_number)
{
    return error_number == EAGAIN || error_number == EWOULDBLOCK;
}

void wait_until_ready(const run_file &f, short events)
{
    pollfd ready{.fd = f.fd, .events = events, .revents = 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            file_error(f.name);
        }
    }
}

constexpr std::size_t buffer_size = 8192;

struct input_file {
    run_file file;
    std::size_t next; // the next byte of the buffer to hand out
    std::size_t end;  // the end of what the last read gave
    unsigned char buffer[buffer_size];
};

// The output keeps a buffer of its own: stdio drops a buffer whose write
// failed, and a full non-blocking pipe fails a write without any fault. A
// terminal is written as a line-buffered stream would be: each line as it
// ends, and what is pending before the input is read again, so that a typed
// line's letters show before the user types the next.
struct output_file {
    run_file file;
    bool cut_pending; // a regular file that still holds its old contents
    bool terminal;    // written at each line's end and before each read
    std::size_t used;
    char buffer[buffer_size];
};

// False, with errno set, when a write fails: the run ends there. A short
// write is no failure; the rest goes out next.
bool write_buffer(output_file *out)
{
    std::size_t done = 0;
    while (done < out->used) {
        errno = 0;
        const ssize_t n = write(out->file.fd, out->buffer + done, out->used - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && would_block(errno)) {
            wait_until_ready(out->file, POLLOUT);
        } else if (n >= 0 || errno != EINTR) {
            return false;
        }
    }
    out->used = 0;
    return true;
}

void write_pending(output_file *out)
{
    if (!write_buffer(out)) {
        file_error(out->file.name);
    }
}

// Nothing of the output is touched before the first letter, so that a run
// that fails before it leaves an existing file as it found it.
void cut_output(output_file *out)
{
    if (out->cut_pending && ftruncate(out->file.fd, 0) != 0) {
        file_error(out->file.name);
    }
    out->cut_pending = false;
}

void write_byte(output_file *out, char c)
{
    if (out->used == sizeof out->buffer) {
        write_pending(out);
    }
    out->buffer[out->used++] = c;
}

void write_line_end(output_file *out)
{
    write_byte(out, '\n');
    if (out->terminal) {
        write_pending(out);
    }
}

void write_text(output_file *out, std::string_view text)
{
    for (const char c : text) {
        write_byte(out, c);
    }
}

// Buffered output fails late: only the checked last write and close show
// whether every byte reached its destination.
void close_output(output_file *out)
{
    write_pending(out);
    if (close(out->file.fd) != 0) {
        file_error(out->file.name);
    }
}

// Before each read of the input, which may wait for a user to type.
void before_reading(output_file *out)
{
    if (out->terminal && out->used != 0) {
        write_pending(out);
    }
}

// A read error ends the run; the letters before it still reach the output,
// as they would have had the input simply ended there.
[[noreturn]] void input_error(const input_file &in, output_file *out)
{
    const int read_error = errno;
    if (!out->cut_pending) {
        write_buffer(out);
    }
    errno = read_error;
    file_error(in.file.name);
}

bool refill(input_file *in, output_file *out)
{
    before_reading(out);
    for (;;) {
        const ssize_t n = read(in->file.fd, in->buffer, sizeof in->buffer);
        if (n >= 0) {
            in->next = 0;
            in->end = static_cast<std::size_t>(n);
            return n > 0;
        }
        if (would_block(errno)) {
            wait_until_ready(in->file, POLLIN);
        } else if (errno != EINTR) {
            input_error(*in, out);
        }
    }
}

// The next byte of the input, or EOF at its end. Every byte of the input
// comes through here, so the compiler is asked to inline it wherever it is
// used.
[[gnu::always_inline]] inline int read_byte(input_file *in, output_file *out)
{
    if (in->next == in->end && !refill(in, out)) {
        return EOF;
    }
    return in->buffer[in->next++];
}

void close_files(input_file *in, output_file *out)
{
    close_output(out);
    close(in->file.fd);
}

// ---------------------------------------------------------------------------
// Opening the two files

// A named file, or the standard stream that stands in for a missing name.
run_file file_record(const char *filename, const char *standard_name, int standard_fd)
{
    return {.name = filename != nullptr ? filename : standard_name,
            .standard = filename == nullptr,
            .fd = filename != nullptr ? -1 : standard_fd,
            .id = {}};
}

// Before anything is opened a standard stream is seen through its
// descriptor, a named file through its name.
bool identify_unopened(run_file *f)
{
    return f->standard ? identify_descriptor(f->fd, &f->id) : identify_name(f->name, &f->id);
}

// The files are compared before anything is opened, so that a refused run
// never waits for the writer of a FIFO, never copies a file of an overlay up
// to its upper layer by opening it for writing (nor fails to, on a
// read-only overlay), and so that a closed standard stream is reported
// first. Names can be changed by others after this; the open files are
// compared again once both are open.
void refuse_before_opening(run_file *in, run_file *out)
{
    if (!identify_unopened(in)) {
        file_error(in->name);
    }
    if (!identify_unopened(out)) {
        if (out->standard) {
            file_error(out->name);
        }
        return; // a named output not there yet cannot be the input
    }
    refuse_same_file(*in, *out);
}

// A named file is opened here, a standard stream is open already; either is
// then looked at as it is open.
void open_file(run_file *f, int flags)
{
    if (!f->standard) {
        f->fd = open(f->name, flags, 0666);
        if (f->fd < 0) {
            file_error(f->name);
        }
    }
    if (!identify_descriptor(f->fd, &f->id)) {
        file_error(f->name);
    }
}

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

// Some inputs open but fail at the first read. Those that the open
// descriptor shows are found without reading, so that a terminal or a pipe
// is not waited on before the output is checked; the others show at the
// first read, which still comes before the output is cut.
void check_readable(const run_file &in)
{
    if (S_ISDIR(in.id.status.st_mode)) {
        error("%s: %s", in.name, std::strerror(EISDIR));
    }
    const int flags = fcntl(in.fd, F_GETFL);
    if (flags < 0) {
        file_error(in.name);
    }
    if (!descriptor_can_read(flags)) {
        error("%s: %s", in.name, std::strerror(EBADF));
    }
}

void open_input(run_file *in)
{
    open_file(in, O_RDONLY);
    check_readable(*in);
}

// What is compared is what is open: the output's name may have been turned
// into a link to the input since it was looked at. So the file is opened
// without truncation, and cut only at the first letter. FIFOs and devices
// are never cut, as with fopen's "w"; new files get mode 0666 less the
// umask, as with fopen. Opening a file for writing can change it (an
// overlay copies a file's data up to its upper layer then), so the input is
// looked at again too.
void open_output(output_file *out, run_file *in)
{
    run_file *f = &out->file;
    open_file(f, O_WRONLY | O_CREAT);
    if (!identify_descriptor(in->fd, &in->id)) {
        file_error(in->name);
    }
    refuse_same_file(*in, *f);
    out->cut_pending = !f->standard && S_ISREG(f->id.status.st_mode);
    out->terminal = isatty(f->fd) != 0;
}

void open_files(input_file *in, output_file *out)
{
    refuse_before_opening(&in->file, &out->file);
    open_input(&in->file);
    open_output(out, &in->file);
}

// ---------------------------------------------------------------------------
// Layout of the letters

// Lays the letters out in blocks and lines: a space between blocks, a
// newline instead when the line so far, a space and a whole block would not
// fit. The counters are 64-bit so that no block size, line width or input
// length can make them wrap.
struct letter_layout {
    output_file *out;
    std::int64_t block_size;
    std::int64_t line_len;
    std::int64_t block_letters; // letters in the current block
    std::int64_t line_columns;  // characters on the current line
};

// The separator goes out before the letter that needs it, so that no line
// ends with a space and nothing follows the last block.
void write_separator(letter_layout *layout)
{
    if (layout->block_letters < layout->block_size) {
        return;
    }
    layout->block_letters = 0;
    if (layout->line_len != 0 && layout->line_len <= layout->block_size + layout->line_columns) {
        write_line_end(layout->out);
        layout->line_columns = 0;
    } else if (layout->block_size != 0) {
        write_byte(layout->out, ' ');
        ++layout->line_columns;
    }
}

void write_letter(letter_layout *layout, int letter)
{
    write_separator(layout);
    write_byte(layout->out, static_cast<char>(letter));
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
        write_byte(layout->out, static_cast<char>(solitaire_encrypt(d, 'X')));
    }
}

// ---------------------------------------------------------------------------
// The run

// The output as named on the command line, before it is opened.
output_file output_named(const char *filename)
{
    return {.file = file_record(filename, stdout_name, STDOUT_FILENO),
            .cut_pending = false,
            .terminal = false,
            .used = 0,
            .buffer = {}};
}

// --help and --version write to standard output as a run writes its
// letters, and close it the same way.
void print_text(std::span<const std::string_view> text)
{
    output_file out = output_named(nullptr);
    for (const std::string_view piece : text) {
        write_text(&out, piece);
    }
    close_output(&out);
}

void key_deck(deck *d, char *keyphrase)
{
    deck_init(d);
    solitaire_key(d, keyphrase);
    wipe(keyphrase);
}

// The output is cut once the input has given its first letter, or its end:
// a read that fails before then leaves it as it was.
void crypt_stream(deck *d, const prog_option_t *opt, input_file *in, output_file *out)
{
    const solitaire_letter_function crypt = solitaire_crypt[opt->crypt_dir];
    letter_layout layout{
        .out = out,
        .block_size = opt->block_size,
        .line_len = opt->line_len,
        .block_letters = 0,
        .line_columns = 0,
    };
    int c = read_byte(in, out);
    while (c != EOF && !solitaire_is_letter(c)) {
        c = read_byte(in, out);
    }
    cut_output(out);
    for (; c != EOF; c = read_byte(in, out)) {
        if (solitaire_is_letter(c)) {
            write_letter(&layout, crypt(d, c));
        }
    }
    if (opt->crypt_dir == SOLITAIRE_ENCRYPT) {
        pad_last_block(d, &layout);
    }
    if (layout.line_len != 0) {
        write_line_end(out);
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
        .text = {},
    };
    set_prog_option(argc, argv, &opt);
    if (!opt.text.empty()) {
        print_text(opt.text);
        return EXIT_SUCCESS;
    }

    deck d{};
    key_deck(&d, opt.keyphrase);

    input_file in{.file = file_record(opt.in_filename, stdin_name, STDIN_FILENO),
                  .next = 0,
                  .end = 0,
                  .buffer = {}};
    output_file out = output_named(opt.out_filename);
    open_files(&in, &out);
    crypt_stream(&d, &opt, &in, &out);
    close_files(&in, &out);
    return EXIT_SUCCESS;
}
