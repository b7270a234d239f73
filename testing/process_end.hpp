// Waiting for a process to end without polling /proc: a test that stops a server checks that its
// process is really gone.
#pragma once
#include <sys/types.h>

namespace korvane::testing {

// Whether the process `pid` ends within 10 s (already gone counts); its pidfd turns readable then.
[[nodiscard]] bool process_ends(pid_t pid);

} // namespace korvane::testing
