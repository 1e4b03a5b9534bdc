// quorvel: encrypts or decrypts the letters of a file or of standard input
// with the Solitaire cipher and writes them in blocks and lines.

#include "deck.hpp"
#include "solitaire.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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
// that returns 0 sets no errno, and a stream's error flag can outlive the
// errno of the call that set it: never report a failure as "Success".
[[noreturn]] void file_error(const char *name)
{
    error("%s: %s", name, std::strerror(errno != 0 ? errno : EIO));
}

// The name that the same-file rule's code, which reads the mount table as a
// stream, calls it by.
[[noreturn]] void stream_error(const char *name)
{
    file_error(name);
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
    std::int64_t mount_id; // an overlay's, to look its layers up; -1 when unknown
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

// A file system that cannot be examined is taken for an ordinary one.
bool is_overlay(int statfs_result, const struct statfs &fs)
{
    return statfs_result == 0 && static_cast<long>(fs.f_type) == overlay_magic;
}

// Which mount a file is seen through, so that an overlay's layers can be
// found; -1 where the kernel does not say.
std::int64_t mount_id_of(int dirfd, const char *path, int flags)
{
    struct statx x {};
    if (statx(dirfd, path, flags, STATX_MNT_ID, &x) != 0 || (x.stx_mask & STATX_MNT_ID) == 0) {
        return -1;
    }
    return static_cast<std::int64_t>(x.stx_mnt_id);
}

// False, with errno as the failed call left it, when there is no file.
bool identify_name(const char *name, file_identity *id)
{
    if (stat(name, &id->status) != 0) {
        return false;
    }
    struct statfs fs {};
    id->on_overlay = is_overlay(statfs(name, &fs), fs);
    id->mount_id = id->on_overlay ? mount_id_of(AT_FDCWD, name, 0) : -1;
    return true;
}

bool identify_descriptor(int fd, file_identity *id)
{
    if (fstat(fd, &id->status) != 0) {
        return false;
    }
    struct statfs fs {};
    id->on_overlay = is_overlay(fstatfs(fd, &fs), fs);
    id->mount_id = id->on_overlay ? mount_id_of(fd, "", AT_EMPTY_PATH) : -1;
    return true;
}

// One character of a field of /proc/self/mountinfo, which writes a space,
// a tab, a newline and a backslash as a backslash and three octal digits.
char mount_field_char(std::string_view field, std::size_t *i)
{
    const std::size_t at = *i;
    const auto octal = [field](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
    if (field[at] == '\\' && at + 3 < field.size() && octal(at + 1) && octal(at + 2) &&
        octal(at + 3)) {
        *i += 4;
        return static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 +
                                 (field[at + 3] - '0'));
    }
    *i += 1;
    return field[at];
}

// A name too long for a path is no directory that could be found.
bool path_on_device(char *path, std::size_t length, dev_t dev)
{
    if (length >= PATH_MAX) {
        return false;
    }
    path[length] = '\0';
    struct stat status {};
    return path[0] == '/' && stat(path, &status) == 0 && status.st_dev == dev;
}

// A layer option's directories: one, or for lowerdir a list separated by
// colons ("::" before the data-only layers), where a backslash makes the
// next character part of the name.
bool layer_on_device(std::string_view value, bool list, dev_t dev)
{
    char path[PATH_MAX];
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        char c = mount_field_char(value, &i);
        if (list && c == ':') {
            if (path_on_device(path, length, dev)) {
                return true;
            }
            length = 0;
            continue;
        }
        if (list && c == '\\' && i < value.size()) {
            c = mount_field_char(value, &i);
        }
        if (length < sizeof path) {
            path[length] = c;
        }
        ++length;
    }
    return path_on_device(path, length, dev);
}

// An overlay names its layers in its super options: lowerdir (a list), or
// lowerdir+ and datadir+ one each, and upperdir.
bool layer_option_on_device(std::string_view option, dev_t dev)
{
    const std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    const std::string_view key(option.data(), equals);
    std::string_view value = option;
    value.remove_prefix(equals + 1);
    if (key == "lowerdir") {
        return layer_on_device(value, true, dev);
    }
    return (key == "upperdir" || key == "lowerdir+" || key == "datadir+") &&
           layer_on_device(value, false, dev);
}

// A line is "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE
// SOURCE SUPER-OPTIONS", and no field holds a space of its own.
bool overlay_line_has_layer_on(std::string_view line, dev_t dev)
{
    const std::size_t dash = line.find(" - overlay ");
    const std::size_t last = line.find_last_of(' ');
    if (dash == std::string_view::npos || last <= dash) {
        return false;
    }
    std::string_view options = line;
    options.remove_prefix(last + 1);
    for (;;) {
        const std::size_t comma = options.find(',');
        const std::string_view option(options.data(), std::min(comma, options.size()));
        if (layer_option_on_device(option, dev)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            return false;
        }
        options.remove_prefix(comma + 1);
    }
}

