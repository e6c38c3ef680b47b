#pragma once

#include <any>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora::http {

// A request's own key-value store. Reads take the shared lock, writes the exclusive one, so a
// layer may hand the request context to another task safely.
class ValueStore {
  public:
    // The value under `key`, or an empty any.
    [[nodiscard]] std::any Get(std::string_view key) const {
        const std::shared_lock guard(lock_);
        for (const auto& [k, v] : entries_) {
            if (k == key) {
                return v;
            }
        }
        return {};
    }

    // The value under `key` when it is held as a T.
    template <typename T>
    [[nodiscard]] std::optional<T> GetAs(std::string_view key) const {
        const std::any value = Get(key);
        if (const T* typed = std::any_cast<T>(&value)) {
            return *typed;
        }
        return std::nullopt;
    }

    // Replaces an earlier value under the same key.
    void Set(std::string key, std::any value) {
        const std::unique_lock guard(lock_);
        for (auto& [k, v] : entries_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        entries_.emplace_back(std::move(key), std::move(value));
    }

  private:
    mutable std::shared_mutex lock_;
    std::vector<std::pair<std::string, std::any>> entries_;  // a handful of keys at most
};

}  // namespace talvora::http
