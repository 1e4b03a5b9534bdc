// Drives the linked-list deck and the plain array model of tests/ through the
// same moves, chosen by the input, and aborts at the first move after which
// the list is no longer a well-formed circle or the two disagree.

#include "array_deck.hpp"
#include "deck.hpp"
#include "deck_check.hpp"
#include "solitaire.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char *operation, const std::string &what)
{
    std::fprintf(stderr, "deck fuzzer: after %s: %s\n", operation, what.c_str());
    std::abort();
}

// The list invariants and the model's order, as the unit tests check them.
void check(const deck &d, const array_deck::order &model, const char *operation)
{
    const std::string fault = deck_check::order_fault(d, model);
    if (!fault.empty()) {
        fail(operation, fault);
    }
}

constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void crypt_letter(deck *d, array_deck::order &model, FuzzedDataProvider &input)
{
    const int direction = input.ConsumeBool() ? SOLITAIRE_DECRYPT : SOLITAIRE_ENCRYPT;
    const int c = static_cast<unsigned char>(
        letters[input.ConsumeIntegralInRange<std::size_t>(0, sizeof letters - 2)]);
    const int got =
        direction == SOLITAIRE_ENCRYPT ? solitaire_encrypt(d, c) : solitaire_decrypt(d, c);
    const int expected = direction == SOLITAIRE_ENCRYPT ? array_deck::encrypt(model, c)
                                                        : array_deck::decrypt(model, c);
    if (got != expected) {
        fail("a letter", "the letter differs from the array model's");
    }
}

void check_new_deck()
{
    deck *heap = deck_new();
    if (heap == nullptr) {
        fail("deck_new", "no deck");
    }
    check(*heap, array_deck::initial(), "deck_new");
    deck_free(heap);
}

// One move chosen by the input, applied to the deck and to the model; returns
// its name. The first choices are the deck moves in deck_check's order, then
// come a step, keying, a letter, the output card and a fresh deck.
const char *apply_move(deck *d, array_deck::order &model, FuzzedDataProvider &input)
{
    const auto choice = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    if (choice < deck_check::deck_moves.size()) {
        const deck_check::paired_move &move = deck_check::deck_moves[choice];
        const std::uint32_t n = move.takes_count ? input.ConsumeIntegral<std::uint32_t>() : 0;
        deck_check::apply(move, n, *d, model);
        return move.name;
    }
    switch (choice) {
    case 4:
        solitaire_round(d);
        array_deck::round(model);
        return "solitaire_round";
    case 5: {
        // The phrase ends at its first zero byte, as a C string does.
        const std::string bytes = input.ConsumeRandomLengthString(64);
        solitaire_key(d, bytes.c_str());
        array_deck::key(model, bytes.c_str());
        return "solitaire_key";
    }
    case 6:
        crypt_letter(d, model, input);
        return "a letter";
    case 7:
        if (solitaire_output(d) != array_deck::output(model)) {
            fail("solitaire_output", "the output card differs from the array model's");
        }
        return "solitaire_output";
    default:
        check_new_deck();
        deck_init(d);
        model = array_deck::initial();
        return "deck_init";
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    deck d{};
    deck_init(&d);
    array_deck::order model = array_deck::initial();
    check(d, model, "deck_init");
    while (input.remaining_bytes() > 0) {
        check(d, model, apply_move(&d, model, input));
    }
    return 0;
}
