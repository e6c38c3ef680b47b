#pragma once

namespace talvora::security {

// Puts the calling thread in the kernel's background class (SCHED_IDLE, or nice 19 where that
// is refused), so that any ordinary thread that wants a core preempts it. Lowering needs no
// privilege. Done once per thread; later calls cost a thread-local check.
void RunThisThreadInBackground();

}  // namespace talvora::security
