#include "runner/conversation_pass.h"

#include "api/bus_actions.h"
#include "util/json.h"

namespace tw {

std::expected<void, ApiError> conversation_pass(const Runner& runner, const std::string& id,
                                                ConversationState& state) {
  auto answer = runner.client.call(bus::kConvRead, bus::conv_read(id, state.after));
  if (!answer) return std::unexpected(answer.error());
  if (answer->is_object()) {
    auto messages = answer->find("messages");
    if (messages != answer->end() && messages->is_array() && !messages->empty())
      state.after = json_str(messages->back(), "seq");
  }
  return {};
}

}  // namespace tw
