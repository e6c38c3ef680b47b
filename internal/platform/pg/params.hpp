#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/time/date_time.hpp"

namespace talvora::pg {

// Statement parameters, each sent in text form with no declared type, so the server infers
// every parameter's type from the statement.
class Params {
  public:
    Params() = default;

    template <typename... T>
    explicit Params(const T&... values) {
        texts_.reserve(sizeof...(values));
        (Add(values), ...);
    }

    void Add(std::int64_t value) { texts_.push_back(std::to_string(value)); }
    void Add(std::string_view value) { texts_.emplace_back(value); }
    void Add(const std::string& value) { texts_.push_back(value); }
    void Add(const char* value) { texts_.emplace_back(value); }
    // Date, blank, wall-clock time with up to nine fractional digits, and the value's own offset.
    void Add(const chrono::DateTime& value) {
        std::string text;
        chrono::AppendDatabaseText(text, value);
        texts_.push_back(std::move(text));
    }

    [[nodiscard]] int Count() const { return static_cast<int>(texts_.size()); }
    // Pointers into the texts, valid while this object lives unchanged.
    [[nodiscard]] std::vector<const char*> Values() const {
        std::vector<const char*> values;
        values.reserve(texts_.size());
        for (const auto& text : texts_) {
            values.push_back(text.c_str());
        }
        return values;
    }

  private:
    std::vector<std::string> texts_;
};

}  // namespace talvora::pg
