// The Solitaire keystream and its letter cipher, on top of the deck moves.
// Encrypter and decrypter stay in step only if they key identical decks and
// then process the same letters in the same order: every letter advances the
// deck.
#pragma once

#include "deck.hpp"

// The values double as slots of a table of letter functions indexed by
// direction, so their order matters.
enum solitaire_direction : int {
    SOLITAIRE_ENCRYPT = 0,
    SOLITAIRE_DECRYPT = 1,
};

// True for the 52 ASCII letters only, whatever the locale; any int is safe.
constexpr bool solitaire_is_letter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A letter's place in the alphabet, case ignored: A or a is 1, Z or z is 26.
constexpr std::uint32_t solitaire_letter_number(int c)
{
    const int upper = c >= 'a' ? c - ('a' - 'A') : c;
    return static_cast<std::uint32_t>(upper - 'A' + 1);
}

// What solitaire_output gives when the output card is either joker: the
// first value past the ordinary cards, so that every other output is a
// keystream value, 0..51.
inline constexpr std::uint32_t joker_output = 52;

// One step: move the jokers, triple cut, count cut.
void solitaire_round(deck *d);
// The card at the position given by the top card's number, without moving
// the deck: 0..51, or joker_output for either joker.
std::uint32_t solitaire_output(const deck *d);

// Both take an ASCII letter in either case, return an upper-case letter and
// advance the deck by one keystream value (one step, or more when the
// output card is a joker).
int solitaire_encrypt(deck *d, int c);
int solitaire_decrypt(deck *d, int c);

// The shape both letter functions share, for tables indexed by direction.
using solitaire_letter_function = int (*)(deck *d, int c);

// For every ASCII letter of the phrase: one step, then a count cut by the
// letter's number. Every other byte is skipped.
void solitaire_key(deck *d, const char *phrase);
