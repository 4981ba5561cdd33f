// Control routes that seed the fake service's conversations, people and
// activity for the board page's tests.
#pragma once

#include <httplib.h>

#include "harness_world.h"

namespace tw::test {

//   POST /board/conversation {id, title, kind, createdBy, members, leader, maxTurns, round}
//   POST /board/message {conversation, from, text, kind}  -> {seq}
//   POST /board/messages {conversation, from, count, kind, lines} many numbered
//        messages, "mensaje {n}"; with lines [a, b, …], message n has the
//        (n-1 mod length)-th count of lines: "mensaje {n}" and a line "línea {k}"
//        for each further one, so that the messages differ in height
//   POST /board/state {conversation, state}
//   POST /board/human {alias, name}
//   POST /board/activity {alias, state, conversation, secsAgo, note}
//   POST /board/seen {alias, secsAgo}      when a member was last seen (negative: ahead)
//   POST /board/event {conversation, actor, type, detail, secsAgo}
//   POST /board/decision {conversation, by, text}
//   POST /board/round {conversation}       opens the next round
//   GET  /board/conversation?id=ID        -> {state, decision, members, messages}
void add_board_routes(httplib::Server& control, HarnessWorld& world);

}  // namespace tw::test
