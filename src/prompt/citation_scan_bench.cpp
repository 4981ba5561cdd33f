// Citations in a hostile message: one 80 KB token "a/a/a/…/a" (a path of
// forty thousand components without an extension) before a real citation.
// A backtracking pattern retries the whole token from every start; the scanner
// reads it once. Goal: under 50 ms per message.
#include <benchmark/benchmark.h>

#include <string>

#include "prompt/cited_files.h"

namespace {

std::string hostile_message(std::size_t token_bytes) {
  std::string text = "Revisa ";
  while (text.size() < token_bytes) text += "a/";
  text += "a mira src/a.ts:10";
  return text;
}

void BM_FindCitationsAfterALongPathToken(benchmark::State& state) {
  std::string text = hostile_message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tw::Citations citations = tw::find_citations(text);
    if (citations.ranges.size() != 1) state.SkipWithError("the real citation was not found");
    benchmark::DoNotOptimize(citations);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_FindCitationsAfterALongPathToken)
    ->Arg(20 * 1024)
    ->Arg(80 * 1024)
    ->Unit(benchmark::kMillisecond);

}  // namespace
