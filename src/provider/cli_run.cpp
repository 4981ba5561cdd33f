#include "provider/cli_run.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process.h"
#include "provider/error_lines.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tw {

namespace {

constexpr const char* kOutputTooLarge = "la respuesta del proveedor supera el límite de 16 MiB";

// What the two reader threads gather; read by the run once they have ended.
struct Gathered {
  std::mutex mutex;
  std::string output;
  bool output_too_large = false;
  std::optional<ErrorLineCollector> errors;
  std::optional<std::string> friendly;
  int ended = 0;
};

// An answer the agent left but that cannot be read: a failed run, never an
// empty answer, which the conversation would take as the agent passing.
constexpr const char* kUnreadableAnswer = "el proveedor dio una respuesta ilegible";

// What the last-message file holds after the run.
struct LastMessage {
  std::optional<std::string> text;  // its content when it is UTF-8 text
  bool unreadable = false;          // it exists but could not be read as text
};

LastMessage unreadable_last_message() {
  return {std::nullopt, true};
}

std::expected<LastMessage, std::string> read_last_message(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code error;
    bool missing = !std::filesystem::exists(file, error) && !error;
    return missing ? LastMessage{} : unreadable_last_message();
  }
  std::string content;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    content.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (content.size() > kMaxAgentOutputBytes) return std::unexpected(kOutputTooLarge);
  }
  if (in.bad() || !is_valid_utf8(content)) return unreadable_last_message();
  return LastMessage{std::move(content), false};
}

// Turns what the agent left into its answer or an error text. `unreadable`:
// the agent left an answer that could not be read, so a blank `output` is not
// the agent saying nothing.
std::expected<std::string, std::string> map_result(const CliInvocation& invocation,
                                                   const std::string& output, bool unreadable,
                                                   const std::string& error_text, int exit_code) {
  bool blank_output = trim(output).empty();
  if (exit_code != 0 && blank_output) {
    return std::unexpected("el proveedor terminó con error: " + error_tail(error_text));
  }
  if (blank_output && !trim(error_text).empty()) {
    return std::unexpected("el proveedor no respondió");
  }
  if (blank_output && unreadable) return std::unexpected(kUnreadableAnswer);
  if (invocation.error_pattern && invocation.error_pattern->matches_anywhere(output)) {
    return std::unexpected("el proveedor devolvió un error en lugar de una respuesta");
  }
  if (invocation.json_output) {
    auto parsed = json_parse(trim(output));
    if (!parsed) return output;
    if (parsed->is_object()) {
      auto is_error = parsed->find("is_error");
      if (is_error != parsed->end() && is_error->is_boolean() && is_error->get<bool>()) {
        return std::unexpected("Claude devolvió un error: " + json_str(*parsed, "result"));
      }
    }
    // Only a result object with a text "result" holds an answer; anything
    // else (a run ended without one) is not the agent passing.
    const json* result = nullptr;
    if (parsed->is_object()) {
      auto found = parsed->find("result");
      if (found != parsed->end() && found->is_string()) result = &*found;
    }
    if (result == nullptr) return std::unexpected(kUnreadableAnswer);
    std::string answer = result->get<std::string>();
    // A run that failed and gave no answer in its result is a failure too.
    if (exit_code != 0 && trim(answer).empty()) {
      return std::unexpected("el proveedor terminó con error: " + error_tail(error_text));
    }
    return answer;
  }
  return output;
}

