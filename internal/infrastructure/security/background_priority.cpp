#include "internal/infrastructure/security/background_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvora::security {

void RunThisThreadInBackground() {
    thread_local bool lowered = false;
    if (lowered) {
        return;
    }
    lowered = true;
    // Ten nice steps below the process (at most 19): an I/O thread that wakes takes the core at
    // once and bcrypt gets about a tenth of the share of a thread at the process's level. Not the
    // idle class: that would starve sign-ins outright while anything else keeps the cores busy.
    // On Linux a nice value belongs to the thread named by its id, not to the whole process.
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno != 0) {
        return;
    }
    static_cast<void>(::setpriority(PRIO_PROCESS, thread, std::min(current + 10, 19)));
}

void CoreOffers::OfferIfDue() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < every_) {
        return;
    }
    ::sched_yield();
    last_ = std::chrono::steady_clock::now();
}

}  // namespace talvora::security
