#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::http {

// Routes by path pattern: static text, ":name" parameters and "*". At each point static text
// is tried before a parameter and a parameter before "*", returning to the last untried
// alternative when a branch leads nowhere. A parameter takes the text up to the next "/"
// unless it ends its pattern, when it takes the rest of the path (so it never matches an empty
// rest). "*" takes the rest, empty included. A route whose method matches wins; when none
// does, the first not-found route (one that answers every method) met in the same order.
class Router {
  public:
    Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    ~Router();

    // Registers route `id` under `method` and `pattern`; no method makes a not-found route.
    // An empty pattern is "/". Returns the pattern's parameter names in order ("*" for the
    // wildcard). A later registration of the same method and pattern replaces the earlier.
    std::vector<std::string> Add(std::optional<std::string_view> method, std::string_view pattern,
                                 std::size_t id);

    struct Found {
        std::optional<std::size_t> id;    // none when no pattern matched the path at all
        std::vector<std::string> values;  // parameter values in the route's name order
    };
    [[nodiscard]] Found Find(std::string_view method, std::string_view path) const;

    struct Node;

  private:
    std::unique_ptr<Node> root_;
};

}  // namespace talvora::http
