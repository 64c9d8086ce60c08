#pragma once

#include <string>

#include "platform/SysUtils.h"

namespace nivellum {

// Reproducible output for the programs: SOURCE_DATE_EPOCH, the convention of
// reproducible builds, is a whole number of seconds since 1970-01-01 00:00:00
// UTC. A program that honours it calls UseSourceDateEpoch() once, before any
// thread; from then on every PNG the process writes carries that time (UTC)
// in tIME in place of the clock's, so the same input gives the same bytes.
// Unset or empty, nothing changes. Returns "" or, for a value that is no such
// number or lies past what a PNG's tIME and the date type hold, the reason.
std::string UseSourceDateEpoch();

// The time a PNG written now carries in tIME: the one UseSourceDateEpoch set,
// otherwise Now().
TDateTime FileTime();

}  // namespace nivellum
