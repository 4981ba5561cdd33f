// html_to_text on a large realistic page and on hostile pages of the largest
// accepted size. The goal: time linear in the page and under 50 ms each.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "web/html_to_text.h"
#include "web/web_access.h"

namespace {

// A news-like page: a head with styles and scripts, navigation, articles with
// headings, paragraphs, lists, tables, entities, comments and inline SVG.
std::string realistic_page(std::size_t target) {
  // A fixed seed builds the same page on every run, so timings compare across runs.
  std::mt19937 rng(42);
  const char* words[] = {"el",     "proyecto", "orquestador", "página",   "revisión", "ñandú",
                         "prueba", "módulo",   "versión",     "caída",    "login",    "agente",
                         "datos",  "análisis", "informe",     "Tamberlo", "código",   "sesión"};
  // Joins n words with single spaces. Each call advances the shared generator, so the page depends
  // on the order of calls.
  auto sentence = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words[rng() % std::size(words)];
    }
    return s;
  };
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"es\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>Informe</title>\n"
      "<style>body{font:16px sans-serif}.nav a{color:#333}</style>\n"
      "<script>window.dataLayer=[];function "
      "gtag(){dataLayer.push(arguments)}</script>\n</head>\n<body>\n"
      "<nav class=\"nav\"><ul><li><a href=\"/\">Inicio</a></li><li><a "
      "href=\"/a\">Archivo</a></li></ul></nav>\n";
  int n = 0;
  // Adds whole articles until the target is reached, so the page is at least `target` bytes before
  // the footer.
  while (page.size() < target) {
    ++n;
    page += "<article id=\"a" + std::to_string(n) + "\">\n<h2 class=\"title\">" + sentence(6) +
            "</h2>\n";
    // &mdash; is not among the decoded entities and stays in the text as written.
    page += "<p class=\"lead\">" + sentence(40) + " &amp; " + sentence(20) + "&nbsp;&mdash;</p>\n";
    page += "<!-- bloque " + std::to_string(n) + " -->\n<div class=\"body\">\n";
    for (int p = 0; p < 3; ++p)
      page += "  <p>" + sentence(60) + " <a href=\"https://example.org/" + std::to_string(p) +
              "\">" + sentence(3) + "</a> &lt;" + sentence(2) + "&gt;</p>\n";
    page += "  <ul>\n";
    for (int i = 0; i < 4; ++i) page += "    <li>" + sentence(8) + "</li>\n";
    page += "  </ul>\n  <table><tr><th>Clave</th><th>Valor</th></tr><tr><td>" + sentence(2) +
            "</td><td>" + std::to_string(rng() % 1000) + "</td></tr></table>\n";
    // Each article carries an svg and a script block, so hidden-block removal runs on every
    // article.
    page += "  <svg width=\"16\" height=\"16\"><path d=\"M0 0L16 16\"/></svg>\n";
    page +=
        "  <script type=\"application/ld+json\">{\"@type\":\"Article\",\"n\":" + std::to_string(n) +
        "}</script>\n</div>\n</article>\n";
  }
  page += "<footer><p>&copy; 2024</p></footer>\n</body>\n</html>\n";
  return page;
}

// As many whole copies of `piece` as fit in `size`; the result never exceeds `size`. For example,
// a 7-byte piece and size 20 give two copies, 14 bytes.
std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  out.reserve(size + piece.size());
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

// Bytes processed count the page once per iteration. SetComplexityN lets the oN fits below relate
// time to page size.
void run(benchmark::State& state, const std::string& page) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::html_to_text(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.SetComplexityN(static_cast<int64_t>(page.size()));
}

void BM_RealisticPage(benchmark::State& state) {
  run(state, realistic_page(static_cast<std::size_t>(state.range(0))));
}

// Every "<script" opens a hidden block with no closing, so each opening searches for a closing
// that does not exist.
void BM_HostileUnclosedScript(benchmark::State& state) {
  run(state, repeated("<script", static_cast<std::size_t>(state.range(0))));
}

void BM_HostileUnclosedTags(benchmark::State& state) {
  // The text holds no '>', so no line-break candidate can finish. The remembered search must
  // answer the later candidates without rescanning.
  run(state, repeated("<br <li <p ", static_cast<std::size_t>(state.range(0))));
}

// Here the word boundary depends on the character after the name, which needs the non-ASCII
// word-character check.
void BM_HostileNonAsciiNames(benchmark::State& state) {
  // Every opening is followed by a letter outside ASCII, which decides the word boundary.
  run(state, repeated("<scriptñ<h1é", static_cast<std::size_t>(state.range(0))));
}

// Each U+00A0 is two bytes, so the page is about twice range(0) plus two bytes.
void BM_HostileWhiteSpace(benchmark::State& state) {
  // No-break spaces survive the space step and make one run with no line break.
  run(state, "a" + repeated("\u00A0", static_cast<std::size_t>(state.range(0))) + "b");
}

constexpr int64_t kMiB = 1024 * 1024;
// The hostile pages use the largest accepted page size and its half and quarter, so the oN fit
// sees how time grows.
constexpr int64_t kMax = static_cast<int64_t>(tw::MAX_PAGE_BYTES);

}  // namespace

// At least 1 MiB of realistic markup, timed once, with no complexity fit.
BENCHMARK(BM_RealisticPage)->Arg(kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileUnclosedScript)
    ->Arg(kMax / 4)
    ->Arg(kMax / 2)
    ->Arg(kMax)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileUnclosedTags)
    ->Arg(kMax / 4)
    ->Arg(kMax / 2)
    ->Arg(kMax)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileNonAsciiNames)
    ->Arg(kMax / 4)
    ->Arg(kMax / 2)
    ->Arg(kMax)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileWhiteSpace)
    ->Arg(kMax / 4)
    ->Arg(kMax / 2)
    ->Arg(kMax)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
