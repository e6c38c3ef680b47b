// Reads arbitrary bytes as a URL-encoded form (a form body or a query string) and compares the
// validator with a plain reference reading: the form is valid exactly when every non-empty
// pair is, and QueryHasKey finds exactly the decoded keys of the valid pairs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "internal/platform/http/body/query.hpp"
#include "internal/platform/text/hex.hpp"

namespace {

using talvora::fuzz::Require;
using talvora::text::HexValue;
namespace http = talvora::http;

// Strict decoding of one key or value: '+' becomes a space, "%41" becomes 'A', and a '%' without
// two hex digits after it gives nullopt for the whole text. Empty input decodes to an empty
// string.
std::optional<std::string> Decode(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            out += ' ';
        } else if (raw[i] != '%') {
            // Counting from the '%' itself, three bytes must remain: in "a%4" only two do, so the
            // digits are not read and the text is refused.
            out += raw[i];
        } else if (raw.size() - i >= 3 && HexValue(raw[i + 1]) >= 0 && HexValue(raw[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

struct Reference {
    bool valid = true;
    std::set<std::string> keys;  // decoded keys of the valid pairs
};

Reference Read(std::string_view form) {
    Reference ref;
    std::size_t start = 0;
    // The bound is inclusive so that the piece after a trailing '&' is visited too; it is empty
    // and skipped. The last piece sets start to size + 1, which ends the loop.
    while (start <= form.size()) {
        const std::size_t amp = std::min(form.find('&', start), form.size());
        const std::string_view pair = form.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty()) {
            continue;
        }
        const std::size_t eq = pair.find('=');
        const auto key = Decode(pair.substr(0, eq));
        // Without '=' the whole pair is the key and there is no value to check.
        const bool valueDecodes = eq == std::string_view::npos || Decode(pair.substr(eq + 1));
        // Only a raw ';' spoils a pair; "%3B" decodes like any other byte. A bad pair makes the
        // form invalid but leaves the keys of the other pairs in place.
        if (pair.find(';') != std::string_view::npos || !key || !valueDecodes) {
            ref.valid = false;
            continue;
        }
        ref.keys.insert(*key);
    }
    return ref;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view form = talvora::fuzz::AsText(data, size);
    const Reference ref = Read(form);
    Require(http::ValidateQuery(form).ok() == ref.valid, "a form is valid when all its pairs are");
    for (const std::string& key : ref.keys) {
        Require(http::QueryHasKey(form, key), "every valid pair's key is found");
        // Near misses catch prefix matching. The answer is looked up rather than assumed false,
        // since "a=1&ax=2" really holds both "a" and "ax".
        const std::string longer = key + "x";
        Require(http::QueryHasKey(form, longer) == ref.keys.contains(longer),
                "a key is found only when a valid pair has it");
        if (!key.empty()) {
            const std::string shorter = key.substr(0, key.size() - 1);
            Require(http::QueryHasKey(form, shorter) == ref.keys.contains(shorter),
                    "a key is found only when a valid pair has it");
        }
    }
    // "=v" has the empty key, while "&&" holds no pair at all and so has none.
    Require(http::QueryHasKey(form, "") == ref.keys.contains(""),
            "the empty key is found only when a valid pair has it");
    return 0;
}
