/*
 * Waits on a pidfd with poll for up to 10 seconds; the pidfd turns readable when its process
 * exits.
 */
#include "testing/process_end.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvane::testing {

bool process_ends(pid_t pid) {
    int const fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means no such process, which counts as ended.
    if (fd < 0) return errno == ESRCH;
    pollfd watch{fd, POLLIN, 0};
    int const ready = ::poll(&watch, 1, 10000);
    ::close(fd);
    return ready == 1;
}

} // namespace korvane::testing
