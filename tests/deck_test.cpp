// The deck moves on hand-built decks, and long random sequences of moves
// checked against the list invariants and against the array model.
#include "array_deck.hpp"
#include "deck.hpp"
#include "deck_check.hpp"
#include "deck_testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using deck_testing::arranged;
using deck_testing::ascending;
using deck_testing::initial_order;
using deck_testing::is_well_linked;
using deck_testing::linked_deck;
using deck_testing::matches_model;
using deck_testing::order;
using deck_testing::order_of;
using deck_testing::same_order;
using deck_testing::stacked;

// A deck move on a hand-built deck and the order it must leave.
struct move_case {
    // Shown by SCOPED_TRACE, since every row of a table runs through the same assertions and a
    // failure could not otherwise be told to its row.
    const char *name;
    // Card values from top to bottom, one below the printed number: value 0 prints as 1 and value
    // 51 as 52.
    order before;
    order after;
};

// Builds a fresh deck for each case, so no row depends on what an earlier one left behind. The
// links are checked before the order, because an order read from a badly linked list would mean
// nothing.
void expect_move(void (*move)(deck *), const move_case &c)
{
    SCOPED_TRACE(c.name);
    deck d = linked_deck(c.before);
    move(&d);
    // ASSERT returns from this helper only, not from the calling test, so the loop over the table
    // still goes on to the next case.
    ASSERT_TRUE(is_well_linked(d));
    EXPECT_TRUE(same_order(order_of(d), c.after));
}

// The array model must agree on the hand-worked cases too, or it is no
// reference for the random ones.
void expect_model_move(void (*move)(order &), const move_case &c)
{
    SCOPED_TRACE(c.name);
    // The move changes the order in place and the case is const, so it works on a copy.
    order o = c.before;
    move(o);
    EXPECT_TRUE(same_order(o, c.after));
}

// Values 53 down to 0, which puts joker B on top, joker A second and card 1 at the bottom.
order descending_order()
{
    order o = initial_order();
    std::reverse(o.begin(), o.end());
    return o;
}

TEST(DeckInit, PutsAnyDeckInTheInitialOrder)
{
    // Every link and the top start out of range (valid values are 0 to 53), so a deck_init that
    // left even one of them unwritten would fail the link check or the order check.
    deck d{};
    d.top = 999;
    for (card &c : d.cards) {
        c = {777, 888};
    }
    deck_init(&d);
    ASSERT_TRUE(is_well_linked(d));
    EXPECT_EQ(d.top, 0U);
    EXPECT_TRUE(same_order(order_of(d), initial_order()));
}

TEST(DeckNew, GivesAnInitialDeckOnTheHeap)
{
    deck *d = deck_new();
    ASSERT_NE(d, nullptr);
    // EXPECT rather than ASSERT from here on: a failed check must not return before deck_free, or
    // the deck would leak. The null check above can return early because there is nothing to free
    // then.
    EXPECT_TRUE(is_well_linked(*d));
    EXPECT_TRUE(same_order(order_of(*d), initial_order()));
    deck_free(d);
}

