// A turn's own work, without the network or a real provider: the answer of
// the full read of a 500-message conversation parsed, the message to answer
// chosen, the prompt built, the echo provider run, its output cleaned and
// judged, the post key made. Goal: within 5 ms per turn.
//
// The clean-up of a provider's output of 1, 4 and 16 MiB in shapes meant to
// hurt (thousands of unclosed "<think>", long white-space runs, chatter lines,
// unfinished escape sequences). Goal: 16 MiB within 200 ms, time linear in
// the size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "prompt/turn_prompt.h"
#include "provider/run_provider.h"
#include "runner/answer.h"
#include "runner/bus_answers.h"
#include "runner/message_choice.h"
#include "util/json.h"

namespace {

using tw::json;

// The body of a "conv-read" answer without cursor: 500 messages of several
// authors, the newest from a person handing the agent work.
std::string full_read_body() {
  json participants = json::array();
  for (const char* alias : {"ana", "jefe", "revisor", "docs", "pruebas"}) {
    participants.push_back({{"alias", alias},
                            {"kind", std::string(alias) == "ana" ? "human" : "agent"},
                            {"role", "member"},
                            {"provider", "claude"},
                            {"seenSecs", 3}});
  }
  json messages = json::array();
  const char* authors[] = {"ana", "jefe", "docs", "pruebas", "revisor"};
  for (int i = 1; i <= 500; ++i) {
    std::string from = i == 500 ? "ana" : authors[i % 5];
    messages.push_back(
        {{"seq", std::to_string(i)},
         {"from", from},
         {"kind", i % 17 == 0 ? "system" : "message"},
         {"text", "Punto " + std::to_string(i) +
                      ": @docs revisa el módulo de cobros y @pruebas "
                      "añade el caso límite.\n\n- caso H0" +
                      std::to_string(i % 10) + "\n- caso H1" + std::to_string(i % 10) +
                      (i == 500 ? "\n\n@revisor resume lo acordado." : "")},
         {"round", 2},
         {"ageSecs", 500 - i}});
  }
  json answer = {{"conversation",
                  {{"id", "t1"},
                   {"title", "Cobros"},
                   {"state", "open"},
                   {"round", 2},
                   {"maxTurns", 0},
                   {"turnCount", 4},
                   {"role", "member"},
                   {"leader", ""},
                   {"participants", participants}}},
                 {"messages", messages}};
  return answer.dump();
}

void BM_TurnOwnWork(benchmark::State& state) {
  const std::string body = full_read_body();
  const tw::ProviderInvocation echo = tw::EchoInvocation{};
  for (auto _ : state) {
    auto answer = tw::conversation_read(tw::BusAnswer{tw::json_parse(body).value_or(json()), 200});
    if (!answer) {
      state.SkipWithError("unreadable answer");
      break;
    }
    tw::ReadAnswer& read = *answer;
    const json* message = tw::message_to_answer("revisor", read.conversation, read.messages, {});
    if (!message) state.SkipWithError("no message to answer");
    std::string seq = tw::json_str(*message, "seq");
    std::int64_t round = tw::json_i64(read.conversation, "round");
    tw::PromptInput input{.alias = "revisor",
                          .conversation = std::move(read.conversation),
                          .messages = std::move(read.messages),
                          .role = "Revisa y resume."};
    std::string prompt = tw::build_prompt(input);
    auto output = tw::run_provider(echo, prompt, "/", "revisor", 600);
    std::string text = tw::clean_answer(*output);
    benchmark::DoNotOptimize(tw::is_pass(text));
    benchmark::DoNotOptimize(tw::post_key("revisor", round, seq));
  }
}
BENCHMARK(BM_TurnOwnWork)->Unit(benchmark::kMillisecond);

std::string fill(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

// Each shape, repeated up to the size.
const char* const kShapes[] = {
    "La respuesta explica el cambio con detalle, línea a línea.\n",
    "<think>sin cerrar ",
    "   \t\n\n  \u00a0\n",
    "→ leyendo archivo\n> build · 3s\n⚙ herramienta\n",
    "\x1b[1;2;3;4;5;6;7;8;9",
    "<think>breve</think>texto ",
    ">\n a \n · \n b c\n",
};

void BM_CleanAnswer(benchmark::State& state) {
  const std::string output =
      fill(kShapes[state.range(0)], static_cast<std::size_t>(state.range(1)) << 20);
  for (auto _ : state) {
    // The pass hands over the provider's output, already in memory.
    state.PauseTiming();
    std::string handed_over = output;
    state.ResumeTiming();
    benchmark::DoNotOptimize(tw::clean_answer(std::move(handed_over)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_CleanAnswer)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {1, 4, 16}})
    ->ArgNames({"shape", "MiB"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
