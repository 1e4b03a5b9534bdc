// Each deck move on its own. Every iteration copies one deck of the pool
// and applies the move to the copy; bench_deck_copy measures the copy alone,
// so that it can be subtracted.
#include "bench_decks.hpp"

#include <benchmark/benchmark.h>

namespace {

template <typename Move> void run_on_pool(benchmark::State &state, step_point point, Move move)
{
    const deck_pool pool = make_deck_pool(point);
    std::size_t i = 0;
    for (auto _ : state) {
        deck work = pool[i];
        move(&work, i);
        benchmark::DoNotOptimize(work);
        i = next_pool_index(i);
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_deck_copy(benchmark::State &state)
{
    run_on_pool(state, step_point::before_jokers, [](deck *, std::size_t) {});
}

void bench_deck_move_jokers(benchmark::State &state)
{
    run_on_pool(state, step_point::before_jokers,
                [](deck *d, std::size_t) { deck_move_jokers(d); });
}

void bench_deck_triple_cut(benchmark::State &state)
{
    run_on_pool(state, step_point::before_triple_cut,
                [](deck *d, std::size_t) { deck_triple_cut(d); });
}

void bench_deck_count_cut(benchmark::State &state)
{
    run_on_pool(state, step_point::before_count_cut,
                [](deck *d, std::size_t) { deck_count_cut(d); });
}

// Counts 1 to 53, the range the callers pass, spread over the pool so that
// the walk length varies as it does in a real count cut.
void bench_deck_count_cut_num(benchmark::State &state)
{
    run_on_pool(state, step_point::before_count_cut, [](deck *d, std::size_t i) {
        const auto n = static_cast<std::uint32_t>((i * 37U) % (DECK_SIZE - 1) + 1);
        deck_count_cut_num(d, n);
    });
}

} // namespace

BENCHMARK(bench_deck_copy);
BENCHMARK(bench_deck_move_jokers);
BENCHMARK(bench_deck_triple_cut);
BENCHMARK(bench_deck_count_cut);
BENCHMARK(bench_deck_count_cut_num);
