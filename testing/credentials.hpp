// Dropping root's permission overrides for one thread, so that tests running as root can still
// meet unreadable files and folders. Credentials are per thread and inherited by the threads a
// thread starts: a runtime built on such a thread runs its blocking pool without the override too.
#pragma once

namespace korvane::testing {

// Clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this thread's effective set; false when the
// system refused. Call it on a thread of its own: the thread cannot get them back.
bool drop_read_override_of_this_thread();

} // namespace korvane::testing
