/*
 * Opens a short-lived Wayland connection, collects facts about the compositor's outputs through
 * listener callbacks, and returns them as plain values. Binding happens inside the registry
 * callback during the first round trip; the later round trips deliver the events that fill each
 * record. Callbacks run only while a round trip dispatches, so the records need no locking. A
 * failed connection or round trip gives an empty list, not a partial one.
 */
#include "platform/forms/WaylandOutputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace nivellum {

namespace {

struct Output {
  wl_output* Handle = nullptr;
  zxdg_output_v1* Logical = nullptr;
  TWaylandOutput Facts;
};

// Outputs are held by pointer because each address is handed to libwayland as listener data; it
// must stay put when the vector grows.
struct Registry {
  std::vector<std::unique_ptr<Output>> Outputs;
  zxdg_output_manager_v1* Manager = nullptr;
};

void OnGeometry(void* data, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                const char*, int32_t transform) {
  static_cast<Output*>(data)->Facts.Transform = transform;
}

void OnMode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // A compositor may announce several modes, and only the one flagged as current describes the
  // screen.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* output = static_cast<Output*>(data);
  output->Facts.ModeWidth = width;
  output->Facts.ModeHeight = height;
}

// Stays in the table although empty, since libwayland aborts when an event arrives for a null
// listener slot.
void OnDone(void*, wl_output*) {}

void OnScale(void* data, wl_output*, int32_t factor) {
  static_cast<Output*>(data)->Facts.Scale = factor;
}

void OnName(void* data, wl_output*, const char* name) {
  auto* output = static_cast<Output*>(data);
  // Fills only an empty name, so the xdg-output name wins whichever of the two events comes first.
  if (output->Facts.Name.empty() && name != nullptr) output->Facts.Name = name;
}

void OnDescription(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnDone,
                                            OnScale,    OnName, OnDescription};

void OnLogicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* output = static_cast<Output*>(data);
  output->Facts.LogicalX = x;
  output->Facts.LogicalY = y;
}

void OnLogicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  auto* output = static_cast<Output*>(data);
  output->Facts.LogicalWidth = width;
  output->Facts.LogicalHeight = height;
}

void OnLogicalDone(void*, zxdg_output_v1*) {}

// The xdg-output name is the one the toolkit gives its screens.
void OnLogicalName(void* data, zxdg_output_v1*, const char* name) {
  if (name != nullptr) static_cast<Output*>(data)->Facts.Name = name;
}

void OnLogicalDescription(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kLogicalListener = {OnLogicalPosition, OnLogicalSize, OnLogicalDone,
                                                  OnLogicalName, OnLogicalDescription};

void OnGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  auto* state = static_cast<Registry*>(data);
  // Version 2 brought the scale and done events; an older output is skipped.
  if (std::strcmp(interface, wl_output_interface.name) == 0 && version >= 2) {
    auto output = std::make_unique<Output>();
    // The version is capped at what the listener table covers: an offer of 5 is bound as 4, one of
    // 3 stays 3 and then sends no name event.
    output->Handle = static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u)));
    wl_output_add_listener(output->Handle, &kOutputListener, output.get());
    state->Outputs.push_back(std::move(output));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    state->Manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
  }
}

void OnGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

struct DisconnectDisplay {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};

// libwayland falls back to "wayland-0" without WAYLAND_DISPLAY; the toolkit
// chooses Wayland only when it is set, unless told to use Wayland.
std::unique_ptr<wl_display, DisconnectDisplay> Connect(bool orDefault = false) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  // An empty variable counts as unset.
  if (!orDefault && (name == nullptr || *name == '\0')) return nullptr;
  return std::unique_ptr<wl_display, DisconnectDisplay>(wl_display_connect(nullptr));
}

}  // namespace

bool WaylandDisplayAnswers(bool orDefault) {
  const auto display = Connect(orDefault);
  // A connected socket alone proves little; the round trip succeeds only once the compositor has
  // replied.
  return display != nullptr && wl_display_roundtrip(display.get()) >= 0;
}

std::vector<TWaylandOutput> ReadWaylandOutputs() {
  // Declared before the state, so the connection closes last, after the proxies made on it are
  // destroyed below.
  const auto display = Connect();
  if (!display) return {};
  Registry state;
  wl_registry* registry = wl_display_get_registry(display.get());
  wl_registry_add_listener(registry, &kRegistryListener, &state);
  std::vector<TWaylandOutput> outputs;
  // The first round trip announces the globals, the second their state.
  if (wl_display_roundtrip(display.get()) >= 0) {
    // Waits until the first round trip is over because the manager may be announced after the
    // outputs. Without a manager, Logical stays null.
    if (state.Manager != nullptr)
      for (auto& output : state.Outputs) {
        output->Logical = zxdg_output_manager_v1_get_xdg_output(state.Manager, output->Handle);
        zxdg_output_v1_add_listener(output->Logical, &kLogicalListener, output.get());
      }
    // Facts are copied only if both round trips succeed.
    if (wl_display_roundtrip(display.get()) >= 0 && wl_display_roundtrip(display.get()) >= 0)
      for (const auto& output : state.Outputs) outputs.push_back(output->Facts);
  }
  // Runs on failure too, as the proxies exist whether or not the events arrived.
  for (auto& output : state.Outputs) {
    if (output->Logical != nullptr) zxdg_output_v1_destroy(output->Logical);
    wl_output_destroy(output->Handle);
  }
  if (state.Manager != nullptr) zxdg_output_manager_v1_destroy(state.Manager);
  wl_registry_destroy(registry);
  // Without xdg-output the logical size is the turned mode over the scale,
  // as the core protocol defines it.
  for (TWaylandOutput& output : outputs) ImplyLogicalSize(output);
  return outputs;
}

}  // namespace nivellum
