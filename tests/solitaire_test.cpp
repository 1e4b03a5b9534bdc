// The keystream, the letter cipher and the keying: known answers of the
// unkeyed deck, the lettering on decks with a known next keystream value, and
// random keys and messages checked against the array model.
#include "array_deck.hpp"
#include "deck.hpp"
#include "deck_testing.hpp"
#include "known_answers.hpp"
#include "solitaire.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using deck_testing::arranged;
using deck_testing::ascending;
using deck_testing::initial_order;
using deck_testing::linked_deck;
using deck_testing::matches_model;
using deck_testing::order;
using deck_testing::order_of;
using deck_testing::same_deck;
using deck_testing::same_order;
using deck_testing::stacked;

using array_deck::alphabet;
using array_deck::alphabet_index;

// The letters in one case: `first` is 'A' or 'a'.
std::string in_case(const std::string &letters, char first)
{
    std::string result;
    for (const char c : letters) {
        // The letter's place in the alphabet is added to first, so mixed case comes out even: 'c'
        // with first 'A' is 'A' + 2, which is 'C'.
        result += static_cast<char>(first + alphabet_index(c));
    }
    return result;
}

// The deck is taken by reference and moves on with each letter, so a second call with the same
// deck carries on in the keystream instead of starting again. Callers that compare two runs
// therefore need a deck for each.
std::string crypt_all(solitaire_letter_function crypt, deck &d, const std::string &letters)
{
    std::string result;
    for (const char c : letters) {
        result += static_cast<char>(crypt(&d, c));
    }
    return result;
}

// The phrase goes down as a C string, so keying ends at the first zero byte; phrases built by the
// tests must not contain one. deck_init has to come before solitaire_key, which works on the order
// it finds.
deck keyed_deck(const std::string &phrase)
{
    deck d{};
    deck_init(&d);
    solitaire_key(&d, phrase.c_str());
    return d;
}

// Built from the model's order and not by deck_init, so the tests that start here do not depend on
// that function.
deck initial_deck()
{
    return linked_deck(initial_order());
}

// The keystream values, 0..51: one for each ordinary card.
constexpr int keystream_values = 52;

// Traced by hand from cards 1 to 52, A, B: A moves one down to the end, and B moves two down,
// round to just below card 1. The triple cut then puts card 1 last, giving B, 2 to 52, A, 1. The
// bottom card counts 1, so one card, B, goes to just above it.
TEST(SolitaireRound, OneStepOnTheInitialDeck)
{
    deck d = initial_deck();
    solitaire_round(&d);
    // Cards 2 to 52, A, B, card 1; the top card counts 2, so the output is
    // the card at position 2: card 4.
    EXPECT_TRUE(same_order(order_of(d), stacked({ascending(1, 51), {JOKER_A, JOKER_B}, {0}})));
    // Outputs number the cards from 0, so card 4 is 3.
    EXPECT_EQ(solitaire_output(&d), 3U);
}

TEST(SolitaireKeystream, UnkeyedDeckGivesTheKnownNumbersAndSkipsTheJoker)
{
    const std::vector<std::uint32_t> known_numbers(known_answers::unkeyed_keystream.begin(),
                                                   known_answers::unkeyed_keystream.end());

    deck d = initial_deck();
    std::vector<std::uint32_t> numbers;
    std::vector<int> joker_steps;
    // A joker uses up a step without giving a number, so steps and numbers are counted apart. The
    // limit of 100 steps ends the loop even if the numbers never come.
    for (int step = 1; numbers.size() < known_numbers.size() && step <= 100; ++step) {
        solitaire_round(&d);
        const std::uint32_t output = solitaire_output(&d);
        if (output == joker_output) {
            joker_steps.push_back(step);
        } else {
            // The known numbers run from 1 and outputs from 0.
            numbers.push_back(output + 1);
        }
    }
    EXPECT_EQ(numbers, known_numbers);
    // Asserted, not just expected, because front() on an empty vector is undefined.
    ASSERT_FALSE(joker_steps.empty());
    EXPECT_EQ(joker_steps.front(), known_answers::unkeyed_first_joker_step);
}

