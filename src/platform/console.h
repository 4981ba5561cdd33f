// Whether the program has a console of its own. The start-up hook settles it
// once; nothing clears it afterwards. On Linux the console is the terminal on
// standard error, and agent children never share it: they always start in a
// session of their own without a terminal, whatever this flag says.
#pragma once

namespace tw {

// Sets the flag when standard error is a terminal. Only the first call counts.
void settle_console();

// The flag: clear until settle_console() found a console.
bool console_available();

}  // namespace tw
