// quorvel: encrypts or decrypts the letters of a file or of standard input
// with the Solitaire cipher and writes them in blocks and lines.

#include "deck.hpp"
#include "solitaire.hpp"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A stream's error flag can outlive the errno of the call that set it;
// never report a failure as "Success".
[[noreturn]] void stream_error(const char *name)
{
    error("%s: %s", name, std::strerror(errno != 0 ? errno : EIO));
}

// Buffered output fails late: only a checked flush and close show whether
// every byte reached its destination.
void close_output(FILE *stream, const char *name)
{
    if (std::fflush(stream) != 0 || std::ferror(stream) != 0) {
        stream_error(name);
    }
    if (std::fclose(stream) != 0) {
        stream_error(name);
    }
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

void print_help(FILE *stream)
{
    std::fprintf(stream,
                 "Usage: %s [OPTION]... [FILE]\n"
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
                 "Report bugs to <%s>.\n",
                 program_name, bug_address);
}

void print_version(FILE *stream)
{
    std::fprintf(stream, "%s %s\n", program_name, program_version);
}

[[noreturn]] void exit_after_standard_output()
{
    close_output(stdout, stdout_name);
    std::exit(EXIT_SUCCESS);
}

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

void handle_long_only_option(int index)
{
    switch (index) {
    case HELP_OPTION_INDEX:
        print_help(stdout);
        exit_after_standard_output();
    case VERSION_OPTION_INDEX:
        print_version(stdout);
        exit_after_standard_output();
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
            handle_long_only_option(index);
            break;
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
// Input and output files

const char *input_name(const prog_option_t *opt)
{
    return opt->in_filename != nullptr ? opt->in_filename : stdin_name;
}

const char *output_name(const prog_option_t *opt)
{
    return opt->out_filename != nullptr ? opt->out_filename : stdout_name;
}

// What the comparison of two files needs to know of each.
struct file_identity {
    struct stat status;
    bool on_overlay;
};

// The overlay file system's magic number (OVERLAYFS_SUPER_MAGIC).
constexpr long overlay_magic = 0x794c7630;

// A file system that cannot be examined is taken for an ordinary one.
bool is_overlay(int statfs_result, const struct statfs &fs)
{
    return statfs_result == 0 && static_cast<long>(fs.f_type) == overlay_magic;
}

bool name_on_overlay(const char *name)
{
    struct statfs fs {};
    return is_overlay(statfs(name, &fs), fs);
}

bool descriptor_on_overlay(int fd)
{
    struct statfs fs {};
    return is_overlay(fstatfs(fd, &fs), fs);
}

bool same_timestamp(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An overlay shows a file of one of its layers under the layer's inode
// number but under a device number of its own, so the device numbers of the
// overlay and of the layer's directory differ for one file. Two regular
// files with one inode number, one of them seen through an overlay, are
// taken for one file when size and modification time agree as well.
bool same_file_through_overlay(const file_identity &a, const file_identity &b)
{
    const struct stat &x = a.status;
    const struct stat &y = b.status;
    return (a.on_overlay || b.on_overlay) && S_ISREG(x.st_mode) && S_ISREG(y.st_mode) &&
           x.st_ino == y.st_ino && x.st_size == y.st_size && same_timestamp(x.st_mtim, y.st_mtim);
}

// A standard stream counts only when it is a regular file, so that
// terminals, pipes and /dev/null, which may well be shared, keep working.
bool same_file(const prog_option_t *opt, const file_identity &in, const file_identity &out)
{
    if ((opt->in_filename == nullptr && !S_ISREG(in.status.st_mode)) ||
        (opt->out_filename == nullptr && !S_ISREG(out.status.st_mode))) {
        return false;
    }
    return (in.status.st_dev == out.status.st_dev && in.status.st_ino == out.status.st_ino) ||
           same_file_through_overlay(in, out);
}

// Refuses to run when the output is the input: opening it for writing would
// truncate the input before it is read, and appending to it would make the
// program read its own output without end.
void refuse_same_file(const prog_option_t *opt, const file_identity &in, const file_identity &out)
{
    if (same_file(opt, in, out)) {
        error("`%s' and `%s' are the same file", input_name(opt), output_name(opt));
    }
}

// False, with errno as the failed call left it, when there is no file.
bool identify_name(const char *name, file_identity *id)
{
    if (stat(name, &id->status) != 0) {
        return false;
    }
    id->on_overlay = name_on_overlay(name);
    return true;
}

bool identify_descriptor(int fd, file_identity *id)
{
    if (fstat(fd, &id->status) != 0) {
        return false;
    }
    id->on_overlay = descriptor_on_overlay(fd);
    return true;
}

// Compares the names before anything is opened, so that a refused run never
// waits for the writer of a FIFO, and so that a closed standard stream is
// reported first. Names can be changed by others after this; the open files
// are compared again once both are open.
void check_distinct_files(const prog_option_t *opt)
{
    file_identity in{};
    file_identity out{};
    const bool in_found = opt->in_filename == nullptr ? identify_descriptor(STDIN_FILENO, &in)
                                                      : identify_name(opt->in_filename, &in);
    if (!in_found) {
        stream_error(input_name(opt));
    }
    if (opt->out_filename == nullptr) {
        if (!identify_descriptor(STDOUT_FILENO, &out)) {
            stream_error(output_name(opt));
        }
    } else if (!identify_name(opt->out_filename, &out)) {
        return; // not there yet: it cannot be the input
    }
    refuse_same_file(opt, in, out);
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

file_identity open_file_identity(int fd, const char *name)
{
    file_identity id{};
    if (!identify_descriptor(fd, &id)) {
        stream_error(name);
    }
    return id;
}

// Some inputs open but fail at the first read. Those that the open
// descriptor shows are found without reading, so that a terminal or a pipe
// is not waited on before the output is checked; the others show at the
// first read, which still comes before the output is cut.
void check_readable(int fd, const struct stat &status, const char *name)
{
    if (S_ISDIR(status.st_mode)) {
        error("%s: %s", name, std::strerror(EISDIR));
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        stream_error(name);
    }
    if (!descriptor_can_read(flags)) {
        error("%s: %s", name, std::strerror(EBADF));
    }
}

// Also gives what the open input is, for the comparison with the output.
FILE *open_input(const prog_option_t *opt, file_identity *in_id)
{
    FILE *in = stdin;
    if (opt->in_filename != nullptr) {
        in = std::fopen(opt->in_filename, "rb");
        if (in == nullptr) {
            stream_error(opt->in_filename);
        }
    }
    *in_id = open_file_identity(fileno(in), input_name(opt));
    check_readable(fileno(in), in_id->status, input_name(opt));
    return in;
}

// The output as opened, not yet cut: a run that fails before its first
// letter must leave an existing file as it found it.
struct output_file {
    FILE *stream;
    bool cut_pending; // a regular file that still holds its old contents
};

// What is compared is what is open: the output name may have been turned
// into a link to the input since it was looked at. So the output file is
// opened without truncation, and everything that can still fail before the
// first letter (the comparison, the stream) is done before it is cut.
// FIFOs and devices are never truncated, as with fopen's "w"; new files get
// mode 0666 less the umask, as with fopen.
output_file open_output(const prog_option_t *opt, const file_identity &in_id)
{
    if (opt->out_filename == nullptr) {
        refuse_same_file(opt, in_id, open_file_identity(STDOUT_FILENO, stdout_name));
        return {stdout, false};
    }
    const char *name = opt->out_filename;
    const int fd = open(name, O_WRONLY | O_CREAT, 0666);
    if (fd < 0) {
        stream_error(name);
    }
    const file_identity out_id = open_file_identity(fd, name);
    refuse_same_file(opt, in_id, out_id);
    FILE *stream = fdopen(fd, "w");
    if (stream == nullptr) {
        stream_error(name);
    }
    return {stream, S_ISREG(out_id.status.st_mode)};
}

// Some inputs fail only when read (an I/O error, a non-blocking pipe that
// runs dry), and a run that fails before its first letter must keep the
// output; so the output is touched only once the reads have reached the
// first letter or the end of the input. The non-letters on the way are
// those the run would skip; the letter is put back, so the run reads no
// byte it would not read anyway.
void wait_for_first_letter(FILE *in, const char *name)
{
    int c = 0;
    while ((c = getc_unlocked(in)) != EOF) {
        if (solitaire_is_letter(c)) {
            std::ungetc(c, in);
            return;
        }
    }
    if (std::ferror(in) != 0) {
        stream_error(name);
    }
}

void cut_output(const output_file &out, const char *name)
{
    if (out.cut_pending && ftruncate(fileno(out.stream), 0) != 0) {
        stream_error(name);
    }
}

// ---------------------------------------------------------------------------
// Layout of the letters

// Lays the letters out in blocks and lines: a space between blocks, a
// newline instead when the line so far, a space and a whole block would not
// fit. The counters are 64-bit so that no block size, line width or input
// length can make them wrap.
struct letter_layout {
    FILE *stream;
    const char *stream_name;
    std::int64_t block_size;
    std::int64_t line_len;
    std::int64_t block_letters; // letters in the current block
    std::int64_t line_columns;  // characters on the current line
};

// A failed write ends the run at once, while errno still names its cause;
// reading on would only throw the rest of the input away. The program has a
// single thread, so the unlocked call saves a lock per byte for nothing.
void write_char(letter_layout *layout, int c)
{
    if (putc_unlocked(c, layout->stream) == EOF) {
        stream_error(layout->stream_name);
    }
}

// The separator goes out before the letter that needs it, so that no line
// ends with a space and nothing follows the last block.
void write_separator(letter_layout *layout)
{
    if (layout->block_letters < layout->block_size) {
        return;
    }
    layout->block_letters = 0;
    if (layout->line_len != 0 && layout->line_len <= layout->block_size + layout->line_columns) {
        write_char(layout, '\n');
        layout->line_columns = 0;
    } else if (layout->block_size != 0) {
        write_char(layout, ' ');
        ++layout->line_columns;
    }
}

void write_letter(letter_layout *layout, int letter)
{
    write_separator(layout);
    write_char(layout, letter);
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
        write_char(layout, solitaire_encrypt(d, 'X'));
    }
}

void crypt_stream(deck *d, const prog_option_t *opt, FILE *in, letter_layout *layout)
{
    const solitaire_letter_function crypt = solitaire_crypt[opt->crypt_dir];
    int c = 0;
    while ((c = getc_unlocked(in)) != EOF) {
        if (solitaire_is_letter(c)) {
            write_letter(layout, crypt(d, c));
        }
    }
    if (std::ferror(in) != 0) {
        stream_error(input_name(opt));
    }
    if (opt->crypt_dir == SOLITAIRE_ENCRYPT) {
        pad_last_block(d, layout);
    }
    if (layout->line_len != 0) {
        write_char(layout, '\n');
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
    };
    set_prog_option(argc, argv, &opt);

    deck d{};
    deck_init(&d);
    solitaire_key(&d, opt.keyphrase);
    wipe(opt.keyphrase);

    check_distinct_files(&opt);
    file_identity in_id{};
    FILE *in = open_input(&opt, &in_id);
    const output_file out = open_output(&opt, in_id);
    wait_for_first_letter(in, input_name(&opt));
    cut_output(out, output_name(&opt));
    letter_layout layout{
        .stream = out.stream,
        .stream_name = output_name(&opt),
        .block_size = opt.block_size,
        .line_len = opt.line_len,
        .block_letters = 0,
        .line_columns = 0,
    };
    crypt_stream(&d, &opt, in, &layout);

    close_output(layout.stream, layout.stream_name);
    std::fclose(in);
    return EXIT_SUCCESS;
}
