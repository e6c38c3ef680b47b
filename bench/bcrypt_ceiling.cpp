// The machine's bcrypt ceiling: how many cost-10 hashes per second all cores can make, the upper
// bound for sign-ins per second. Prints one hash's mean time and cores / that time.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/utils/password.hpp"

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 20;
    const auto hash = talvora::utils::HashPassword("s3cret!s3cret!");
    if (!hash) {
        std::fprintf(stderr, "hash failed: %s\n", hash.error().message().c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        if (!talvora::utils::CheckPasswordHash("s3cret!s3cret!", *hash)) {
            std::fprintf(stderr, "check failed\n");
            return 1;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perHash = seconds / rounds;
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    std::printf("bcrypt cost 10: %.1f ms per hash; ceiling %u cores / %.1f ms = %.1f sign-ins/s\n",
                perHash * 1e3, cores, perHash * 1e3, cores / perHash);
    return 0;
}
