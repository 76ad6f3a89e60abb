// Whether the emulated device checks shared-memory accesses for races and
// missing proxy fences (on by default). Tests that look at what a racy
// kernel would read on hardware (stale bytes before a copy's wait, a
// neighbour's value before its store) switch the checks off for that
// kernel; a block reads the setting when it starts.
#pragma once

namespace quill_emu {

void set_race_checks(bool enabled);
bool race_checks();

// Whether device code of this process reaches the checks with its own loads
// and stores (units built with the access instrumentation have started).
// Without it, as in the AddressSanitizer build, only the emulator's units
// (cp.async, wgmma, stmatrix) report.
bool device_accesses_instrumented();

}  // namespace quill_emu
