// The program's icon, compiled in from ui/icons so the window shows it
// without an installed icon theme.
#pragma once

#include <span>

namespace tw {

// PNG images of the icon at 32, 128 and 256 pixels.
std::span<const std::span<const unsigned char>> window_icon_pngs();

}  // namespace tw
