#include "internal/infrastructure/security/background_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace talvora::security {

void RunThisThreadInBackground() {
    thread_local bool lowered = false;
    if (lowered) {
        return;
    }
    lowered = true;
    const sched_param none{};
    if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none) == 0) {
        return;
    }
    // On Linux a nice value belongs to the thread named by its id, not to the whole process.
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19));
}

}  // namespace talvora::security
