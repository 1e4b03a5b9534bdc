// Runs the program's real main twice per input, with an arbitrary key, block
// size, line width and text: once to encrypt the text, once to decrypt the
// result. The ciphertext must be the array model's encryption of the text's
// letters and its padding, the decryption must give those letters back in
// upper case followed by nothing but the padding X's, and both outputs must
// be laid out in blocks and lines as the sizes say.

#include "array_deck.hpp"
#include "file_contents.hpp"
#include "scratch_directory.hpp"

#include <fuzzer/FuzzedDataProvider.h>
#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

int quorvel_main(int argc, char **argv);

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "round trip fuzzer: %s\n", what);
    std::abort();
}

// The files of every run live in one private directory, removed at exit.
struct sandbox {
    std::string plain;
    std::string cipher;
    std::string deciphered;
};

const sandbox &files()
{
    static const scratch_directory dir{"quorvel-fuzz"};
    static const sandbox box{(dir.path / "plain").string(), (dir.path / "cipher").string(),
                             (dir.path / "deciphered").string()};
    return box;
}

// main may wipe its arguments (the key), so it gets writable copies; getopt
// must be told to start afresh, as in a new process.
void run_quorvel(std::vector<std::string> args)
{
    std::vector<char *> argv;
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](std::string &arg) { return arg.data(); });
    argv.push_back(nullptr);
    optind = 0;
    if (quorvel_main(static_cast<int>(args.size()), argv.data()) != 0) {
        fail("quorvel did not succeed");
    }
}

std::string upper_letters(const std::string &text)
{
    std::string letters;
    for (const char c : text) {
        if (array_deck::is_letter(static_cast<unsigned char>(c))) {
            letters += static_cast<char>(c & ~0x20);
        }
    }
    return letters;
}

// The output the sizes call for, with '*' for each of `letters` letters:
// blocks of block_size separated by one space, as many to a line as fit
// with their spaces (at least one), a newline at the end unless line_len is
// 0. Without blocks, lines of line_len letters.
std::string expected_layout(std::size_t letters, std::uint64_t block_size, std::uint64_t line_len)
{
    std::string out;
    if (block_size == 0) {
        for (std::size_t i = 0; i < letters; ++i) {
            if (line_len != 0 && i != 0 && i % line_len == 0) {
                out += '\n';
            }
            out += '*';
        }
    } else {
        const std::uint64_t per_line =
            line_len == 0 ? UINT64_MAX
                          : std::max<std::uint64_t>(1, (line_len + 1) / (block_size + 1));
        for (std::size_t i = 0; i < letters; ++i) {
            const std::uint64_t block = i / block_size;
            if (i % block_size == 0 && block != 0) {
                out += block % per_line == 0 ? '\n' : ' ';
            }
            out += '*';
        }
    }
    if (line_len != 0) {
        out += '\n';
    }
    return out;
}

// Checks the layout of `output` and returns its letters.
std::string check_layout(const std::string &output, std::size_t letters, std::uint32_t block_size,
                         std::uint32_t line_len)
{
    std::string shape = output;
    std::string found;
    for (char &c : shape) {
        if (c >= 'A' && c <= 'Z') {
            found += c;
            c = '*';
        }
    }
    if (shape != expected_layout(letters, block_size, line_len)) {
        fail("the output is not laid out as the block size and line width say");
    }
    return found;
}

// What the encryption must be: the model keyed alike enciphers the letters,
// then X's up to a whole block.
std::string model_ciphertext(const std::string &key, const std::string &letters, std::size_t padded)
{
    array_deck::order deck = array_deck::initial();
    array_deck::key(deck, key);
    std::string cipher;
    for (std::size_t i = 0; i < padded; ++i) {
        const char plain = i < letters.size() ? letters[i] : 'X';
        cipher += static_cast<char>(array_deck::encrypt(deck, plain));
    }
    return cipher;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // Padding is written letter by letter, so the block size stays small;
    // the line width may be anything.
    const auto block_size = input.ConsumeIntegralInRange<std::uint32_t>(0, 100);
    const auto line_len = input.ConsumeBool() ? input.ConsumeIntegral<std::uint32_t>()
                                              : input.ConsumeIntegralInRange<std::uint32_t>(0, 200);
    // An argument ends at its first zero byte.
    std::string key = input.ConsumeRandomLengthString(100);
    key.resize(std::strlen(key.c_str()));
    const std::string text = input.ConsumeRemainingBytesAsString();

    const sandbox &box = files();
    write_file(box.plain, text);
    const std::vector<std::string> sizes = {"-b", std::to_string(block_size), "-c",
                                            std::to_string(line_len)};
    std::vector<std::string> encrypt = {"quorvel", "-k", key, "-o", box.cipher, box.plain};
    encrypt.insert(encrypt.end(), sizes.begin(), sizes.end());
    run_quorvel(encrypt);
    std::vector<std::string> decrypt = {"quorvel", "-d",           "--key=" + key,
                                        "-o",      box.deciphered, box.cipher};
    decrypt.insert(decrypt.end(), sizes.begin(), sizes.end());
    run_quorvel(decrypt);

    const std::string letters = upper_letters(text);
    std::size_t padded = letters.size();
    if (block_size != 0 && padded % block_size != 0) {
        padded += block_size - padded % block_size;
    }
    const std::string cipher = check_layout(read_file(box.cipher), padded, block_size, line_len);
    if (cipher != model_ciphertext(key, letters, padded)) {
        fail("the ciphertext differs from the array model's");
    }
    const std::string plain = check_layout(read_file(box.deciphered), padded, block_size, line_len);
    if (plain != letters + std::string(padded - letters.size(), 'X')) {
        fail("decrypting the ciphertext does not give back the letters and the padding X's");
    }
    return 0;
}
