// Checks of a linked deck that the unit tests and the deck fuzzer share, free
// of any test framework: the list invariants and the agreement with the array
// model, each reported as a description of the first fault, and the deck
// moves paired with the array model's, so that both sides drive and judge
// the list alike.
#pragma once

#include "array_deck.hpp"
#include "deck.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace deck_check {

// Empty when walking next from top meets 54 distinct values and comes back to
// top, and prev undoes every next step; otherwise what is wrong, where.
inline std::string link_fault(const deck &d)
{
    std::array<bool, DECK_SIZE> seen{};
    std::uint32_t v = d.top;
    for (std::uint32_t position = 0; position < DECK_SIZE; ++position) {
        if (v >= DECK_SIZE) {
            return "value " + std::to_string(v) + " at position " + std::to_string(position);
        }
        if (seen[v]) {
            return "value " + std::to_string(v) + " met again at position " +
                   std::to_string(position);
        }
        seen[v] = true;
        const std::uint32_t below = d.cards[v].next;
        if (below >= DECK_SIZE || d.cards[below].prev != v) {
            return "next of " + std::to_string(v) + " is " + std::to_string(below) +
                   ", whose prev is not " + std::to_string(v);
        }
        v = below;
    }
    if (v != d.top) {
        return "54 steps from the top lead to " + std::to_string(v);
    }
    return {};
}

// Empty when the deck is well linked (link_fault) and holds the model's
// order: walking next from top meets the model's values one by one, and
// deck_card_at finds each at its position, which checks its walk up from the
// top as well. Otherwise the first fault found.
inline std::string order_fault(const deck &d, const array_deck::order &model)
{
    std::string fault = link_fault(d);
    if (!fault.empty()) {
        return fault;
    }
    std::uint32_t v = d.top;
    for (std::uint32_t position = 0; position < DECK_SIZE; ++position) {
        if (v != model[position] || deck_card_at(&d, position) != model[position]) {
            return "the order differs from the array model from position " +
                   std::to_string(position);
        }
        v = d.cards[v].next;
    }
    return {};
}

// A deck move and the array model's rendition of it. The count is used by
// deck_count_cut_num only; the other moves ignore it.
struct paired_move {
    const char *name;
    bool takes_count;
    void (*on_deck)(deck *d, std::uint32_t count);
    void (*on_model)(array_deck::order &o, std::uint32_t count);
};

inline constexpr std::array<paired_move, 4> deck_moves{{
    {"deck_move_jokers", false, [](deck *d, std::uint32_t) { deck_move_jokers(d); },
     [](array_deck::order &o, std::uint32_t) { array_deck::move_jokers(o); }},
    {"deck_triple_cut", false, [](deck *d, std::uint32_t) { deck_triple_cut(d); },
     [](array_deck::order &o, std::uint32_t) { array_deck::triple_cut(o); }},
    {"deck_count_cut", false, [](deck *d, std::uint32_t) { deck_count_cut(d); },
     [](array_deck::order &o, std::uint32_t) { array_deck::count_cut(o); }},
    {"deck_count_cut_num", true, deck_count_cut_num, array_deck::count_cut_num},
}};

// The same move on the list and on the model.
inline void apply(const paired_move &move, std::uint32_t count, deck &d, array_deck::order &model)
{
    move.on_deck(&d, count);
    move.on_model(model, count);
}

} // namespace deck_check
