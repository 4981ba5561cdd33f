#include "app/command_dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>

#include "api/account_call.h"
#include "api/device_link.h"
#include "app/agent_conversations.h"
#include "app/command_arguments.h"
#include "app/save_settings.h"
#include "config/config_view.h"
#include "provider/detection.h"

namespace tw {
namespace {

using Body = CommandOutcome (*)(CommandContext&, const CommandArguments&);

struct Command {
  std::string_view name;
  bool async;
  Body body;
};

CommandOutcome view(CommandContext& context) {
  return CommandOutcome::answer(write_config_view(config_view(context.state)));
}

// A body that yields nothing or an error text, answered with the view.
CommandOutcome view_after(CommandContext& context, const std::expected<void, std::string>& done) {
  if (!done) return CommandOutcome::refusal(done.error());
  return view(context);
}

CommandOutcome json_answer(const std::expected<json, std::string>& done) {
  if (!done) return CommandOutcome::refusal(done.error());
  return CommandOutcome::answer(json_dump(*done));
}

std::optional<std::string> probe_store_codex(const CommandContext& context) {
  return context.store_codex ? context.store_codex() : find_store_codex();
}

// A command that touches an agent the autostart has not dealt with yet waits
// for it, so that it acts on the agent as it stands after its start.
void after_autostart_of(const CommandContext& context, std::string_view alias) {
  if (context.autostart != nullptr) context.autostart->wait_for(alias);
}

// Each body reads its arguments in the table's order; the first that cannot
// be read is the answer and the body does not run.
#define TW_READ(variable, read) \
  auto variable = (read);       \
  if (!variable) return CommandOutcome::refusal(std::move(variable.error()))

CommandOutcome get_config(CommandContext& context, const CommandArguments&) {
  return view(context);
}

CommandOutcome save_agent(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(agent, arguments.agent("agent"));
  TW_READ(key, arguments.optional_text("key"));
  after_autostart_of(context, agent->alias);
  return view_after(context, context.registry.save_agent(*agent, *key));
}

CommandOutcome remove_agent(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(alias, arguments.text("alias"));
  after_autostart_of(context, *alias);
  return view_after(context, context.registry.remove_agent(*alias));
}

CommandOutcome start_runner(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(alias, arguments.text("alias"));
  after_autostart_of(context, *alias);
  return view_after(context, context.registry.start_runner(*alias));
}

CommandOutcome stop_runner(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(alias, arguments.text("alias"));
  after_autostart_of(context, *alias);
  context.registry.stop_runner(*alias);
  return view(context);
}

CommandOutcome save_settings_command(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(server, arguments.text("server"));
  TW_READ(codex_bin, arguments.text("codexBin"));
  return view_after(context, save_settings(context.state, *server, *codex_bin));
}

CommandOutcome find_codex(CommandContext& context, const CommandArguments&) {
  auto found = probe_store_codex(context);
  return CommandOutcome::answer(found ? json_dump(json(*found)) : "null");
}

CommandOutcome detect_providers_command(CommandContext& context, const CommandArguments&) {
  auto providers =
      detect_providers(context.state, [&context] { return probe_store_codex(context); });
  return CommandOutcome::answer(json_dump(detected_providers_json(providers)));
}

CommandOutcome link_start_command(CommandContext& context, const CommandArguments&) {
  return json_answer(link_start(context.opener, context.state, context.api));
}

CommandOutcome link_poll_command(CommandContext& context, const CommandArguments&) {
  return json_answer(link_poll(context.state, context.api));
}

CommandOutcome unlink_command(CommandContext& context, const CommandArguments&) {
  auto done = unlink(context.state, context.api);
  if (!done) return CommandOutcome::refusal(done.error());
  return CommandOutcome::answer(write_config_view(*done));
}

CommandOutcome account_call(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(action, arguments.text("action"));
  TW_READ(payload, arguments.any("payload"));
  return json_answer(allowed_account_call(context.state, *action, *payload, context.api));
}

CommandOutcome connect_agent(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(agent, arguments.agent("agent"));
  TW_READ(existing, arguments.boolean("existing"));
  after_autostart_of(context, agent->alias);
  return view_after(context, context.registry.connect_agent(*agent, *existing));
}

CommandOutcome agent_conversations_command(CommandContext& context,
                                           const CommandArguments& arguments) {
  TW_READ(alias, arguments.text("alias"));
  return json_answer(agent_conversations(context.state, *alias, context.api));
}

#undef TW_READ

constexpr std::array<Command, 14> kCommands = {{
    {"get_config", false, get_config},
    {"save_agent", false, save_agent},
    {"remove_agent", false, remove_agent},
    {"start_runner", false, start_runner},
    {"stop_runner", false, stop_runner},
    {"save_settings", false, save_settings_command},
    {"find_codex", false, find_codex},
    {"detect_providers", true, detect_providers_command},
    {"link_start", true, link_start_command},
    {"link_poll", true, link_poll_command},
    {"unlink", true, unlink_command},
    {"account_call", true, account_call},
    {"connect_agent", true, connect_agent},
    {"agent_conversations", true, agent_conversations_command},
}};

constexpr auto kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

const Command* find_command(std::string_view name) {
  auto it = std::find_if(kCommands.begin(), kCommands.end(),
                         [name](const Command& command) { return command.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

CommandOutcome run_command(CommandContext& context, const Command& command, const json& arguments) {
  try {
    return command.body(context, CommandArguments(command.name, arguments));
  } catch (const std::exception& error) {
    return CommandOutcome::refusal("Error inesperado en " + std::string(command.name) + ": " +
                                   error.what());
  } catch (...) {
    return CommandOutcome::refusal("Error inesperado en " + std::string(command.name) + ".");
  }
}

// Calls the page's reply; a failing reply must not take the thread down.
void deliver(const CommandReply& reply, CommandOutcome outcome) noexcept {
  try {
    if (reply) reply(std::move(outcome));
  } catch (...) {
  }
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kNames;
}

bool is_command(std::string_view name) {
  return find_command(name) != nullptr;
}

bool is_async_command(std::string_view name) {
  const Command* command = find_command(name);
  return command && command->async;
}

std::string unknown_command_text(std::string_view name) {
  return "Comando desconocido: " + std::string(name) + ".";
}

CommandDispatcher::CommandDispatcher(CommandContext context, CommandRunner& runner)
    : context_(std::move(context)), runner_(runner) {}

bool CommandDispatcher::dispatch(std::string_view name, json arguments, CommandReply reply) {
  const Command* command = find_command(name);
  if (!command) {
    deliver(reply, CommandOutcome::refusal(unknown_command_text(name)));
    return false;
  }
  // Every call queues on the command thread, in order; an asynchronous one
  // then moves to a task of its own at once.
  CommandRunner* runner = &runner_;
  runner_.post([context = context_, command, runner, arguments = std::move(arguments),
                reply = std::move(reply)]() mutable {
    if (!command->async) {
      deliver(reply, run_command(context, *command, arguments));
      return;
    }
    runner->spawn(
        [context, command, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
          deliver(reply, run_command(context, *command, arguments));
        });
  });
  return true;
}

CommandOutcome CommandDispatcher::run(std::string_view name, const json& arguments) {
  const Command* command = find_command(name);
  if (!command) return CommandOutcome::refusal(unknown_command_text(name));
  CommandContext context = context_;
  return run_command(context, *command, arguments);
}

}  // namespace tw
