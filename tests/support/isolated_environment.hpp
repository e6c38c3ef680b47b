#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::test {

// For as long as it lives: the named variables are unset and the working directory is a fresh
// temporary one, so neither a developer's environment nor their .env leaks into a test.
// Both are restored on destruction.
class IsolatedEnvironment {
  public:
    explicit IsolatedEnvironment(std::span<const char* const> variables);
    IsolatedEnvironment(const IsolatedEnvironment&) = delete;
    IsolatedEnvironment& operator=(const IsolatedEnvironment&) = delete;
    IsolatedEnvironment(IsolatedEnvironment&&) = delete;
    IsolatedEnvironment& operator=(IsolatedEnvironment&&) = delete;
    ~IsolatedEnvironment();

    // Writes ".env" in the temporary working directory.
    static void WriteEnvFile(std::string_view contents);

  private:
    std::vector<std::string> names_;
    std::vector<std::optional<std::string>> saved_;
    std::filesystem::path previous_;
    std::filesystem::path directory_;
};

}  // namespace talvora::test
