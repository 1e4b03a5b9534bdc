#include "deck.hpp"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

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

// The two jokers' values differ in the lowest bit alone, so one flip turns
// either into the other without a branch.
static_assert((JOKER_A ^ 1U) == JOKER_B && (JOKER_B ^ 1U) == JOKER_A);

std::uint32_t other_joker(std::uint32_t joker)
{
    return joker ^ 1U;
}

// Four walks at once, each of which can tell the upper joker on its own:
// down from the top the first joker met is the upper one, up from the bottom
// it is the lower one, and a walk down from a joker meets the other joker
// right after the cards between them only if it started from the upper one
// (from the lower one it goes round past the bottom, and the walk up from
// the bottom ends sooner). The walks do not depend on each other, so four
// cost little more than one, and the search ends after the smallest of the
// three groups around the jokers, never more than 17 steps.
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
            return other_joker(up);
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

// A deck is a plain record: raw storage is all it needs, and freeing it
// runs nothing.
static_assert(std::is_trivially_default_constructible_v<deck> &&
              std::is_trivially_destructible_v<deck>);

deck *deck_new()
{
    auto *d = static_cast<deck *>(std::malloc(sizeof(deck)));
    if (d != nullptr) {
        deck_init(d);
    }
    return d;
}

void deck_free(deck *d)
{
    std::free(d);
}

void deck_init(deck *d)
{
    d->top = 0;
    for (std::uint32_t v = 0; v < DECK_SIZE; ++v) {
        d->cards[v].prev = (v + DECK_SIZE - 1) % DECK_SIZE;
        d->cards[v].next = (v + 1) % DECK_SIZE;
    }
}

// Walks both ways round from the top at once, so the shorter way ends the
// loop without a direction being chosen first: when the loop ends depends on
// the count alone, never on the cards, which keeps it cheap to predict.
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
    const std::uint32_t lower = other_joker(upper);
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
        if (is_joker(v)) {
            std::printf(" %c", v == JOKER_A ? 'A' : 'B');
        } else {
            std::printf("%2u", deck_card_number(v));
        }
        std::putchar(i == half_deck - 1 || i == DECK_SIZE - 1 ? '\n' : ' ');
        v = d->cards[v].next;
    }
}
