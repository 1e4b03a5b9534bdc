// Known answers of the unkeyed deck (no key phrase), worked out by hand from
// the initial order. Every exact cipher text the tests check comes from
// here: these letters themselves, laid out in blocks, or (for the padding)
// letters enciphered with the keystream numbers below.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace known_answers {

// The first keystream numbers (1..52), in the order the steps give them; the
// joker step below gives none.
inline constexpr std::array<std::uint32_t, 12> unkeyed_keystream{4,  49, 10, 24, 8,  51,
                                                                 44, 6,  4,  33, 20, 39};

// The first step, counting from 1, whose output card is a joker and which
// therefore gives no keystream number.
inline constexpr int unkeyed_first_joker_step = 4;

// Ten A's enciphered, and twelve A's deciphered, on an unkeyed deck.
inline constexpr std::string_view ten_a_encrypted = "EXKYIZSGEH";
inline constexpr std::string_view twelve_a_decrypted = "WDQCSBIUWTGN";

// The ten A's as the program prints them by default: two blocks of five on
// one line.
inline constexpr std::string_view ten_a_encrypted_line = "EXKYI ZSGEH\n";
static_assert(ten_a_encrypted_line.substr(0, 5) == ten_a_encrypted.substr(0, 5) &&
              ten_a_encrypted_line.substr(6, 5) == ten_a_encrypted.substr(5, 5));

} // namespace known_answers
