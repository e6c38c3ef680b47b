#pragma once

namespace talvora::security {

// Lowers the calling thread ten nice steps below the process (at most 19), so that the I/O
// threads and the database take a core from it whenever they need one. Lowering needs no
// privilege. Done once per thread; later calls cost a thread-local check.
void RunThisThreadInBackground();

}  // namespace talvora::security
