#pragma once

#include <string_view>

namespace talvora::security {

// The service's binary runs as its own hashing child when started with this first argument,
// then the parent's process id, the number of channels and the number of hashing threads. The
// channels are descriptors 3, 4, ... (one per channel); every other descriptor above standard
// error is closed.
inline constexpr std::string_view kHashingChildArgument = "--hashing-child";

// Serves the channels until the parent closes them all or ends; returns the exit status.
// Run first thing in main, before anything reads a setting.
int RunHashingChild(int argc, char** argv);

}  // namespace talvora::security
