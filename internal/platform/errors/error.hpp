#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace talvora {

// An error value: empty for success, otherwise any type with `std::string Error() const`.
// Copies share the immutable payload, so passing errors around costs one reference count.
// A receiver recognises a concrete kind with `as<T>()`; wrapped errors keep their cause.
class Error {
  public:
    Error() = default;

    template <typename E>
    requires(!std::is_same_v<std::decay_t<E>, Error>) && requires(const E& e) {
        { e.Error() } -> std::convertible_to<std::string>;
    }
    Error(E value)  // NOLINT(google-explicit-constructor): errors convert like values
        : impl_(std::make_shared<Model<E>>(std::move(value))) {}

    // Whether this holds an error. Deliberately no conversion to bool: `if (error)` reads as
    // success at a glance.
    [[nodiscard]] bool failed() const noexcept { return impl_ != nullptr; }
    [[nodiscard]] bool ok() const noexcept { return impl_ == nullptr; }

    // The error's message text; empty for no error.
    [[nodiscard]] std::string message() const { return impl_ ? impl_->text() : std::string{}; }

    // The payload when it is exactly of kind E, else null. Does not look through wrappers.
    template <typename E>
    [[nodiscard]] const E* as() const noexcept {
        return impl_ ? static_cast<const E*>(impl_->target(typeid(E))) : nullptr;
    }

    // The cause this error wraps, or no error.
    [[nodiscard]] Error cause() const { return impl_ ? impl_->cause() : Error{}; }

    // Searches this error and its chain of causes for kind E.
    template <typename E>
    [[nodiscard]] const E* find() const {
        for (Error e = *this; e.failed(); e = e.cause()) {
            if (const E* hit = e.as<E>()) {
                return hit;
            }
        }
        return nullptr;
    }

  private:
    struct Concept {
        Concept() = default;
        Concept(const Concept&) = delete;
        Concept& operator=(const Concept&) = delete;
        Concept(Concept&&) = delete;
        Concept& operator=(Concept&&) = delete;
        virtual ~Concept() = default;
        [[nodiscard]] virtual std::string text() const = 0;
        [[nodiscard]] virtual const void* target(const std::type_info& type) const noexcept = 0;
        [[nodiscard]] virtual Error cause() const = 0;
    };

    template <typename E>
    struct Model final : Concept {
        explicit Model(E v) : value(std::move(v)) {}
        [[nodiscard]] std::string text() const override { return std::string(value.Error()); }
        [[nodiscard]] const void* target(const std::type_info& type) const noexcept override {
            return type == typeid(E) ? &value : nullptr;
        }
        [[nodiscard]] Error cause() const override {
            if constexpr (requires { value.Unwrap(); }) {
                return value.Unwrap();
            } else {
                return {};
            }
        }
        E value;
    };

    std::shared_ptr<const Concept> impl_;
};

// A plain error with only a text.
struct TextError {
    std::string text;
    [[nodiscard]] const std::string& Error() const { return text; }
};

// "prefix: cause" with the cause kept for `find`.
struct WrappedError {
    std::string prefix;
    talvora::Error inner;
    [[nodiscard]] std::string Error() const { return prefix + inner.message(); }
    [[nodiscard]] talvora::Error Unwrap() const { return inner; }
};

inline Error MakeError(std::string text) {
    return TextError{std::move(text)};
}

// The text of `prefix` followed by the cause's message, keeping the cause attached.
inline Error Wrap(std::string prefix, Error cause) {
    return WrappedError{std::move(prefix), std::move(cause)};
}

// Thrown to carry an error value through code that can only fail by throwing; panic recovery
// turns it back into that error.
class ErrorFault : public std::exception {
  public:
    explicit ErrorFault(Error error) : error_(std::move(error)), text_(error_.message()) {}
    [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
    [[nodiscard]] const Error& error() const noexcept { return error_; }

  private:
    Error error_;
    std::string text_;
};

}  // namespace talvora
