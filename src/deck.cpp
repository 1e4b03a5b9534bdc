#include "deck.hpp"

#include <cstdio>
#include <new>

namespace {

constexpr std::uint32_t half_deck = DECK_SIZE / 2;

std::uint32_t bottom_of(const deck *d)
{
    return d->cards[d->top].prev;
}

// Makes `below` the card directly below `above`.
void link(deck *d, std::uint32_t above, std::uint32_t below)
{
    d->cards[above].next = below;
    d->cards[below].prev = above;
}

void unlink(deck *d, std::uint32_t value)
{
    link(d, d->cards[value].prev, d->cards[value].next);
}

void insert_below(deck *d, std::uint32_t value, std::uint32_t above)
{
    const std::uint32_t below = d->cards[above].next;
    link(d, above, value);
    link(d, value, below);
}

// Moves a joker `places` (1 or 2) down. The circle has no end, so a joker
// that passes the bottom lands among the top cards while the top card
// stays; only a joker that was itself on top hands the top on.
void move_down(deck *d, std::uint32_t joker, std::uint32_t places)
{
    std::uint32_t target = d->cards[joker].next;
    if (d->top == joker) {
        d->top = target;
    }
    unlink(d, joker);
    for (std::uint32_t i = 1; i < places; ++i) {
        target = d->cards[target].next;
    }
    insert_below(d, joker, target);
}

bool is_joker(std::uint32_t value)
{
    return value >= JOKER_A;
}

// Four walks at once; the first to end tells which joker is the upper one.
// Down from the top, the first joker met is the upper one; up from the
// bottom, it is the lower one; down from a joker, the other joker is met
// at once after the cards between them if the walk started from the upper
// one. From the lower joker that walk would go round past the bottom, but
// the walk up from the bottom always ends sooner. The chains of loads do
// not depend on each other, so the search costs about as much as the
// smallest of the three groups of cards around the jokers: at most 17
// steps, 5.7 on average over a keystream, against 8.7 for the walks from
// top and bottom alone and 18 for a walk down from the top.
std::uint32_t upper_joker(const deck *d)
{
    std::uint32_t down = d->top;
    std::uint32_t up = bottom_of(d);
    std::uint32_t below_a = d->cards[JOKER_A].next;
    std::uint32_t below_b = d->cards[JOKER_B].next;
    for (;;) {
        if (is_joker(down)) {
            return down;
        }
        if (is_joker(up)) {
            return up ^ 1U;
        }
        if (below_a == JOKER_B) {
            return JOKER_A;
        }
        if (below_b == JOKER_A) {
            return JOKER_B;
        }
        down = d->cards[down].next;
        up = d->cards[up].prev;
        below_a = d->cards[below_a].next;
        below_b = d->cards[below_b].next;
    }
}

} // namespace

deck *deck_new()
{
    deck *d = new (std::nothrow) deck;
    if (d != nullptr) {
        deck_init(d);
    }
    return d;
}

void deck_free(deck *d)
{
    delete d;
}

void deck_init(deck *d)
{
    d->top = 0;
    for (std::uint32_t v = 0; v < DECK_SIZE; ++v) {
        d->cards[v].prev = (v + DECK_SIZE - 1) % DECK_SIZE;
        d->cards[v].next = (v + 1) % DECK_SIZE;
    }
}

// Walks down and up from the top at once until either walk has gone far
// enough. The loop ends on a count alone, so the processor finds out early
// where it ends, and there is no direction to guess: the shorter way wins
// by itself, never more than 27 steps.
std::uint32_t deck_card_at(const deck *d, std::uint32_t pos)
{
    std::uint32_t down = d->top;
    std::uint32_t up = d->top;
    const std::uint32_t steps_up = DECK_SIZE - pos;
    for (std::uint32_t steps = 0;; ++steps) {
        if (steps == pos) {
            return down;
        }
        if (steps == steps_up) {
            return up;
        }
        down = d->cards[down].next;
        up = d->cards[up].prev;
    }
}

void deck_move_jokers(deck *d)
{
    move_down(d, JOKER_A, 1);
    move_down(d, JOKER_B, 2);
}

void deck_triple_cut(deck *d)
{
    const std::uint32_t upper = upper_joker(d);
    const std::uint32_t lower = upper ^ 1U; // 52 <-> 53
    const std::uint32_t after_lower = d->cards[lower].next;

    // With either outer group empty the cut is a rotation of the circle.
    if (upper == d->top) {
        d->top = after_lower;
        return;
    }
    if (after_lower == d->top) {
        d->top = upper;
        return;
    }
    const std::uint32_t old_top = d->top;
    const std::uint32_t above_upper = d->cards[upper].prev;
    link(d, bottom_of(d), upper);
    link(d, above_upper, after_lower);
    link(d, lower, old_top);
    d->top = after_lower;
}

void deck_count_cut(deck *d)
{
    deck_count_cut_num(d, deck_card_number(bottom_of(d)));
}

void deck_count_cut_num(deck *d, std::uint32_t n)
{
    n %= DECK_SIZE;
    // Cutting no cards, or all 53 above the bottom card, leaves the circle
    // as it is.
    if (n == 0 || n == DECK_SIZE - 1) {
        return;
    }
    const std::uint32_t old_top = d->top;
    const std::uint32_t new_top = deck_card_at(d, n);
    const std::uint32_t bottom = bottom_of(d);
    const std::uint32_t last_cut = d->cards[new_top].prev;
    const std::uint32_t above_bottom = d->cards[bottom].prev;
    link(d, bottom, new_top);
    link(d, last_cut, bottom);
    link(d, above_bottom, old_top);
    d->top = new_top;
}

void deck_print(const deck *d)
{
    std::uint32_t v = d->top;
    for (std::uint32_t i = 0; i < DECK_SIZE; ++i) {
        if (v == JOKER_A || v == JOKER_B) {
            std::printf(" %c", v == JOKER_A ? 'A' : 'B');
        } else {
            std::printf("%2u", deck_card_number(v));
        }
        std::putchar(i == half_deck - 1 || i == DECK_SIZE - 1 ? '\n' : ' ');
        v = d->cards[v].next;
    }
}