std::expected<std::string, std::string> run_cli_once(const CliInvocation& invocation,
                                                     std::string_view prompt,
                                                     const std::filesystem::path& work_dir,
                                                     std::uint64_t timeout_secs,
                                                     const ProviderRunContext& context) {
  Clock& clock = *context.clock;
  if (context.shutdown.should_stop()) return std::unexpected(kRunInterruptedMessage);

  // A file present after the run was written by this run.
  if (invocation.last_message_file) {
    std::error_code ignored;
    std::filesystem::remove(*invocation.last_message_file, ignored);
  }

  ProcessSpec spec;
  spec.program = invocation.program.string();
  spec.args = invocation.args;
  spec.working_dir = work_dir.string();
  spec.env_changes.push_back({"PWD", work_dir.string()});
  for (const char* name : kHiddenAgentVariables) spec.env_changes.push_back({name, std::nullopt});

  // Declared before the child, so that they outlive its threads.
  Gathered gathered;
  StopSender wake;          // the child exited, a friendly error came, or shutdown
  StopSender readers_done;  // both streams ended (or shutdown)
  gathered.errors.emplace(invocation.friendly_errors, [&gathered](const std::string& message) {
    gathered.friendly = message;  // called under gathered.mutex
  });

  auto child = ChildProcess::start(spec);
  if (!child) {
    return std::unexpected("No se pudo iniciar " + utf8_lossy(spec.program) + ": " + child.error());
  }

  child->write_input(std::string(prompt));
  auto stream_ended = [&gathered, &readers_done] {
    bool both;
    {
      std::lock_guard lock(gathered.mutex);
      both = ++gathered.ended == 2;
    }
    if (both) readers_done.stop();
  };
  child->read_stream(
      ChildStream::out,
      [&gathered](std::string_view data) {
        std::lock_guard lock(gathered.mutex);
        if (gathered.output_too_large) return;
        if (gathered.output.size() + data.size() > kMaxAgentOutputBytes) {
          // Kept reading (and dropped) so the agent is not stopped by a full pipe;
          // the answer is refused at the end unless the last-message file holds it.
          gathered.output_too_large = true;
          std::string().swap(gathered.output);
          return;
        }
        gathered.output.append(data);
      },
      stream_ended);
  child->read_stream(
      ChildStream::err,
      [&gathered, &wake](std::string_view data) {
        bool friendly;
        {
          std::lock_guard lock(gathered.mutex);
          bool before = gathered.friendly.has_value();
          gathered.errors->feed(data);
          friendly = !before && gathered.friendly.has_value();
        }
        if (friendly) wake.stop();
      },
      [&gathered, &wake, stream_ended] {
        bool friendly;
        {
          std::lock_guard lock(gathered.mutex);
          bool before = gathered.friendly.has_value();
          gathered.errors->finish();
          friendly = !before && gathered.friendly.has_value();
        }
        if (friendly) wake.stop();
        stream_ended();
      });

  auto on_exit = child->exited().on_change([&wake] { wake.stop(); });
  auto on_shutdown = context.shutdown.on_change([&wake, &readers_done] {
    wake.stop();
    readers_done.stop();
  });

  // The time-out starts once the prompt is handed over and the readers run.
  const Clock::time_point deadline = deadline_after(clock.now(), timeout_secs);
  bool woken = clock.wait_until(wake.signal(), deadline);

  std::optional<std::string> friendly;
  {
    std::lock_guard lock(gathered.mutex);
    friendly = gathered.friendly;
  }
  if (friendly) {
    child->end_now();
    return std::unexpected(*friendly);
  }
  if (context.shutdown.should_stop()) {
    child->end_now();
    return std::unexpected(kRunInterruptedMessage);
  }
  if (!woken) {
    child->end_now();
    return std::unexpected(timeout_message(timeout_secs));
  }
  if (auto wait_error = child->wait_error()) {
    child->end_now();
    return std::unexpected(*wait_error);
  }

  // The agent has exited. Whatever it left running goes with it, so nothing
  // should hold the pipes open; one that escaped the kill and still holds
  // them gets a short drain, not the rest of the time-out.
  child->kill_tree();
  const Clock::time_point drain_end = std::min(deadline, clock.now() + kDrainAfterExit);
  if (!clock.wait_until(readers_done.signal(), drain_end)) child->cancel_io();
  auto exit_code = child->finish(clock, deadline, context.shutdown);
  if (context.shutdown.should_stop()) return std::unexpected(kRunInterruptedMessage);
  if (!exit_code) return std::unexpected(exit_code.error());

  std::string output;
  std::string error_text;
  bool output_too_large;
  {
    std::lock_guard lock(gathered.mutex);
    output = std::move(gathered.output);
    output_too_large = gathered.output_too_large;
    error_text = gathered.errors->text();
  }
  std::optional<std::string> answer;
  bool unreadable = false;
  if (invocation.last_message_file) {
    auto file = read_last_message(*invocation.last_message_file);
    if (!file) return std::unexpected(file.error());
    answer = std::move(file->text);
    unreadable = file->unreadable;
  }
  if (!answer) {
    if (output_too_large) return std::unexpected(kOutputTooLarge);
    if (is_valid_utf8(output)) {
      answer = std::move(output);
    } else {
      answer = std::string();
      unreadable = true;
    }
  }
  return map_result(invocation, *answer, unreadable, error_text, *exit_code);
}

}  // namespace

std::expected<std::string, std::string> run_cli(const CliInvocation& invocation,
                                                std::string_view prompt,
                                                const std::filesystem::path& work_dir,
                                                std::uint64_t timeout_secs,
                                                const ProviderRunContext& context) {
  try {
    return run_cli_once(invocation, prompt, work_dir, timeout_secs, context);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace tw
