#include "app/command_dispatcher.h"

#include <algorithm>
#include <array>
#include <exception>
#include <variant>

#include "api/account_call.h"
#include "api/device_link.h"
#include "app/agent_conversations.h"
#include "app/command_arguments.h"
#include "app/save_settings.h"
#include "config/agent_write.h"
#include "config/config_view.h"
#include "provider/detection.h"

namespace tw {
namespace {

// What a command that acts on one agent does once the autostart is done with
// that agent. Its arguments are read by then, so a refusal never waits.
struct AgentAction {
  std::string alias;
  std::function<CommandOutcome(CommandContext&)> act;
};

// A body's first step: the answer, or the action on an agent still to come.
using Step = std::variant<CommandOutcome, AgentAction>;
using Body = Step (*)(CommandContext&, const CommandArguments&);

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

// Each body reads its arguments in the table's order; the first that cannot
// be read is the answer and the body does not run.
#define TW_READ(variable, read) \
  auto variable = (read);       \
  if (!variable) return CommandOutcome::refusal(std::move(variable.error()))

Step get_config(CommandContext& context, const CommandArguments&) {
  return view(context);
}

// The agents form's save. `base` is the stored agent the form was filled
// from (none for a new agent): the save is refused when the stored agent
// changed since in what the form writes, and an agent already stored keeps
// the settings the form does not show.
Step save_agent(CommandContext&, const CommandArguments& arguments) {
  TW_READ(agent, arguments.agent("agent"));
  TW_READ(key, arguments.optional_text("key"));
  TW_READ(base, arguments.optional_agent("base"));
  return AgentAction{
      agent->alias,
      [agent = *agent, key = *key,
       basis = AgentBasis{.base = *base, .from_form = true}](CommandContext& context) {
        return view_after(context,
                          context.registry.save_agent(agent, key, basis, SaveOrigin::page));
      }};
}

Step remove_agent(CommandContext&, const CommandArguments& arguments) {
  TW_READ(alias, arguments.text("alias"));
  return AgentAction{*alias, [alias = *alias](CommandContext& context) {
                       return view_after(context,
                                         context.registry.remove_agent(alias, SaveOrigin::page));
                     }};
}

Step start_runner(CommandContext&, const CommandArguments& arguments) {
  TW_READ(alias, arguments.text("alias"));
  return AgentAction{*alias, [alias = *alias](CommandContext& context) {
                       return view_after(context, context.registry.start_runner(alias));
                     }};
}

Step stop_runner(CommandContext&, const CommandArguments& arguments) {
  TW_READ(alias, arguments.text("alias"));
  return AgentAction{*alias, [alias = *alias](CommandContext& context) {
                       context.registry.stop_runner(alias);
                       return view(context);
                     }};
}

Step save_settings_command(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(server, arguments.text("server"));
  TW_READ(codex_bin, arguments.text("codexBin"));
  return view_after(context, save_settings(context.state, *server, *codex_bin));
}

Step find_codex(CommandContext& context, const CommandArguments&) {
  auto found = probe_store_codex(context);
  return CommandOutcome::answer(found ? json_dump(json(*found)) : "null");
}

Step detect_providers_command(CommandContext& context, const CommandArguments&) {
  auto providers =
      detect_providers(context.state, [&context] { return probe_store_codex(context); });
  return CommandOutcome::answer(json_dump(detected_providers_json(providers)));
}

Step link_start_command(CommandContext& context, const CommandArguments&) {
  return json_answer(link_start(context.opener, context.state, context.api));
}

Step link_poll_command(CommandContext& context, const CommandArguments&) {
  return json_answer(link_poll(context.state, context.api));
}

Step unlink_command(CommandContext& context, const CommandArguments&) {
  auto done = unlink(context.state, context.api);
  if (!done) return CommandOutcome::refusal(done.error());
  return CommandOutcome::answer(write_config_view(*done));
}

Step account_call(CommandContext& context, const CommandArguments& arguments) {
  TW_READ(action, arguments.text("action"));
  TW_READ(payload, arguments.any("payload"));
  return json_answer(allowed_account_call(context.state, *action, *payload, context.api));
}

// The connect panel's agent. The panel neither shows nor sends `lead`,
// `everySecs` and `timeoutSecs`: an agent already stored under the alias
// keeps its own; every other setting is the panel's.
Step connect_agent(CommandContext&, const CommandArguments& arguments) {
  TW_READ(agent, arguments.agent("agent"));
  TW_READ(existing, arguments.boolean("existing"));
  return AgentAction{agent->alias, [agent = *agent, existing = *existing](CommandContext& context) {
                       auto build = [agent](const std::optional<AgentConfig>& stored)
                           -> std::expected<AgentConfig, std::string> {
                         AgentConfig connected = agent;
                         if (stored) keep_unshown_settings(connected, *stored);
                         return connected;
                       };
                       return view_after(
                           context, context.registry.connect_agent(agent.alias, build, existing,
                                                                   SaveOrigin::page));
                     }};
}

Step agent_conversations_command(CommandContext& context, const CommandArguments& arguments) {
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

// Runs a part of a command; what it throws becomes the call's refusal.
template <class Part>
auto guarded(const Command& command, Part&& part) -> decltype(part()) {
  try {
    return part();
  } catch (const std::exception& error) {
    return CommandOutcome::refusal("Error inesperado en " + std::string(command.name) + ": " +
                                   error.what());
  } catch (...) {
    return CommandOutcome::refusal("Error inesperado en " + std::string(command.name) + ".");
  }
}

// Reads the arguments and runs the body up to its action on an agent, if any.
Step begin_command(CommandContext& context, const Command& command, const json& arguments) {
  return guarded(command, [&]() -> Step {
    return command.body(context, CommandArguments(command.name, arguments));
  });
}

CommandOutcome act(CommandContext& context, const Command& command, const AgentAction& action) {
  return guarded(command, [&] { return action.act(context); });
}

// The whole command on the calling thread, which waits for the autostart
// itself where the command's agent asks for it: a task, or run().
CommandOutcome run_here(CommandContext& context, const Command& command, const json& arguments) {
  Step step = begin_command(context, command, arguments);
  auto* action = std::get_if<AgentAction>(&step);
  if (!action) return std::get<CommandOutcome>(std::move(step));
  if (context.autostart != nullptr) context.autostart->wait_for(action->alias);
  return act(context, command, *action);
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
    if (command->async) {
      runner->spawn(
          [context, command, arguments = std::move(arguments), reply = std::move(reply)]() mutable {
            deliver(reply, run_here(context, *command, arguments));
          });
      return;
    }
    Step step = begin_command(context, *command, arguments);
    auto* action = std::get_if<AgentAction>(&step);
    if (!action) {
      deliver(reply, std::get<CommandOutcome>(std::move(step)));
      return;
    }
    // An agent the autostart has not dealt with yet: the command waits aside,
    // behind the earlier ones for that agent, and comes back to this thread
    // once the autostart is done with it; the next calls run meanwhile.
    // Should the job that lets them go on not reach this thread, each held
    // command is answered with the error instead.
    const std::string alias = action->alias;
    auto refusing = [reply](const std::string& error) {
      deliver(reply, CommandOutcome::refusal(error));
    };
    auto acting = [context, command, action = std::move(*action),
                   reply = std::move(reply)]() mutable {
      deliver(reply, act(context, *command, action));
    };
    AutostartProgress* autostart = context.autostart;
    if (autostart == nullptr ||
        !autostart->hold(
            alias, acting, [runner](std::function<void()> job) { runner->post(std::move(job)); },
            refusing))
      acting();
  });
  return true;
}

CommandOutcome CommandDispatcher::run(std::string_view name, const json& arguments) {
  const Command* command = find_command(name);
  if (!command) return CommandOutcome::refusal(unknown_command_text(name));
  CommandContext context = context_;
  return run_here(context, *command, arguments);
}

}  // namespace tw
