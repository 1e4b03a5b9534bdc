// Helpers for the unit tests of the cipher core: decks linked in a chosen
// order, the order read back, the list invariants and the agreement with the
// array model, and a random source whose seed is printed with every failure
// so that the run can be replayed.
#pragma once

#include "array_deck.hpp"
#include "deck.hpp"
#include "deck_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace deck_testing {

using order = array_deck::order;

// Links a deck whose cards, from the top down, are the values of `o`.
inline deck linked_deck(const order &o)
{
    deck d{};
    d.top = o.front();
    for (std::size_t i = 0; i < o.size(); ++i) {
        const std::uint32_t below = o[(i + 1) % o.size()];
        d.cards[o[i]].next = below;
        d.cards[below].prev = o[i];
    }
    return d;
}

// The values from the top down along next. Bounds-checked, so that a broken
// deck fails the test instead of reading out of the array.
inline order order_of(const deck &d)
{
    order o{};
    std::uint32_t v = d.top;
    for (auto &slot : o) {
        slot = v;
        v = d.cards.at(v).next;
    }
    return o;
}

inline order initial_order()
{
    return array_deck::initial();
}

// The values first..last inclusive, ascending.
inline std::vector<std::uint32_t> ascending(std::uint32_t first, std::uint32_t last)
{
    std::vector<std::uint32_t> values;
    for (std::uint32_t v = first; v <= last; ++v) {
        values.push_back(v);
    }
    return values;
}

// The groups laid one below the other; they must hold 54 values in all.
inline order stacked(std::initializer_list<std::vector<std::uint32_t>> groups)
{
    std::vector<std::uint32_t> all;
    for (const auto &group : groups) {
        all.insert(all.end(), group.begin(), group.end());
    }
    order o{};
    if (all.size() != o.size()) {
        ADD_FAILURE() << "stacked groups hold " << all.size() << " values, not " << o.size();
        return initial_order();
    }
    std::copy(all.begin(), all.end(), o.begin());
    return o;
}

// The given values at the given positions; every other value, ascending, in
// the remaining places.
inline order arranged(std::initializer_list<std::pair<std::size_t, std::uint32_t>> placed)
{
    constexpr std::uint32_t empty = DECK_SIZE;
    order o{};
    o.fill(empty);
    std::array<bool, DECK_SIZE> used{};
    for (const auto &[position, value] : placed) {
        o.at(position) = value;
        used.at(value) = true;
    }
    std::uint32_t next_free = 0;
    for (auto &slot : o) {
        if (slot != empty) {
            continue;
        }
        while (used.at(next_free)) {
            ++next_free;
        }
        slot = next_free++;
    }
    return o;
}

// Card values from the top down, jokers as A and B.
inline std::string order_text(const order &o)
{
    std::string text;
    for (const std::uint32_t v : o) {
        if (!text.empty()) {
            text += ' ';
        }
        text += v == JOKER_A ? "A" : v == JOKER_B ? "B" : std::to_string(v);
    }
    return text;
}

// Equality of two orders that prints both in full, with the first position
// where they differ.
inline testing::AssertionResult same_order(const order &actual, const order &expected)
{
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (a == actual.end()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "orders differ from position " << (a - actual.begin())
           << "\n  actual:   " << order_text(actual) << "\n  expected: " << order_text(expected);
}

// The invariants every move must keep, as deck_check states them.
inline testing::AssertionResult is_well_linked(const deck &d)
{
    const std::string fault = deck_check::link_fault(d);
    if (fault.empty()) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << fault;
}

// The deck well linked and in the model's order, as deck_check states it; on
// failure both orders in full as well.
inline testing::AssertionResult matches_model(const deck &d, const order &model)
{
    const std::string fault = deck_check::order_fault(d, model);
    if (fault.empty()) {
        return testing::AssertionSuccess();
    }
    testing::AssertionResult failure = testing::AssertionFailure() << fault;
    if (deck_check::link_fault(d).empty()) {
        failure << "\n  deck:  " << order_text(order_of(d)) << "\n  model: " << order_text(model);
    }
    return failure;
}

// Same top and same links for every card: the whole state of a deck.
inline testing::AssertionResult same_deck(const deck &actual, const deck &expected)
{
    if (actual.top != expected.top) {
        return testing::AssertionFailure()
               << "top is " << actual.top << ", expected " << expected.top;
    }
    for (std::uint32_t v = 0; v < DECK_SIZE; ++v) {
        const card &a = actual.cards[v];
        const card &e = expected.cards[v];
        if (a.prev != e.prev || a.next != e.next) {
            return testing::AssertionFailure()
                   << "card " << v << " links " << a.prev << "/" << a.next << ", expected "
                   << e.prev << "/" << e.next;
        }
    }
    return testing::AssertionSuccess();
}

inline std::uint64_t test_seed()
{
    constexpr std::uint64_t default_seed = 20240611;
    const char *text = std::getenv("QUORVEL_TEST_SEED");
    if (text == nullptr || *text == '\0') {
        return default_seed;
    }
    return std::strtoull(text, nullptr, 0);
}

// The random source of the running test: the seed mixed with the test's
// name, so that no two tests draw the same sequence and one seed still
// replays them all.
inline std::mt19937_64 test_stream(std::uint64_t seed)
{
    const testing::TestInfo &test = *testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test.test_suite_name()) + "." + test.name();
    const std::uint64_t name_hash = std::hash<std::string>{}(name);
    std::seed_seq mixed{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                        static_cast<std::uint32_t>(name_hash),
                        static_cast<std::uint32_t>(name_hash >> 32)};
    return std::mt19937_64{mixed};
}

// Fixture for tests on random inputs. The seed goes into the XML report and
// into the message of every failure; each test draws its own sequence from it.
class seeded_test : public testing::Test {
  protected:
    void SetUp() override
    {
        RecordProperty("seed", std::to_string(seed));
    }

    order shuffled_order()
    {
        order o = initial_order();
        std::shuffle(o.begin(), o.end(), rng);
        return o;
    }

    std::uint32_t uniform(std::uint32_t low, std::uint32_t high)
    {
        return std::uniform_int_distribution<std::uint32_t>{low, high}(rng);
    }

    const std::uint64_t seed = test_seed();
    testing::ScopedTrace trace{__FILE__, __LINE__,
                               "seed " + std::to_string(seed) +
                                   ", replay with QUORVEL_TEST_SEED=" + std::to_string(seed)};
    std::mt19937_64 rng = test_stream(seed);
};

} // namespace deck_testing
