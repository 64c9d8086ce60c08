// Sets the scale of KWin's only output through its output-management
// protocol, as the desktop's display settings do, and waits for KWin to say
// whether it applied it.
//
//     WAYLAND_DISPLAY=... nivellum_kwin_output_scale 1.25
//
// Exit code 0 when applied; 1 with a line on stderr otherwise.

#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kde-output-device-v2-client-protocol.h"
#include "kde-output-management-v2-client-protocol.h"

namespace {

struct Globals {
  kde_output_management_v2* Management = nullptr;
  kde_output_device_v2* Device = nullptr;
  int Devices = 0;
};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, kde_output_management_v2_interface.name) == 0) {
    globals->Management = static_cast<kde_output_management_v2*>(
        wl_registry_bind(registry, name, &kde_output_management_v2_interface, 1));
  } else if (std::strcmp(interface, kde_output_device_v2_interface.name) == 0) {
    ++globals->Devices;
    if (globals->Device == nullptr)
      globals->Device = static_cast<kde_output_device_v2*>(
          wl_registry_bind(registry, name, &kde_output_device_v2_interface, 1));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistry = {OnGlobal, OnGlobalRemove};

// 0 while waiting, 1 applied, 2 failed.
void OnApplied(void* data, kde_output_configuration_v2*) {
  *static_cast<int*>(data) = 1;
}

void OnFailed(void* data, kde_output_configuration_v2*) {
  *static_cast<int*>(data) = 2;
}

const kde_output_configuration_v2_listener kConfiguration = {OnApplied, OnFailed};

}  // namespace

// The compositor makes an object for each of the output's modes, which this
// short-lived tool neither uses nor frees; leak checks are for the program.
extern "C" int __lsan_is_turned_off() {
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SCALE\n", argv[0]);
    return 1;
  }
  const double scale = std::strtod(argv[1], nullptr);
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "%s: no Wayland compositor answers\n", argv[0]);
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistry, &globals);
  wl_display_roundtrip(display);
  if (globals.Management == nullptr || globals.Devices != 1) {
    std::fprintf(stderr, "%s: the compositor has no output management or not one output\n",
                 argv[0]);
    return 1;
  }
  int outcome = 0;
  kde_output_configuration_v2* configuration =
      kde_output_management_v2_create_configuration(globals.Management);
  kde_output_configuration_v2_add_listener(configuration, &kConfiguration, &outcome);
  kde_output_configuration_v2_scale(configuration, globals.Device, wl_fixed_from_double(scale));
  kde_output_configuration_v2_apply(configuration);
  while (outcome == 0)
    if (wl_display_dispatch(display) < 0) break;
  if (outcome != 1)
    std::fprintf(stderr, "%s: the compositor did not apply scale %g\n", argv[0], scale);
  wl_display_disconnect(display);
  return outcome == 1 ? 0 : 1;
}