TEST(DeckPrint, WritesTwoLinesOfTwentySevenCardsFromTheTop)
{
    const struct {
        const char *name;
        order cards;
        std::string first_line;
        std::string second_line;
    } cases[] = {
        {"initial order", initial_order(),
         " 1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27",
         "28 29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52  A  B"},
        {"B below the top card", stacked({{0}, {JOKER_B}, ascending(1, 51), {JOKER_A}}),
         " 1  B  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26",
         "27 28 29 30 31 32 33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52  A"},
        {"jokers on top, cards descending", descending_order(),
         " B  A 52 51 50 49 48 47 46 45 44 43 42 41 40 39 38 37 36 35 34 33 32 31 30 29 28",
         "27 26 25 24 23 22 21 20 19 18 17 16 15 14 13 12 11 10  9  8  7  6  5  4  3  2  1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the expected text itself: 27 cards, each two characters wide, and 26 single
        // spaces between them make 54 + 26 = 80.
        ASSERT_EQ(c.first_line.size(), 80U);
        ASSERT_EQ(c.second_line.size(), 80U);
        const deck d = linked_deck(c.cards);
        // Capturing must end with GetCapturedStdout before the next round starts another, as
        // GoogleTest allows one stdout capture at a time. Hence nothing between the two calls can
        // leave the loop.
        testing::internal::CaptureStdout();
        deck_print(&d);
        // Compares the whole output, so a trailing space or a missing final newline fails as well.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  c.first_line + "\n" + c.second_line + "\n");
    }
}

// A moves first, and B then moves in the deck A has left. With A at 30 and B at 31, A steps to 31
// and B comes up to 30; B then passes A and one more card, giving A 30 and B 32. Moving B first
// would give 31 and 33. A joker that wraps goes below the top card, not onto the top, and shifts
// what it passes: A going from 53 to 1 pushes B from 10 to 11, and its own two steps bring it to
// 13.
TEST(DeckMoveJokers, MovesAOneAndBTwoPlacesDownRoundTheCircle)
{
    // Joker moves never reorder the ordinary cards, so every case is told by
    // the positions of A and B before and after.
    const move_case cases[] = {
        // A passes B, which is then second from the bottom and wraps below the top.
        {"initial order", initial_order(), stacked({{0}, {JOKER_B}, ascending(1, 51), {JOKER_A}})},
        {"A at the bottom wraps to position 1", arranged({{53, JOKER_A}, {10, JOKER_B}}),
         arranged({{1, JOKER_A}, {13, JOKER_B}})},
        {"B at the bottom wraps to position 2", arranged({{10, JOKER_A}, {53, JOKER_B}}),
         arranged({{12, JOKER_A}, {2, JOKER_B}})},
        {"B second from the bottom wraps to position 1", arranged({{10, JOKER_A}, {52, JOKER_B}}),
         arranged({{12, JOKER_A}, {1, JOKER_B}})},
        {"A on top hands the top to the second card", arranged({{0, JOKER_A}, {20, JOKER_B}}),
         arranged({{1, JOKER_A}, {22, JOKER_B}})},
        {"B on top ends behind the second and third cards", arranged({{20, JOKER_A}, {0, JOKER_B}}),
         arranged({{21, JOKER_A}, {2, JOKER_B}})},
        {"B right below A jumps over it", arranged({{30, JOKER_A}, {31, JOKER_B}}),
         arranged({{30, JOKER_A}, {32, JOKER_B}})},
        // A wraps below B on top, then B leaves the top and A takes it.
        {"A at the bottom, B on top", arranged({{53, JOKER_A}, {0, JOKER_B}}),
         arranged({{0, JOKER_A}, {2, JOKER_B}})},
        {"A on top, B at the bottom", arranged({{0, JOKER_A}, {53, JOKER_B}}),
         arranged({{1, JOKER_A}, {2, JOKER_B}})},
        {"A at the bottom, B second from the bottom", arranged({{53, JOKER_A}, {52, JOKER_B}}),
         arranged({{1, JOKER_A}, {2, JOKER_B}})},
    };
    for (const auto &c : cases) {
        expect_move(deck_move_jokers, c);
        expect_model_move(array_deck::move_jokers, c);
    }
}

// The jokers and the cards between them keep their order, whichever joker is the upper one; only
// the outer groups trade places. With 10 cards above A, 10 between and 32 below B, the upper joker
// goes from position 10 to position 32. Either group may be empty, and with both empty the deck
// stays as it was.
TEST(DeckTripleCut, SwapsTheGroupsOutsideTheJokers)
{
    const move_case cases[] = {
        {"A on top, B at the bottom", stacked({{JOKER_A}, ascending(0, 51), {JOKER_B}}),
         stacked({{JOKER_A}, ascending(0, 51), {JOKER_B}})},
        {"B on top, A at the bottom", stacked({{JOKER_B}, ascending(0, 51), {JOKER_A}}),
         stacked({{JOKER_B}, ascending(0, 51), {JOKER_A}})},
        {"nothing above the upper joker",
         stacked({{JOKER_A}, ascending(0, 9), {JOKER_B}, ascending(10, 51)}),
         stacked({ascending(10, 51), {JOKER_A}, ascending(0, 9), {JOKER_B}})},
        {"nothing below the lower joker",
         stacked({ascending(0, 9), {JOKER_B}, ascending(10, 51), {JOKER_A}}),
         stacked({{JOKER_B}, ascending(10, 51), {JOKER_A}, ascending(0, 9)})},
        {"A above B",
         stacked({ascending(0, 9), {JOKER_A}, ascending(10, 19), {JOKER_B}, ascending(20, 51)}),
         stacked({ascending(20, 51), {JOKER_A}, ascending(10, 19), {JOKER_B}, ascending(0, 9)})},
        // The search for the upper joker ends first on the walk down from A.
        {"A above B, fewest cards between them",
         stacked({ascending(0, 19), {JOKER_A}, ascending(20, 22), {JOKER_B}, ascending(23, 51)}),
         stacked({ascending(23, 51), {JOKER_A}, ascending(20, 22), {JOKER_B}, ascending(0, 19)})},
        {"B above A",
         stacked({ascending(0, 9), {JOKER_B}, ascending(10, 19), {JOKER_A}, ascending(20, 51)}),
         stacked({ascending(20, 51), {JOKER_B}, ascending(10, 19), {JOKER_A}, ascending(0, 9)})},
        {"one card outside each joker",
         stacked({{0}, {JOKER_A}, ascending(1, 50), {JOKER_B}, {51}}),
         stacked({{51}, {JOKER_A}, ascending(1, 50), {JOKER_B}, {0}})},
        {"adjacent jokers in the middle",
         stacked({ascending(0, 24), {JOKER_B, JOKER_A}, ascending(25, 51)}),
         stacked({ascending(25, 51), {JOKER_B, JOKER_A}, ascending(0, 24)})},
        {"adjacent jokers on top", stacked({{JOKER_A, JOKER_B}, ascending(0, 51)}),
         stacked({ascending(0, 51), {JOKER_A, JOKER_B}})},
        {"adjacent jokers at the bottom", initial_order(),
         stacked({{JOKER_A, JOKER_B}, ascending(0, 51)})},
    };
    for (const auto &c : cases) {
        expect_move(deck_triple_cut, c);
        expect_model_move(array_deck::triple_cut, c);
    }
}

// The count is the bottom card's value plus one, except that both jokers count 53. Value 9 at the
// bottom is card 10, so the top ten cards, 0 to 8 and 10, go to just above it. A count of 53 moves
// everything above the bottom card past nothing, which leaves the order unchanged.
TEST(DeckCountCut, CutsByTheNumberOfTheBottomCard)
{
    const move_case cases[] = {
        {"A at the bottom counts 53", arranged({{53, JOKER_A}}), arranged({{53, JOKER_A}})},
        {"B at the bottom counts 53", arranged({{20, JOKER_A}, {53, JOKER_B}}),
         arranged({{20, JOKER_A}, {53, JOKER_B}})},
        {"card 1 at the bottom", arranged({{53, 0}}), stacked({ascending(2, 53), {1}, {0}})},
        {"card 10 at the bottom", arranged({{53, 9}}),
         stacked({ascending(11, 53), ascending(0, 8), {10}, {9}})},
        {"card 52 at the bottom", arranged({{53, 51}}),
         stacked({{53}, ascending(0, 50), {52}, {51}})},
    };
    for (const auto &c : cases) {
        expect_move(deck_count_cut, c);
        expect_model_move(array_deck::count_cut, c);
    }
}

// The bottom card stays put while the 53 cards above it rotate by n, so 0 and 53 both leave the
// deck alone. The counts 26 and 27 lie on either side of half of those 53 cards.
TEST(DeckCountCutNum, MovesTheTopNCardsAboveTheBottomCard)
{
    const struct {
        std::uint32_t n;
        order after;
    } cases[] = {
        {0, initial_order()},
        {1, stacked({ascending(1, 52), {0}, {53}})},
        {26, stacked({ascending(26, 52), ascending(0, 25), {53}})},
        {27, stacked({ascending(27, 52), ascending(0, 26), {53}})},
        {40, stacked({ascending(40, 52), ascending(0, 39), {53}})},
        {52, stacked({{52}, ascending(0, 51), {53}})},
        {53, initial_order()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        deck d = linked_deck(initial_order());
        deck_count_cut_num(&d, c.n);
        ASSERT_TRUE(is_well_linked(d));
        EXPECT_TRUE(same_order(order_of(d), c.after));
    }
}

// Adds nothing to seeded_test; TEST_F takes the suite's name from the fixture class, so the suite
// needs a class of its own.
class DeckCountCutNumModulo : public deck_testing::seeded_test {};

TEST_F(DeckCountCutNumModulo, CountsDifferingByMultiplesOf54CutAlike)
{
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const deck start = linked_deck(shuffled_order());
    for (std::uint32_t n = 0; n < DECK_SIZE; ++n) {
        // Links are card values that index the deck's own array, not pointers, so plain assignment
        // gives an independent deck.
        deck reference = start;
        deck_count_cut_num(&reference, n);
        // The largest 32-bit count that leaves remainder n. Subtracting n before dividing keeps
        // the sum from overflowing: n = 21 gives 4294967295 itself, while n = 22 gives 4294967242.
        const std::uint32_t largest = n + (max - n) / DECK_SIZE * DECK_SIZE;
        for (const std::uint32_t count : {n + DECK_SIZE, n + 10 * DECK_SIZE, largest}) {
            SCOPED_TRACE("n = " + std::to_string(n) + ", count = " + std::to_string(count));
            deck d = start;
            deck_count_cut_num(&d, count);
            EXPECT_TRUE(deck_testing::same_deck(d, reference));
        }
    }
}

TEST_F(DeckCountCutNumModulo, CountsOf53Mod54ChangeNothing)
{
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    const deck start = linked_deck(shuffled_order());
    // Comes to 4294967273, the last 32-bit number with remainder 53.
    const std::uint32_t largest = 53 + (max - 53) / DECK_SIZE * DECK_SIZE;
    for (const std::uint32_t count : {53U, 53U + DECK_SIZE, 53U + 1000 * DECK_SIZE, largest}) {
        SCOPED_TRACE("count = " + std::to_string(count));
        deck d = start;
        deck_count_cut_num(&d, count);
        EXPECT_TRUE(deck_testing::same_deck(d, start));
    }
}

// Random sequences of every move, from the initial order and from shuffled
// decks, with counts for deck_count_cut_num anywhere in 32 bits.
class DeckRandomMoves : public deck_testing::seeded_test {
  protected:
    // The bounds of uniform are inclusive, hence the last index and not the size.
    const deck_check::paired_move &random_move()
    {
        constexpr auto last = static_cast<std::uint32_t>(deck_check::deck_moves.size() - 1);
        return deck_check::deck_moves.at(uniform(0, last));
    }

    // Half the counts are small, so that 0, 53, 54 and the walk boundaries
    // come up often; the rest are anywhere in 32 bits.
    std::uint32_t random_count()
    {
        // The small range runs to 162, three full turns of 54, so each remainder comes up in it at
        // least three times.
        return uniform(0, 1) == 0 ? uniform(0, 3 * DECK_SIZE)
                                  : uniform(0, std::numeric_limits<std::uint32_t>::max());
    }

    // Leaves the count out for moves that ignore it, so that a failure message does not suggest it
    // mattered.
    static std::string describe(const deck_check::paired_move &m, std::uint32_t count)
    {
        return m.takes_count ? std::string(m.name) + " (count " + std::to_string(count) + ")"
                             : std::string(m.name);
    }

    static constexpr int sequences = 40;
    static constexpr int moves_per_sequence = 1000;
};

TEST_F(DeckRandomMoves, KeepTheListCircularWithPrevMirroringNext)
{
    for (int s = 0; s < sequences; ++s) {
        // The list and the model must start from the same order, as each move is then applied to
        // both.
        order model = s == 0 ? initial_order() : shuffled_order();
        deck d = linked_deck(model);
        for (int i = 0; i < moves_per_sequence; ++i) {
            const deck_check::paired_move &m = random_move();
            // Move and count are drawn in separate statements because C++ leaves the evaluation
            // order of function arguments open; drawn inside the call, the same seed could give
            // different sequences.
            const std::uint32_t count = random_count();
            deck_check::apply(m, count, d, model);
            // Stops at the first broken link, since further moves on a damaged list could follow
            // indices outside the deck.
            ASSERT_TRUE(is_well_linked(d))
                << "sequence " << s << ", move " << i << ": " << describe(m, count);
        }
    }
}

TEST_F(DeckRandomMoves, MatchTheArrayModelAfterEveryMove)
{
    for (int s = 0; s < sequences; ++s) {
        order model = s == 0 ? initial_order() : shuffled_order();
        deck d = linked_deck(model);
        for (int i = 0; i < moves_per_sequence; ++i) {
            const deck_check::paired_move &m = random_move();
            const std::uint32_t count = random_count();
            // Kept because apply changes the model in place, and the failure message needs the
            // order the move started from to make the case repeatable by hand.
            const order before = model;
            deck_check::apply(m, count, d, model);
            ASSERT_TRUE(is_well_linked(d));
            ASSERT_TRUE(matches_model(d, model))
                << "sequence " << s << ", move " << i << ": " << describe(m, count) << " on "
                << deck_testing::order_text(before);
        }
    }
}

} // namespace
