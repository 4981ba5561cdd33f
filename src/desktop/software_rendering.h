// Whether this computer draws with software GL only (no graphics card the
// GL drivers can use: a virtual machine, a remote or virtual display).
// There, WebKit's compositing of every frame through GL costs the processor
// what a graphics card would do (about 25 ms per frame under llvmpipe, even
// for a one-square change), so the window draws without compositing.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tw {

// Decides from the extension lists of the GL devices EGL enumerates, one
// string per device, and from the environment: true when every device is a
// software one, or when Mesa is told to draw in software. False when a
// device could be a graphics card, when no device could be listed (nothing
// is known), or when the user chose WebKit's compositing mode themselves.
bool draws_in_software(std::span<const std::string> device_extensions,
                       const char* (*getenv)(const char*));

// The same, for this computer: asks EGL for its devices (a few milliseconds;
// no display is opened).
bool draws_in_software();

}  // namespace tw
