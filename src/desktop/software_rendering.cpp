#include "desktop/software_rendering.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tw {
namespace {

bool set_and_not_zero(const char* value) {
  return value != nullptr && *value != '\0' && std::string_view(value) != "0" &&
         std::string_view(value) != "false";
}

bool has_extension(std::string_view list, std::string_view name) {
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.find(' ', at), list.size());
    if (list.substr(at, end - at) == name) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

bool draws_in_software(std::span<const std::string> device_extensions,
                       const char* (*getenv)(const char*)) {
  // The user's own choice of WebKit's mode wins over ours.
  if (getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr ||
      getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr)
    return false;
  if (set_and_not_zero(getenv("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (device_extensions.empty()) return false;
  return std::ranges::all_of(device_extensions, [](const std::string& extensions) {
    return has_extension(extensions, "EGL_MESA_device_software");
  });
}

bool draws_in_software() {
  // Device enumeration is a client extension: it needs no display, so it
  // neither opens a connection nor loads a driver for one.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  std::vector<std::string> devices;
  if (client != nullptr && has_extension(client, "EGL_EXT_device_enumeration") &&
      has_extension(client, "EGL_EXT_device_query")) {
    auto query_devices =
        reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(
        eglGetProcAddress("eglQueryDeviceStringEXT"));
    EGLint count = 0;
    if (query_devices != nullptr && query_string != nullptr &&
        query_devices(0, nullptr, &count) == EGL_TRUE && count > 0) {
      std::vector<EGLDeviceEXT> found(static_cast<std::size_t>(count));
      if (query_devices(count, found.data(), &count) == EGL_TRUE) {
        found.resize(static_cast<std::size_t>(std::max<EGLint>(count, 0)));
        for (EGLDeviceEXT device : found) {
          const char* extensions = query_string(device, EGL_EXTENSIONS);
          devices.emplace_back(extensions != nullptr ? extensions : "");
        }
      }
    }
  }
  return draws_in_software(devices,
                           [](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace tw
