#include "desktop/software_rendering.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tw {
namespace {

// The environment of one case: names not listed are unset.
std::map<std::string, std::string> environment;
const char* lookup(const char* name) {
  const auto found = environment.find(name);
  return found == environment.end() ? nullptr : found->second.c_str();
}

TEST(SoftwareRendering, CompositingGoesOnlyWhereEveryDeviceIsSoftware) {
  const std::string llvmpipe = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
  const std::string card = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    std::map<std::string, std::string> environment;
    bool software;
  };
  const Case cases[] = {
      {"only llvmpipe", {llvmpipe}, {}, true},
      {"a card beside llvmpipe", {card, llvmpipe}, {}, false},
      {"a card alone", {card}, {}, false},
      {"nothing could be listed", {}, {}, false},
      {"a device with no extensions", {""}, {}, false},
      {"a longer name is not the extension", {"EGL_MESA_device_software_x"}, {}, false},
      {"Mesa told to draw in software", {card}, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
      {"Mesa told not to", {card}, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false},
      {"the user forces compositing", {llvmpipe}, {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}}, false},
      {"the user turned it off already", {llvmpipe}, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}, false},
  };
  for (const Case& c : cases) {
    environment = c.environment;
    EXPECT_EQ(draws_in_software(c.devices, lookup), c.software) << c.what;
  }
  environment.clear();
}

}  // namespace
}  // namespace tw
