/*
 * Stores route patterns in a tree and searches it for a request's method and path. Add cuts a
 * pattern at ":" and "*", lets InsertStatic place the static text, and records the caller's id at
 * the node where the pattern ends. Find runs Visit depth first with one Search that collects
 * captured values and results, while Consider judges the nodes where a pattern may end. Captures
 * are views into the path until Materialise copies them for the result.
 */
#include "internal/platform/http/routing/router.hpp"

#include <algorithm>
#include <utility>

namespace talvora::http {

// A radix tree: a node's static children start with distinct characters, so at most one of
// them can match; its parameter and wildcard children are tried after it. The depth is bounded
// by the patterns, not by the request, so the recursive search is safe on any path.
struct Router::Node {
    std::string prefix;
    std::vector<std::unique_ptr<Node>> statics;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> any;
    // Method and route id, at most one entry per method because Add overwrites an existing one.
    std::vector<std::pair<std::string, std::size_t>> methods;
    std::optional<std::size_t> notFound;

    [[nodiscard]] bool IsLeaf() const { return statics.empty() && !param && !any; }
};

namespace {

using Node = Router::Node;

// Follows or grows static children until `text` is used up and returns the node reached. Empty
// text returns `node` itself, as for a pattern that starts with ":" or "*".
Node& InsertStatic(Node& node, std::string_view text) {
    Node* current = &node;
    while (!text.empty()) {
        auto it =
            std::find_if(current->statics.begin(), current->statics.end(),
                         [&](const auto& child) { return child->prefix.front() == text.front(); });
        if (it == current->statics.end()) {
            auto child = std::make_unique<Node>();
            child->prefix = std::string(text);
            current->statics.push_back(std::move(child));
            return *current->statics.back();
        }
        Node& child = **it;
        const auto mismatch =
            std::mismatch(child.prefix.begin(), child.prefix.end(), text.begin(), text.end());
        // At least 1, since the child was chosen by its first character, so each pass shortens
        // `text`.
        const auto common = static_cast<std::size_t>(mismatch.first - child.prefix.begin());
        if (common < child.prefix.size()) {
            // Split the child at the end of the common part.
            auto upper = std::make_unique<Node>();
            // With "/users" stored, adding "/uploads" gives common = 2: a new node "/u" takes the
            // child's place, and the old node, cut to "sers", moves below it with its routes and
            // children. The next pass adds "ploads" beside it.
            upper->prefix = child.prefix.substr(0, common);
            auto lower = std::move(*it);
            lower->prefix.erase(0, common);
            upper->statics.push_back(std::move(lower));
            *it = std::move(upper);
        }
        current = it->get();
        text.remove_prefix(common);
    }
    return *current;
}

// `values` follows the branch being tried and shrinks on the way back. The found and not-found
// lists are copies made when a route is noted, so backtracking leaves them intact.
struct Search {
    std::string_view method;
    std::vector<std::string_view> values;
    std::optional<std::size_t> found;
    std::vector<std::string_view> foundValues;
    std::optional<std::size_t> notFound;
    std::vector<std::string_view> notFoundValues;
};

// A pattern ends at this node: take its route for the method, or note its not-found route.
bool Consider(const Node& node, Search& search) {
    for (const auto& [method, id] : node.methods) {
        if (method == search.method) {
            search.found = id;
            search.foundValues = search.values;
            return true;
        }
    }
    // Returns false even after noting a not-found route, so the search goes on for one with the
    // right method.
    if (node.notFound && !search.notFound) {
        search.notFound = node.notFound;
        search.notFoundValues = search.values;
    }
    return false;
}

bool Visit(const Node& node, std::string_view rest, Search& search) {
    if (rest.empty() && Consider(node, search)) {
        return true;
    }
    for (const auto& child : node.statics) {
        if (rest.starts_with(child->prefix) &&
            Visit(*child, rest.substr(child->prefix.size()), search)) {
            return true;
        }
    }
    if (node.param && !rest.empty()) {
        const Node& param = *node.param;
        // With only "/files/:name" registered the node is a leaf, and "/files/a/b" gives the value
        // "a/b". Once "/files/:name/info" is added it has a child, and the value ends at the next
        // "/" or at the end of the path.
        const std::size_t length =
            param.IsLeaf() ? rest.size() : std::min(rest.find('/'), rest.size());
        search.values.push_back(rest.substr(0, length));
        if (Visit(param, rest.substr(length), search)) {
            return true;
        }
        // Drops this branch's value, so that the wildcard tried next adds its own to the captures
        // of the enclosing nodes only.
        search.values.pop_back();
    }
    if (node.any) {
        search.values.push_back(rest);
        if (Consider(*node.any, search)) {
            return true;
        }
        search.values.pop_back();
    }
    return false;
}

std::vector<std::string> Materialise(const std::vector<std::string_view>& values) {
    return {values.begin(), values.end()};
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

std::vector<std::string> Router::Add(std::optional<std::string_view> method,
                                     std::string_view pattern, std::size_t id) {
    if (pattern.empty()) {
        pattern = "/";
    }
    std::vector<std::string> names;
    Node* node = root_.get();
    while (!pattern.empty()) {
        const std::size_t special = pattern.find_first_of(":*");
        node = &InsertStatic(*node, pattern.substr(0, special));
        if (special == std::string_view::npos) {
            break;
        }
        pattern.remove_prefix(special);
        if (pattern.front() == '*') {
            if (!node->any) {
                node->any = std::make_unique<Node>();
            }
            node = node->any.get();
            names.emplace_back("*");
            break;  // the wildcard takes the rest; nothing after it can match
        }
        const std::size_t nameEnd = std::min(pattern.find('/'), pattern.size());
        // Names stay out of the tree: "/a/:x" and "/a/:y" share one node, and the caller pairs its
        // returned names with the found values by position.
        names.emplace_back(pattern.substr(1, nameEnd - 1));
        if (!node->param) {
            node->param = std::make_unique<Node>();
        }
        node = node->param.get();
        pattern.remove_prefix(nameEnd);
    }
    if (!method) {
        node->notFound = id;
        return names;
    }
    auto existing = std::find_if(node->methods.begin(), node->methods.end(),
                                 [&](const auto& entry) { return entry.first == *method; });
    if (existing != node->methods.end()) {
        existing->second = id;
    } else {
        node->methods.emplace_back(std::string(*method), id);
    }
    return names;
}

Router::Found Router::Find(std::string_view method, std::string_view path) const {
    Search search;
    search.method = method;
    if (Visit(*root_, path, search)) {
        return {search.found, Materialise(search.foundValues)};
    }
    if (search.notFound) {
        return {search.notFound, Materialise(search.notFoundValues)};
    }
    return {};
}

}  // namespace talvora::http
