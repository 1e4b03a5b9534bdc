// The Solitaire deck: 54 cards held as a circular doubly linked list that is
// threaded through an array indexed by card value. Every move rewrites a
// handful of links and walks the circle at most once; nothing is shifted,
// copied or allocated.
#pragma once

#include <array>
#include <cstdint>

// Card values double as array indices. 0..51 are the ordinary cards; a card's
// number, which the algorithm counts with, is its value plus one, and both
// jokers count as joker_number.
enum deck_constant : std::uint32_t {
    JOKER_A = 52,
    JOKER_B = 53,
    DECK_SIZE = 54,
};

// The number both jokers count as: on top, for the position of the output
// card, and at the bottom, for the count cut.
inline constexpr std::uint32_t joker_number = 53;

// True for JOKER_A and JOKER_B alike: every value above the ordinary cards.
constexpr inline bool is_joker(std::uint32_t value)
{
    return value >= JOKER_A;
}

// Links of one card: the values of the cards directly above and below it.
struct card {
    std::uint32_t prev;
    std::uint32_t next;
};

// The bottom card is cards[top].prev. Position p is p steps along next from
// top, so p steps forward is DECK_SIZE - p steps backward.
struct deck {
    std::uint32_t top;
    std::array<card, DECK_SIZE> cards;
};

// Allocates a deck in the initial order; null when memory runs out.
deck *deck_new();
// Releases a deck from deck_new.
void deck_free(deck *d);
// Initial order from the top: 0, 1, ..., 51, JOKER_A, JOKER_B.
void deck_init(deck *d);

// JOKER_A one place down, then JOKER_B two places down; a joker moving past
// the bottom wraps round below the top card.
void deck_move_jokers(deck *d);
// Swaps the cards above the upper joker with the cards below the lower one.
void deck_triple_cut(deck *d);
// Count cut by the number of the bottom card.
void deck_count_cut(deck *d);
// Takes the top n cards (n reduced modulo DECK_SIZE) and puts them back
// directly above the bottom card, which stays at the bottom.
void deck_count_cut_num(deck *d, std::uint32_t n);
// Writes the order on standard output: two lines of 27 cards, two columns
// each, jokers as A and B.
void deck_print(const deck *d);

// The number the algorithm counts with: value + 1, both jokers joker_number.
constexpr std::uint32_t deck_card_number(std::uint32_t value)
{
    return is_joker(value) ? joker_number : value + 1;
}

// The card at position pos, 0 (the top) to DECK_SIZE - 1; at most 27 steps.
std::uint32_t deck_card_at(const deck *d, std::uint32_t pos);