TEST(SolitaireLetters, UnkeyedDeckGivesTheKnownLetters)
{
    // An 'A' adds nothing to the shift, so the encrypted letters show the keystream itself: number
    // 4 gives 'E'. The strings take their lengths from the known answers, so the two cannot drift
    // apart.
    const std::string ten_a(known_answers::ten_a_encrypted.size(), 'A');
    const std::string twelve_a(known_answers::twelve_a_decrypted.size(), 'A');
    const std::string encrypted(known_answers::ten_a_encrypted);
    const std::string decrypted(known_answers::twelve_a_decrypted);
    const struct {
        const char *name;
        solitaire_letter_function crypt;
        std::string input;
        std::string expected;
    } cases[] = {
        {"encrypt", solitaire_encrypt, ten_a, encrypted},
        {"encrypt", solitaire_encrypt, in_case(ten_a, 'a'), encrypted},
        {"decrypt", solitaire_decrypt, encrypted, ten_a},
        {"decrypt", solitaire_decrypt, in_case(encrypted, 'a'), ten_a},
        {"decrypt", solitaire_decrypt, twelve_a, decrypted},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.input);
        // A new deck for every case, since the one before has been moved on by its letters.
        deck d = initial_deck();
        EXPECT_EQ(crypt_all(c.crypt, d, c.input), c.expected);
    }
}

