// A deliberately naive second rendition of the deck: a plain array of card
// values from the top down, where every move rebuilds the order with
// std::rotate and friends. It shares no code and no representation with the
// linked list, so the two agreeing card for card is strong evidence that the
// link rewrites are right.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string_view>

namespace array_deck {

constexpr std::size_t size = 54;
constexpr std::uint32_t joker_a = 52;
constexpr std::uint32_t joker_b = 53;
// Both jokers count as 53; either one as the output card gives 52, which is
// no keystream value.
constexpr std::uint32_t joker_number = 53;
constexpr std::uint32_t joker_output = 52;

using order = std::array<std::uint32_t, size>;

inline order initial()
{
    order o{};
    std::iota(o.begin(), o.end(), 0U);
    return o;
}

inline bool is_joker(std::uint32_t value)
{
    return value == joker_a || value == joker_b;
}

inline std::uint32_t number(std::uint32_t value)
{
    return is_joker(value) ? joker_number : value + 1;
}

inline std::size_t index_of(const order &o, std::uint32_t value)
{
    return static_cast<std::size_t>(std::find(o.begin(), o.end(), value) - o.begin());
}

// One place down; from the bottom the card wraps to just below the top card,
// as if the deck were a circle whose top stays put.
inline void move_one_down(order &o, std::uint32_t value)
{
    const std::size_t i = index_of(o, value);
    if (i + 1 < size) {
        std::swap(o[i], o[i + 1]);
    } else {
        std::rotate(o.begin() + 1, o.end() - 1, o.end());
    }
}

inline void move_jokers(order &o)
{
    move_one_down(o, joker_a);
    move_one_down(o, joker_b);
    move_one_down(o, joker_b);
}

inline void triple_cut(order &o)
{
    const std::size_t a = index_of(o, joker_a);
    const std::size_t b = index_of(o, joker_b);
    const std::size_t first = std::min(a, b);
    const std::size_t last = std::max(a, b);
    order cut{};
    auto out = std::copy(o.begin() + static_cast<std::ptrdiff_t>(last) + 1, o.end(), cut.begin());
    out = std::copy(o.begin() + static_cast<std::ptrdiff_t>(first),
                    o.begin() + static_cast<std::ptrdiff_t>(last) + 1, out);
    std::copy(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(first), out);
    o = cut;
}

inline void count_cut_num(order &o, std::uint32_t n)
{
    n %= size;
    if (n == 0 || n == size - 1) {
        return;
    }
    std::rotate(o.begin(), o.begin() + n, o.end() - 1);
}

inline void count_cut(order &o)
{
    count_cut_num(o, number(o.back()));
}

inline void round(order &o)
{
    move_jokers(o);
    triple_cut(o);
    count_cut(o);
}

inline std::uint32_t output(const order &o)
{
    const std::uint32_t card = o[number(o.front())];
    return is_joker(card) ? joker_output : card;
}

inline std::uint32_t keystream_value(order &o)
{
    for (;;) {
        round(o);
        const std::uint32_t k = output(o);
        if (k != joker_output) {
            return k;
        }
    }
}

inline constexpr int alphabet = 26;

// A = 0 ... Z = 25, either case.
inline int alphabet_index(int letter)
{
    return letter >= 'a' ? letter - 'a' : letter - 'A';
}

// A letter of either case shifted `by` places round the alphabet, in upper
// case: all there is to the letter cipher once the keystream number is known.
inline int shifted(int letter, int by)
{
    return 'A' + ((alphabet_index(letter) + by) % alphabet + alphabet) % alphabet;
}

// One letter with the next keystream value: shifted forward by its number to
// encrypt, back to decrypt.
inline int encrypt(order &o, int letter)
{
    return shifted(letter, static_cast<int>(keystream_value(o) + 1));
}

inline int decrypt(order &o, int letter)
{
    return shifted(letter, -static_cast<int>(keystream_value(o) + 1));
}

inline bool is_letter(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline void key(order &o, std::string_view phrase)
{
    for (const char ch : phrase) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_letter(c)) {
            round(o);
            count_cut_num(o, static_cast<std::uint32_t>(alphabet_index(c) + 1));
        }
    }
}

} // namespace array_deck
