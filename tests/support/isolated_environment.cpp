/*
 * Takes a test out of the surrounding environment by changing state of the whole process, its
 * variables and working directory, and puts both back on destruction.
 */
#include "support/isolated_environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace talvora::test {

IsolatedEnvironment::IsolatedEnvironment(std::span<const char* const> variables) {
    for (const char* name : variables) {
        const char* value = std::getenv(name);
        names_.emplace_back(name);
        // names_ and saved_ run in parallel; nullopt records a variable that was not set, as
        // distinct from one set to an empty value.
        saved_.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(name);
    }
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "talvora-env-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    std::filesystem::current_path(directory_);
}

IsolatedEnvironment::~IsolatedEnvironment() {
    // Errors are ignored because a destructor must not throw. The working directory is left before
    // it is removed.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(directory_, ignored);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (saved_[i]) {
            ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
        } else {
            ::unsetenv(names_[i].c_str());
        }
    }
}

void IsolatedEnvironment::WriteEnvFile(std::string_view contents) {
    std::ofstream(".env", std::ios::binary) << contents;
}

}  // namespace talvora::test