// Whether the overlay mount `mount_id` has a layer on device `dev`, as this
// process's /proc/self/mountinfo shows it. An overlay mounted in another
// mount namespace, or whose layers were moved away since, shows none, and
// so does a system without /proc; but a list that could not be read to its
// end (no memory, say) leaves the question open, and the run stops.
bool overlay_has_layer_on(std::int64_t mount_id, dev_t dev)
{
    constexpr const char *mountinfo = "/proc/self/mountinfo";
    FILE *info = std::fopen(mountinfo, "re");
    if (info == nullptr) {
        if (errno == ENOENT) {
            return false;
        }
        stream_error(mountinfo);
    }
    char id[32];
    std::snprintf(id, sizeof id, "%lld ", static_cast<long long>(mount_id));
    char *line = nullptr;
    std::size_t capacity = 0;
    bool found = false;
    ssize_t length = 0;
    errno = 0;
    while (!found && (length = getline(&line, &capacity, info)) > 0) {
        std::string_view text(line, static_cast<std::size_t>(length));
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        found = text.starts_with(id) && overlay_line_has_layer_on(text, dev);
        errno = 0;
    }
    if (!found && (std::ferror(info) != 0 || errno != 0)) {
        stream_error(mountinfo);
    }
    std::free(line);
    std::fclose(info);
    return found;
}

// With xino, an overlay shows a layer's inode number with the layer's own
// number in the top bits, which the inode numbers of file systems leave
// clear.
bool shows_inode(ino_t shown, ino_t real)
{
    constexpr std::uint64_t layer_bits = ~std::uint64_t{0} << 48;
    const std::uint64_t s = shown;
    const std::uint64_t r = real;
    return s == r || ((r & layer_bits) == 0 && (s & ~layer_bits) == r);
}

// A file of one of an overlay's layers, seen through the overlay: another
// device number and perhaps another inode number, and where only the
// metadata was copied up, another time too.
bool seen_through_overlay(const file_identity &overlay_file, const file_identity &layer_file)
{
    return overlay_file.on_overlay && overlay_file.mount_id >= 0 &&
           shows_inode(overlay_file.status.st_ino, layer_file.status.st_ino) &&
           overlay_has_layer_on(overlay_file.mount_id, layer_file.status.st_dev);
}

bool same_timestamp(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Where the overlay's layers cannot be seen, a file on it is taken for one
// of another file system when inode number, size and time all agree.
bool alike_through_overlay(const file_identity &a, const file_identity &b)
{
    const struct stat &x = a.status;
    const struct stat &y = b.status;
    return (a.on_overlay || b.on_overlay) && x.st_ino == y.st_ino && x.st_size == y.st_size &&
           same_timestamp(x.st_mtim, y.st_mtim);
}

bool same_regular_file(const file_identity &a, const file_identity &b)
{
    return S_ISREG(a.status.st_mode) && S_ISREG(b.status.st_mode) &&
           (alike_through_overlay(a, b) || seen_through_overlay(a, b) ||
            seen_through_overlay(b, a));
}

// Terminals, sockets and /dev/null may well be both standard input and
// output; a regular file or a pipe shared that way would have the run read
// its own output.
bool compared(const run_file &f)
{
    const mode_t mode = f.id.status.st_mode;
    return !f.standard || S_ISREG(mode) || S_ISFIFO(mode);
}

bool same_file(const run_file &in, const run_file &out)
{
    if (!compared(in) || !compared(out)) {
        return false;
    }
    return (in.id.status.st_dev == out.id.status.st_dev &&
            in.id.status.st_ino == out.id.status.st_ino) ||
           same_regular_file(in.id, out.id);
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
    if (poll(&ready, 1, -1) < 0) {
        file_error(f.name);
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
        } else {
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
        if (!would_block(errno)) {
            input_error(*in, out);
        }
        wait_until_ready(in->file, POLLIN);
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

run_file named_file(const char *filename, const char *standard_name, int standard_fd)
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

// The names are compared before anything is opened, so that a refused run
// never waits for the writer of a FIFO, and so that a closed standard stream
// is reported first. Names can be changed by others after this; the open
// files are compared again once both are open.
void refuse_same_name(run_file *in, run_file *out)
{
    if (!identify_unopened(in)) {
        stream_error(in->name);
    }
    if (!identify_unopened(out)) {
        if (out->standard) {
            stream_error(out->name);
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
// umask, as with fopen.
void open_output(output_file *out, const run_file &in)
{
    run_file *f = &out->file;
    open_file(f, O_WRONLY | O_CREAT);
    refuse_same_file(in, *f);
    out->cut_pending = !f->standard && S_ISREG(f->id.status.st_mode);
    out->terminal = isatty(f->fd) != 0;
}

void open_files(input_file *in, output_file *out)
{
    refuse_same_name(&in->file, &out->file);
    open_input(&in->file);
    open_output(out, in->file);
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
    return {.file = named_file(filename, stdout_name, STDOUT_FILENO),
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

    input_file in{.file = named_file(opt.in_filename, stdin_name, STDIN_FILENO),
                  .next = 0,
                  .end = 0,
                  .buffer = {}};
    output_file out = output_named(opt.out_filename);
    open_files(&in, &out);
    crypt_stream(&d, &opt, &in, &out);
    close_files(&in, &out);
    return EXIT_SUCCESS;
}
