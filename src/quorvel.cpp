// quorvel: encrypts or decrypts the letters of a file or of standard input
// with the Solitaire cipher and writes them in blocks and lines.

#include "deck.hpp"
#include "solitaire.hpp"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *program_name = "quorvel";
constexpr const char *program_version = QUORVEL_VERSION;
constexpr const char *bug_address = "bug-quorvel@example.org";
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

const option long_options[] = {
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

std::uint32_t read_count(const char *text, const char *what)
{
    std::uint32_t value = 0;
    if (!parse_count(text, &value)) {
        error("bad %s: %s", what, text);
    }
    return value;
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
    if (std::strcmp(argv[optind], "-") != 0) {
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
            opt->block_size = read_count(optarg, "block size");
            break;
        case 'c':
            opt->line_len = read_count(optarg, "number of columns");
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

const char *input_name(const prog_option_t *opt)
{
    return opt->in_filename != nullptr ? opt->in_filename : stdin_name;
}

const char *output_name(const prog_option_t *opt)
{
    return opt->out_filename != nullptr ? opt->out_filename : stdout_name;
}

// Refuses to run when the output is the input: opening it for writing would
// truncate the input before it is read, and appending to it would make the
// program read its own output without end. A standard stream counts only
// when it is a regular file, so that terminals, pipes and /dev/null, which
// may well be shared, keep working.
void check_distinct_files(const prog_option_t *opt)
{
    struct stat in_stat {};
    struct stat out_stat {};
    const bool in_is_std = opt->in_filename == nullptr;
    const bool out_is_std = opt->out_filename == nullptr;

    const int in_status =
        in_is_std ? fstat(STDIN_FILENO, &in_stat) : stat(opt->in_filename, &in_stat);
    if (in_status != 0) {
        stream_error(input_name(opt));
    }
    if (out_is_std) {
        if (fstat(STDOUT_FILENO, &out_stat) != 0) {
            stream_error(output_name(opt));
        }
    } else if (stat(opt->out_filename, &out_stat) != 0) {
        return; // not there yet: it cannot be the input
    }
    if ((in_is_std && !S_ISREG(in_stat.st_mode)) || (out_is_std && !S_ISREG(out_stat.st_mode))) {
        return;
    }
    if (in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino) {
        error("`%s' and `%s' are the same file", input_name(opt), output_name(opt));
    }
}

// A null name stands for the standard stream.
FILE *open_stream(const char *filename, const char *mode, FILE *standard)
{
    if (filename == nullptr) {
        return standard;
    }
    FILE *stream = std::fopen(filename, mode);
    if (stream == nullptr) {
        stream_error(filename);
    }
    return stream;
}

// Lays the letters out in blocks and lines: a space between blocks, a
// newline instead when the line so far, a space and a whole block would not
// fit. The counters are 64-bit so that no block size, line width or input
// length can make them wrap.
struct output {
    FILE *stream;
    const char *name;
    std::int64_t block_size;
    std::int64_t line_len;
    std::int64_t b; // letters in the current block
    std::int64_t l; // characters on the current line
};

// A failed write ends the run at once, while errno still names its cause;
// reading on would only throw the rest of the input away. Bytes go out one
// at a time through the unlocked stdio calls: the program has a single
// thread, so locking the stream for every byte would buy nothing, and these
// only touch the stream's buffer until it runs full.
void put(output *out, int c)
{
    if (putc_unlocked(c, out->stream) == EOF) {
        stream_error(out->name);
    }
}

void begin_letter(output *out)
{
    if (out->b < out->block_size) {
        return;
    }
    out->b = 0;
    if (out->line_len != 0 && out->line_len <= out->block_size + out->l) {
        put(out, '\n');
        out->l = 0;
    } else if (out->block_size != 0) {
        put(out, ' ');
        ++out->l;
    }
}

void crypt_stream(deck *d, const prog_option_t *opt, FILE *in, output *out)
{
    const solitaire_letter_function solitaire_crypt[] = {solitaire_encrypt, solitaire_decrypt};
    const solitaire_letter_function crypt = solitaire_crypt[opt->crypt_dir];
    int c = 0;
    while ((c = getc_unlocked(in)) != EOF) {
        if (!solitaire_is_letter(c)) {
            continue;
        }
        begin_letter(out);
        put(out, crypt(d, c));
        ++out->b;
        ++out->l;
    }
    if (std::ferror(in) != 0) {
        stream_error(input_name(opt));
    }
    if (opt->crypt_dir == SOLITAIRE_ENCRYPT && out->b > 0) {
        for (; out->b < out->block_size; ++out->b) {
            put(out, solitaire_encrypt(d, 'X'));
        }
    }
    if (out->line_len != 0) {
        put(out, '\n');
    }
}

} // namespace

int main(int argc, char **argv)
{
    prog_option_t opt{nullptr, 5, 80, SOLITAIRE_ENCRYPT, empty_keyphrase, nullptr};
    set_prog_option(argc, argv, &opt);

    deck d{};
    deck_init(&d);
    solitaire_key(&d, opt.keyphrase);
    wipe(opt.keyphrase);

    check_distinct_files(&opt);
    FILE *in = open_stream(opt.in_filename, "rb", stdin);
    FILE *out_stream = open_stream(opt.out_filename, "w", stdout);
    output out{out_stream, output_name(&opt), opt.block_size, opt.line_len, 0, 0};
    crypt_stream(&d, &opt, in, &out);

    close_output(out.stream, out.name);
    std::fclose(in);
    return EXIT_SUCCESS;
}
