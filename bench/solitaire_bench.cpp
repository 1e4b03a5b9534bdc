// The keystream: a whole step, the output card, one letter, and keying.
// Steps and letters run on one deck that moves forward as it does in the
// program, so their figures are per step and per letter of a real stream.
#include "bench_decks.hpp"

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

constexpr std::string_view sample_text = "TheQuickBrownFoxJumpsOverTheLazyDogWhileFiveBoxingWizards"
                                         "JumpQuicklyAndSphinxOfBlackQuartzJudgesMyVow";

// One hundred letters, with blanks that the keying skips.
constexpr std::string_view hundred_letter_phrase =
    "the quick brown fox jumps over the lazy dog and then some more words "
    "until the phrase holds one hundred letters in all xxxx";

constexpr std::size_t count_letters(std::string_view text)
{
    std::size_t n = 0;
    for (const char c : text) {
        n += solitaire_is_letter(c) ? 1 : 0;
    }
    return n;
}
static_assert(count_letters(hundred_letter_phrase) == 100);

void bench_solitaire_round(benchmark::State &state)
{
    deck d = bench_keyed_deck();
    for (auto _ : state) {
        solitaire_round(&d);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The output card reads the deck without moving it, so the pool needs no
// copies.
void bench_solitaire_output(benchmark::State &state)
{
    const deck_pool pool = make_deck_pool(step_point::before_jokers);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(solitaire_output(&pool[i]));
        i = next_pool_index(i);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename LetterFunction> void run_letters(benchmark::State &state, LetterFunction crypt)
{
    deck d = bench_keyed_deck();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypt(&d, sample_text[i]));
        i = (i + 1) % sample_text.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_solitaire_encrypt(benchmark::State &state)
{
    run_letters(state, solitaire_encrypt);
}

void bench_solitaire_decrypt(benchmark::State &state)
{
    run_letters(state, solitaire_decrypt);
}

void bench_solitaire_key(benchmark::State &state)
{
    for (auto _ : state) {
        deck d{};
        deck_init(&d);
        solitaire_key(&d, hundred_letter_phrase.data());
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("100-letter phrase");
}

} // namespace

BENCHMARK(bench_solitaire_round);
BENCHMARK(bench_solitaire_output);
BENCHMARK(bench_solitaire_encrypt);
BENCHMARK(bench_solitaire_decrypt);
BENCHMARK(bench_solitaire_key);
