/*
 * Checks and searches URL-encoded pairs directly on the raw text, through views into the caller's
 * string. ForEachPair cuts the text at "&" and hands each pair to a visitor, whose false return
 * ends the walk. WalkDecoded does the same for single decoded bytes, so validating and comparing
 * share one set of escape rules. Text is allocated only when a fault message is built.
 */
#include "internal/platform/http/body/query.hpp"

#include <optional>

#include "internal/platform/text/hex.hpp"
#include "internal/platform/text/quote.hpp"

namespace talvora::http {
namespace {

using text::HexValue;

// Walks the decoded bytes of a form component without building the decoded text, so checking
// a query costs no allocation. Stops early when `visit` returns false.
template <typename Visit>
bool WalkDecoded(std::string_view raw, Visit&& visit) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char decoded = raw[i];
        if (decoded == '%') {
            // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41" passes.
            if (i + 2 >= raw.size()) {
                return false;
            }
            const int high = HexValue(raw[i + 1]);
            const int low = HexValue(raw[i + 2]);
            if (high < 0 || low < 0) {
                return false;
            }
            // For "%41" this gives 4 * 16 + 1 = 65, the letter A; the loop's own increment then
            // steps past the last digit.
            decoded = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (decoded == '+') {
            decoded = ' ';
        }
        if (!visit(decoded)) {
            return false;
        }
    }
    return true;
}

bool Decodes(std::string_view raw) {
    return WalkDecoded(raw, [](char) { return true; });
}

// Whether `raw` decodes to exactly `expected`.
bool DecodesTo(std::string_view raw, std::string_view expected) {
    std::size_t at = 0;
    const bool whole = WalkDecoded(raw, [&](char c) {
        // The bound is tested before indexing, so a longer decoded text stops here instead of
        // reading past the expected one.
        if (at >= expected.size() || expected[at] != c) {
            return false;
        }
        ++at;
        return true;
    });
    // The length test rejects a mere prefix, such as "ab" against "abc".
    return whole && at == expected.size();
}

struct Pair {
    std::string_view text;  // the pair as written
    std::string_view key;
    std::string_view value;
};

Pair SplitPair(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) {
        return {text, text, {}};
    }
    // Only the first "=" splits, so "a=b=c" has the value "b=c".
    return {text, text.substr(0, eq), text.substr(eq + 1)};
}

// Calls `visit` for every non-empty pair; stops when it returns false.
template <typename Visit>
void ForEachPair(std::string_view query, Visit&& visit) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view text = query.substr(0, amp);
        // The rest is advanced before the visit; "a&&b" yields an empty text in the middle, which
        // is skipped below.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (!text.empty() && !visit(SplitPair(text))) {
            return;
        }
    }
}

// The fault of one pair, if any.
std::optional<Error> PairFault(const Pair& pair) {
    // This looks at the undecoded text, so an escaped "%3B" is accepted.
    if (pair.text.find(';') != std::string_view::npos) {
        return MakeError("invalid semicolon separator in query");
    }
    if (!Decodes(pair.key)) {
        return MakeError("invalid URL escape in " + text::Quote(pair.key));
    }
    if (!Decodes(pair.value)) {
        return MakeError("invalid URL escape in " + text::Quote(pair.value));
    }
    return std::nullopt;
}

}  // namespace

bool QueryHasKey(std::string_view rawQuery, std::string_view key) {
    bool found = false;
    ForEachPair(rawQuery, [&](const Pair& pair) {
        // The key match alone says nothing about the value, hence the second test: in "a=%zz&a=1"
        // the first pair is passed over and the second one matches.
        found = DecodesTo(pair.key, key) && !PairFault(pair);
        return !found;
    });
    return found;
}

Error ValidateQuery(std::string_view rawQuery) {
    Error fault;
    ForEachPair(rawQuery, [&](const Pair& pair) {
        if (auto pairFault = PairFault(pair)) {
            fault = std::move(*pairFault);
            // Stopping here keeps the earliest fault from being overwritten by a later pair's.
            return false;
        }
        return true;
    });
    return fault;
}

}  // namespace talvora::http
