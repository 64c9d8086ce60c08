#pragma once

// The outputs of the Wayland compositor, asked on a connection of our own so
// that nothing depends on the internals of the toolkit's connection.

#include <vector>

#include "platform/forms/DisplayCheck.h"

namespace nivellum {

// Whether a Wayland compositor answers on WAYLAND_DISPLAY; without it, on
// libwayland's default socket when orDefault is set, as a client told to use
// Wayland would try.
bool WaylandDisplayAnswers(bool orDefault = false);

// Every output with its mode, logical size and scale; empty when no
// compositor answers.
std::vector<TWaylandOutput> ReadWaylandOutputs();

}  // namespace nivellum
