// Whether the emulated device checks shared-memory accesses for races and
// missing proxy fences (on by default). Tests that look at what a racy
// kernel would read on hardware (stale bytes before a copy's wait, a
// neighbour's value before its store) switch the checks off for that
// kernel; a block reads the setting when it starts.
#pragma once

namespace quill_emu {

void set_race_checks(bool enabled);
bool race_checks();

}  // namespace quill_emu
