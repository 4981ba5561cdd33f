// One turn's prompt in mode "attach": 30 messages, the newest of which hands
// the agent work citing files of a real source tree (the Python standard
// library that every Debian machine has), read, numbered, cut to the cited
// stretches and joined into the prompt. Goal: under 5 ms per turn.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "prompt/attachments.h"
#include "prompt/turn_prompt.h"

namespace {

using tw::json;

// The first /usr/lib/python3.N folder that holds the files the turn cites.
std::string python_library() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("python3.", 0) == 0 &&
        std::filesystem::exists(entry.path() / "email/_header_value_parser.py", ec))
      return entry.path().string();
  }
  return {};
}

const std::vector<std::string> kCited = {
    "json/decoder.py",  "http/client.py",      "email/_header_value_parser.py",
    "unittest/mock.py", "logging/__init__.py", "asyncio/tasks.py",
};

tw::PromptInput turn_input(const std::string& library) {
  tw::PromptInput input;
  input.alias = "revisor";
  input.role = "Revisa el código citado y señala fallos concretos.";
  input.conversation = {
      {"title", "Revisión de la biblioteca"},
      {"role", "member"},
      {"leader", "jefe"},
      {"round", 2},
      {"maxTurns", 8},
      {"turnCount", 3},
      {"participants",
       {{{"alias", "coord"}, {"kind", "human"}, {"role", "moderator"}},
        {{"alias", "jefe"}, {"kind", "agent"}, {"provider", "codex"}, {"role", "moderator"}},
        {{"alias", "revisor"}, {"kind", "agent"}, {"provider", "claude"}, {"model", "sonnet"}},
        {{"alias", "docs"}, {"kind", "agent"}, {"provider", "ollama"}, {"model", "qwen"}}}}};
  const char* authors[] = {"coord", "jefe", "docs", "revisor"};
  const char* kinds[] = {"message", "proposal", "objection", "message", "system"};
  for (int i = 1; i < 30; ++i) {
    input.messages.push_back(
        {{"seq", std::to_string(i)},
         {"from", authors[i % 4]},
         {"kind", kinds[i % 5]},
         {"text", "Punto " + std::to_string(i) + ": @docs mira csv/reader.py:" +
                      std::to_string(i * 10) + " y comenta el caso H0" + std::to_string(i % 10) +
                      ".\nSegunda línea con más contexto sobre el cambio propuesto."}});
  }
  input.messages.push_back(
      {{"seq", "30"},
       {"from", "jefe"},
       {"kind", "message"},
       {"text",
        "@revisor revisa json/decoder.py:120, http/client.py:800-840, "
        "email/_header_value_parser.py:1500, unittest/mock.py, logging/__init__.py:1200 y "
        "asyncio/tasks.py:400 (caso ABC-12).\n\n- si falta algo, dilo\n- cita archivo:línea\n\n"
        "@docs tú documenta el resultado."}});
  input.folders = std::vector<std::string>{library};
  return input;
}

void BM_TurnPromptWithAttachments(benchmark::State& state) {
  const std::string library = python_library();
  if (library.empty()) {
    state.SkipWithError("no /usr/lib/python3.N with the cited files");
    return;
  }
  tw::PromptInput input = turn_input(library);
  std::size_t prompt_bytes = 0;
  for (auto _ : state) {
    input.attachments = tw::build_attachments(input.alias, input.messages, *input.folders,
                                              tw::kDefaultAttachmentBudget.per_file_cap,
                                              tw::kDefaultAttachmentBudget.total);
    std::string prompt = tw::build_prompt(input);
    prompt_bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }

  // Every cited file must have been attached, in citation order, none omitted.
  const auto& blocks = *input.attachments;
  bool ok = blocks.size() == kCited.size();
  for (std::size_t i = 0; ok && i < blocks.size(); ++i) {
    ok = blocks[i].rfind("<<<ARCHIVO " + kCited[i] + "\n(", 0) == 0 ||
         blocks[i].rfind("<<<ARCHIVO " + kCited[i] + "\n    1| ", 0) == 0;
    ok = ok && blocks[i].find("(omitido:") == std::string::npos;
  }
  if (!ok) {
    state.SkipWithError("the expected attachment blocks were not built");
    return;
  }
  state.counters["blocks"] = static_cast<double>(blocks.size());
  state.counters["prompt_bytes"] = static_cast<double>(prompt_bytes);
  state.SetLabel("goal: under 5 ms per turn");
}
BENCHMARK(BM_TurnPromptWithAttachments)->Unit(benchmark::kMillisecond);

}  // namespace