TEST(SolitaireOutput, TakesTheCardCountedByTheTopCardAndLeavesTheDeck)
{
    // Pairs are position and card, both from 0. Card n is stored as n - 1 and counts n, so with
    // card 5 (stored as 4) on top the output lies at position 5. Either joker counts 53, which
    // reaches the last of the 54 positions.
    const struct {
        const char *name;
        order cards;
        std::uint32_t expected;
    } cases[] = {
        {"card 1 on top", arranged({{0, 0}, {1, 40}}), 40},
        {"card 5 on top, A at position 5", arranged({{0, 4}, {5, JOKER_A}}),
         array_deck::joker_output},
        {"card 5 on top, B at position 5", arranged({{0, 4}, {5, JOKER_B}}),
         array_deck::joker_output},
        {"card 26 on top", arranged({{0, 25}, {26, 40}}), 40},
        {"card 27 on top", arranged({{0, 26}, {27, 40}}), 40},
        {"card 52 on top", arranged({{0, 51}, {52, 40}}), 40},
        {"A on top counts 53", arranged({{0, JOKER_A}, {53, 7}}), 7},
        {"B on top counts 53", arranged({{0, JOKER_B}, {53, 7}}), 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const deck d = linked_deck(c.cards);
        // solitaire_output takes a pointer and could write through it, so it reads a copy, which
        // is then compared with the untouched deck.
        deck copy = d;
        EXPECT_EQ(solitaire_output(&copy), c.expected);
        EXPECT_TRUE(same_deck(copy, d));
    }
}

TEST(SolitaireKey, PhrasesWithoutLettersLeaveTheInitialOrder)
{
    std::string every_other_byte;
    // Zero is left out because it would end the phrase. The counter is an int: an unsigned char
    // would wrap from 255 to 0 and never reach 256.
    for (int b = 1; b < 256; ++b) {
        if (!array_deck::is_letter(static_cast<unsigned char>(b))) {
            every_other_byte += static_cast<char>(b);
        }
    }
    const std::string phrases[] = {
        "",
        "0123456789",
        " \t\r\n.,;:!?-_'\"()[]{}",
        "@[`{",             // the neighbours of the letters
        "\xc1\xda\xe1\xfa", // letters with the high bit set
        "\x80\xbf\xc3\xa9\xff",
        every_other_byte,
    };
    for (const auto &phrase : phrases) {
        SCOPED_TRACE(testing::PrintToString(phrase));
        EXPECT_EQ(order_of(keyed_deck(phrase)), initial_order());
    }
}

TEST(SolitaireKey, CaseAndNonLettersDoNotMatter)
{
    // A hex escape swallows all hex digits that follow it, so the letters placed straight after
    // one are q, r, s and z, none of them a hex digit. An 'a' there would become part of the
    // escape.
    const struct {
        std::string phrase;
        std::string same_as;
    } cases[] = {
        {"correct horse battery", "CORRECTHORSEBATTERY"},
        {"Solitaire", "sOlItAiRe"},
        {"a1b2c3 !?", "abc"},
        {"\x80q\xffr\xc3\xa9s", "QRS"},
        {"\xc1z\xe1", "Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.phrase));
        EXPECT_TRUE(same_deck(keyed_deck(c.phrase), keyed_deck(c.same_as)));
    }
}

// Letters are numbered from 1, so 'C' means one round and then a count cut by 3. Doing both steps
// by hand on the initial deck must give what keying with that one letter gives, in either case.
TEST(SolitaireKey, ASingleLetterIsOneStepThenACountCutByItsNumber)
{
    for (int i = 0; i < alphabet; ++i) {
        const auto number = static_cast<std::uint32_t>(i + 1);
        for (const char letter : {static_cast<char>('A' + i), static_cast<char>('a' + i)}) {
            SCOPED_TRACE(std::string(1, letter));
            deck by_hand = initial_deck();
            solitaire_round(&by_hand);
            deck_count_cut_num(&by_hand, number);
            EXPECT_TRUE(same_deck(keyed_deck(std::string(1, letter)), by_hand));
        }
    }
}

// Decks whose next keystream value is known, one for every value, found among
// shuffled decks with the array model.
class SolitaireLettering : public deck_testing::seeded_test {
  protected:
    // The base class part must be called by hand, as an override replaces it, and it comes before
    // the first use of shuffled_order.
    void SetUp() override
    {
        seeded_test::SetUp();
        std::array<bool, keystream_values> found{};
        std::uint32_t missing = keystream_values;
        // With 52 values about equally likely, some 236 shuffles are needed on average to meet
        // them all, so the limit is reached only when something is wrong.
        for (int attempt = 0; attempt < 100000 && missing > 0; ++attempt) {
            const order start = shuffled_order();
            order model = start;
            // Taking a keystream value moves the model on. It is done on a copy, so that start is
            // still the order from before the step, the one that will yield k.
            const std::uint32_t k = array_deck::keystream_value(model);
            // The checked at() throws if k is over 51, which makes the plain indexing below it
            // stay in range.
            if (!found.at(k)) {
                found[k] = true;
                decks[k] = linked_deck(start);
                --missing;
            }
        }
        // A fatal failure in SetUp keeps the test body from running, so no test uses an entry of
        // decks that was never filled.
        ASSERT_EQ(missing, 0U) << "keystream values not met among shuffled decks";
    }

    // A copy, so that every letter starts from the same deck.
    deck with_keystream_number(int v) const
    {
        // Numbers run from 1 to 52 and the array from 0. A v of 0 turns into a huge index, and
        // at() throws.
        return decks.at(static_cast<std::size_t>(v - 1));
    }

    // Indexed by keystream value: the next letter put through decks[k] meets the number k + 1.
    std::array<deck, keystream_values> decks{};
};

// All 52 numbers with all 52 letters of both cases, 2704 pairs. Numbers above 26 go round the
// alphabet more than once.
TEST_F(SolitaireLettering, EncryptShiftsForwardByTheKeystreamNumber)
{
    for (int v = 1; v <= keystream_values; ++v) {
        for (int i = 0; i < alphabet; ++i) {
            for (const int letter : {'A' + i, 'a' + i}) {
                deck d = with_keystream_number(v);
                EXPECT_EQ(solitaire_encrypt(&d, letter), array_deck::shifted(letter, v))
                    << "letter " << static_cast<char>(letter) << ", keystream number " << v;
            }
        }
    }
}

// The shift goes down to -52, so this covers wrapping below 'A': 'A' back by 1 is 'Z', and back by
// 52 is 'A' again.
TEST_F(SolitaireLettering, DecryptShiftsBackByTheKeystreamNumber)
{
    for (int v = 1; v <= keystream_values; ++v) {
        for (int i = 0; i < alphabet; ++i) {
            for (const int letter : {'A' + i, 'a' + i}) {
                deck d = with_keystream_number(v);
                EXPECT_EQ(solitaire_decrypt(&d, letter), array_deck::shifted(letter, -v))
                    << "letter " << static_cast<char>(letter) << ", keystream number " << v;
            }
        }
    }
}

TEST_F(SolitaireLettering, HandWorkedShifts)
{
    // These answers do not come from array_deck::shifted, so a mistake there cannot hide one in
    // the cipher. With 'A' as 0, 'Y' and 27 make 51, less 26 is 25, 'Z'. The largest sum, 'Z' and
    // 52, is 77 and needs 26 taken off twice.
    const struct {
        char plain;
        int number;
        char cipher;
    } cases[] = {
        {'A', 4, 'E'},  {'A', 1, 'B'},  {'Z', 1, 'A'},  {'Y', 3, 'B'},
        {'N', 26, 'N'}, {'Y', 27, 'Z'}, {'Z', 27, 'A'}, {'C', 51, 'B'},
        {'A', 52, 'A'}, {'Z', 52, 'Z'}, {'A', 25, 'Z'}, {'B', 50, 'Z'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.plain) + " + " + std::to_string(c.number));
        deck encrypter = with_keystream_number(c.number);
        deck decrypter = with_keystream_number(c.number);
        EXPECT_EQ(solitaire_encrypt(&encrypter, c.plain), c.cipher);
        EXPECT_EQ(solitaire_decrypt(&decrypter, c.cipher), c.plain);
    }
}

// Random key phrases of any bytes but the terminating zero, and random
// messages of letters in either case.
class SolitaireProperty : public deck_testing::seeded_test {
  protected:
    std::string random_phrase()
    {
        // The parentheses matter: with braces this would be a string of two characters, not a
        // length and a fill.
        std::string phrase(uniform(0, 48), ' ');
        for (char &c : phrase) {
            // A zero would end the phrase for keyed_deck, which passes a C string, while
            // array_deck::key is handed the whole string.
            c = static_cast<char>(uniform(1, 255));
        }
        return phrase;
    }

    int random_letter()
    {
        // Draws from 0 to 51 with the upper case first: 25 is 'Z', 26 is 'a' and 51 is 'z'.
        const auto i = static_cast<int>(uniform(0, 2 * alphabet - 1));
        return i < alphabet ? 'A' + i : 'a' + (i - alphabet);
    }

    std::string random_letters(std::uint32_t length)
    {
        std::string letters(length, ' ');
        for (char &c : letters) {
            c = static_cast<char>(random_letter());
        }
        return letters;
    }

    // The letters of the phrase only, each in a random case.
    std::string letters_in_random_case(const std::string &phrase)
    {
        std::string letters;
        for (const char c : phrase) {
            // Where char is signed, bytes from 128 up would be negative without this cast.
            const auto b = static_cast<unsigned char>(c);
            if (array_deck::is_letter(b)) {
                const int index = alphabet_index(b);
                letters += static_cast<char>(uniform(0, 1) == 0 ? 'A' + index : 'a' + index);
            }
        }
        return letters;
    }
};

// A phrase may hold no letter at all; it is then compared with the empty phrase.
TEST_F(SolitaireProperty, KeyingIgnoresCaseAndNonLetters)
{
    for (int i = 0; i < 300; ++i) {
        const std::string phrase = random_phrase();
        const std::string letters = letters_in_random_case(phrase);
        ASSERT_TRUE(same_deck(keyed_deck(phrase), keyed_deck(letters)))
            << testing::PrintToString(phrase) << " vs " << letters;
    }
}

TEST_F(SolitaireProperty, DecryptOfEncryptIsUpperCasePlaintext)
{
    for (int i = 0; i < 200; ++i) {
        const std::string phrase = random_phrase();
        const std::string plain = random_letters(uniform(0, 100));
        // One deck for each direction, keyed alike: decryption has to start where encryption
        // started, not where it ended. An empty message is among the lengths drawn.
        deck encrypter = keyed_deck(phrase);
        deck decrypter = keyed_deck(phrase);
        const std::string cipher = crypt_all(solitaire_encrypt, encrypter, plain);
        ASSERT_EQ(crypt_all(solitaire_decrypt, decrypter, cipher), in_case(plain, 'A'))
            << "key " << testing::PrintToString(phrase) << ", cipher " << cipher;
    }
}

TEST_F(SolitaireProperty, LetterCaseDoesNotChangeTheUpperCaseResult)
{
    for (int i = 0; i < 100; ++i) {
        const deck start = linked_deck(shuffled_order());
        for (const solitaire_letter_function crypt : {solitaire_encrypt, solitaire_decrypt}) {
            for (int index = 0; index < alphabet; ++index) {
                // Both letters need the same starting deck, as each call moves its deck on.
                deck upper_deck = start;
                deck lower_deck = start;
                const int from_upper = crypt(&upper_deck, 'A' + index);
                const int from_lower = crypt(&lower_deck, 'a' + index);
                ASSERT_EQ(from_upper, from_lower) << "letter " << static_cast<char>('A' + index);
                ASSERT_TRUE(from_upper >= 'A' && from_upper <= 'Z') << from_upper;
                ASSERT_TRUE(same_deck(upper_deck, lower_deck));
            }
        }
    }
}

// Decryption relies on this: the two sides stay in step because neither the letter nor the
// direction affects how the deck moves.
TEST_F(SolitaireProperty, DeckAdvancesAlikeWhateverTheLetterAndDirection)
{
    for (int i = 0; i < 100; ++i) {
        deck first = linked_deck(shuffled_order());
        deck second = first;
        for (int j = 0; j < 100; ++j) {
            const solitaire_letter_function first_crypt =
                uniform(0, 1) == 0 ? solitaire_encrypt : solitaire_decrypt;
            const solitaire_letter_function second_crypt =
                uniform(0, 1) == 0 ? solitaire_encrypt : solitaire_decrypt;
            first_crypt(&first, random_letter());
            second_crypt(&second, random_letter());
            // Compared after every letter, so that a failure names the first one where the decks
            // part.
            ASSERT_TRUE(same_deck(first, second)) << "message " << i << ", letter " << j;
        }
    }
}

// Each letter is checked three ways: the letter against the model's
// keystream value; the output card of the deck the letter leaves, which is
// the card at the position the top card counts to and which reading does not
// change, against that value (which pins the whole number, not just its
// residue); and the order of the deck against the model's.
TEST_F(SolitaireProperty, KeystreamEqualsTheArrayModels)
{
    for (int i = 0; i < 300; ++i) {
        const std::string phrase = random_phrase();
        SCOPED_TRACE("key " + testing::PrintToString(phrase));
        deck d = keyed_deck(phrase);
        order model = initial_order();
        array_deck::key(model, phrase);
        // Checked before any letter, so that a fault in keying is not taken for one in the
        // keystream.
        ASSERT_TRUE(matches_model(d, model));
        for (int j = 0; j < 200; ++j) {
            const int letter = random_letter();
            const bool encrypting = uniform(0, 1) == 0;
            // This moves the model on by one keystream value, and the cipher call below does the
            // same for the deck. It must run exactly once per letter, or the two would no longer
            // match.
            const auto v = static_cast<int>(array_deck::keystream_value(model) + 1);
            const int result =
                encrypting ? solitaire_encrypt(&d, letter) : solitaire_decrypt(&d, letter);
            ASSERT_EQ(result, array_deck::shifted(letter, encrypting ? v : -v))
                << (encrypting ? "encrypting " : "decrypting ") << static_cast<char>(letter)
                << ", letter " << j;
            // The letter alone cannot tell 4 from 30, as both turn 'A' into 'E'; the output card
            // can.
            ASSERT_EQ(solitaire_output(&d) + 1, static_cast<std::uint32_t>(v)) << "letter " << j;
            ASSERT_TRUE(matches_model(d, model)) << "letter " << j;
        }
    }
}

} // namespace
