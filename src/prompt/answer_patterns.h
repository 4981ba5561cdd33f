// Patterns that strip what agents print around their answer: a model's
// reasoning block, terminal escape sequences and the status lines that
// command-line agents write. Compiled once on first use, shared by all threads.
#pragma once

#include "util/regex.h"

namespace tw {

// "<think>…</think>", across lines, shortest first.
const Regex& think_block_pattern();

// Colour and cursor sequences: ESC "[" parameters and a final letter.
const Regex& terminal_escape_pattern();

// A whole status line such as "> x · y", or one that begins with "→", "✱" or "⚙".
const Regex& chatter_line_pattern();

}  // namespace tw
