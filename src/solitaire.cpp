#include "solitaire.hpp"

namespace {

constexpr std::uint32_t alphabet_size = 26;

// Steps until the output card is an ordinary card, so a joker output costs
// a step and yields nothing; both sides skip it alike and stay in step.
std::uint32_t next_keystream_value(deck *d)
{
    std::uint32_t k = 0;
    do {
        solitaire_round(d);
        k = solitaire_output(d);
    } while (k == joker_output);
    return k;
}

int letter_at(std::uint32_t index)
{
    return 'A' + static_cast<int>(index % alphabet_size);
}

} // namespace

void solitaire_round(deck *d)
{
    deck_move_jokers(d);
    deck_triple_cut(d);
    deck_count_cut(d);
}

std::uint32_t solitaire_output(const deck *d)
{
    const std::uint32_t card = deck_card_at(d, deck_card_number(d->top));
    return is_joker(card) ? joker_output : card;
}

int solitaire_encrypt(deck *d, int c)
{
    const std::uint32_t k = next_keystream_value(d);
    return letter_at(k + solitaire_letter_number(c));
}

int solitaire_decrypt(deck *d, int c)
{
    const std::uint32_t k = next_keystream_value(d);
    // Shifting back by k + 1 (at most 52) is shifting forward by 52 - (k + 1),
    // which keeps the sum non-negative.
    const std::uint32_t cipher_index = solitaire_letter_number(c) - 1;
    return letter_at(cipher_index + 2 * alphabet_size - (k + 1));
}

void solitaire_key(deck *d, const char *phrase)
{
    for (const char *p = phrase; *p != '\0'; ++p) {
        const int c = static_cast<unsigned char>(*p);
        if (solitaire_is_letter(c)) {
            solitaire_round(d);
            deck_count_cut_num(d, solitaire_letter_number(c));
        }
    }
}
