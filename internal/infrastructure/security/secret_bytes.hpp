#pragma once

#include <string.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace talvora::security {

// Bytes that hold a password: on the heap in one buffer of a size fixed at construction (a
// move hands the buffer over, where a short std::string would copy its bytes and leave them
// behind, and the buffer never grows into a new one), wiped when they are dropped.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t capacity)
        : bytes_(std::make_unique<char[]>(capacity)), capacity_(capacity) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        Wipe();
        bytes_ = std::move(other.bytes_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    ~SecretBytes() { Wipe(); }

    // Appends what fits within the capacity given at construction.
    void Append(std::string_view text) {
        const std::size_t count = std::min(text.size(), capacity_ - size_);
        if (count > 0) {
            ::memcpy(bytes_.get() + size_, text.data(), count);
            size_ += count;
        }
    }
    void Append(char byte) { Append(std::string_view(&byte, 1)); }

    [[nodiscard]] std::string_view View() const { return {bytes_.get(), size_}; }
    [[nodiscard]] std::size_t Size() const { return size_; }

    void Wipe() {
        if (bytes_) {
            explicit_bzero(bytes_.get(), capacity_);
        }
        size_ = 0;
    }

  private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace talvora::security
