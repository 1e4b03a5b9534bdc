// Decks as the keystream really meets them. A move applied over and over to
// one deck would see the same few orders again and again (a triple cut undoes
// itself, for one), and the branch predictor would learn its walks; so each
// move is measured on a pool of decks taken from a running keystream, every
// one in the state that move gets in a real step.
#pragma once

#include "deck.hpp"
#include "solitaire.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

// Small enough to stay in the L2 cache, large enough that no predictor
// remembers a whole round of it.
constexpr std::size_t bench_pool_size = 512;

using deck_pool = std::array<deck, bench_pool_size>;

// Where in a step the snapshot is taken: before the move being measured.
enum class step_point { before_jokers, before_triple_cut, before_count_cut };

// The deck every benchmark starts from: keyed, so in no special order.
inline deck bench_keyed_deck()
{
    deck d{};
    deck_init(&d);
    solitaire_key(&d, "a phrase that puts the deck in some order");
    return d;
}

inline deck_pool make_deck_pool(step_point point)
{
    deck d = bench_keyed_deck();
    deck_pool pool{};
    for (deck &snapshot : pool) {
        if (point == step_point::before_jokers) {
            snapshot = d;
        }
        deck_move_jokers(&d);
        if (point == step_point::before_triple_cut) {
            snapshot = d;
        }
        deck_triple_cut(&d);
        if (point == step_point::before_count_cut) {
            snapshot = d;
        }
        deck_count_cut(&d);
    }
    return pool;
}

inline std::size_t next_pool_index(std::size_t i)
{
    return (i + 1) % bench_pool_size;
}
