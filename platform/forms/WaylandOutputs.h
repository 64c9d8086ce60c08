#pragma once

// The outputs of the Wayland compositor, asked on a connection of our own so
// that nothing depends on the internals of the toolkit's connection.

#include <vector>

#include "platform/forms/DisplayCheck.h"

namespace nivellum {

// Whether a Wayland compositor answers on WAYLAND_DISPLAY.
bool WaylandDisplayAnswers();

// Every output with its mode, logical size and scale; empty when no
// compositor answers.
std::vector<TWaylandOutput> ReadWaylandOutputs();

}  // namespace nivellum
