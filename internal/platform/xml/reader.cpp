#include "internal/platform/xml/reader.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "internal/platform/text/quote.hpp"
#include "internal/platform/time/rfc3339.hpp"

namespace talvora::xml {
namespace {

// Elements nested deeper than this are refused, as the JSON reader refuses deep containers:
// expat keeps a record for every open element and counts no depth of its own.
constexpr int kMaxDepth = 1000;
// The body is handed to expat in pieces of this size, so that its input buffer holds one piece
// and any unfinished token, never a copy of the whole body.
constexpr std::size_t kPiece = std::size_t{64} << 10;
// The most expat may allocate for one document. Its names table keeps every distinct element
// and attribute name, and a start tag is buffered whole with a record per attribute, so a
// hostile body could otherwise cost several times its size. A record's document needs a few
// dozen KiB; text is handed over in pieces and is not part of this.
constexpr std::size_t kParserBudget = std::size_t{8} << 20;

// Expat's allocations for the document being read on this thread, checked against the budget
// before they are made. Expat's allocator hooks take no context, hence the thread-local: the
// document is read in one synchronous call that never changes threads.
struct Budget {
    std::size_t left;
};
thread_local Budget* tBudget = nullptr;

// Each block starts with its size, so that a block's bytes go back to the budget when freed.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

std::size_t& SizeOf(std::byte* block) {
    return *std::launder(reinterpret_cast<std::size_t*>(block));
}

void* Allocate(std::size_t size) {
    if (tBudget == nullptr || size > tBudget->left) {
        return nullptr;  // expat reports running out of memory
    }
    auto* block = static_cast<std::byte*>(std::malloc(kBlockHeader + size));
    if (block == nullptr) {
        return nullptr;
    }
    ::new (block) std::size_t(size);
    tBudget->left -= size;
    return block + kBlockHeader;
}

void Release(void* memory) {
    if (memory == nullptr) {
        return;
    }
    std::byte* block = static_cast<std::byte*>(memory) - kBlockHeader;
    if (tBudget != nullptr) {
        tBudget->left += SizeOf(block);
    }
    std::free(block);
}

void* Reallocate(void* memory, std::size_t size) {
    if (memory == nullptr) {
        return Allocate(size);
    }
    std::byte* block = static_cast<std::byte*>(memory) - kBlockHeader;
    const std::size_t old = SizeOf(block);
    if (tBudget == nullptr || (size > old && size - old > tBudget->left)) {
        return nullptr;
    }
    auto* moved = static_cast<std::byte*>(std::realloc(block, kBlockHeader + size));
    if (moved == nullptr) {
        return nullptr;
    }
    SizeOf(moved) = size;
    tBudget->left = tBudget->left + old - size;
    return moved + kBlockHeader;
}

const XML_Memory_Handling_Suite kBudgetedMemory{Allocate, Reallocate, Release};

// Sets this thread's budget for as long as it lives.
class BudgetScope {
  public:
    explicit BudgetScope(std::size_t bytes) : budget_{bytes} { tBudget = &budget_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
    BudgetScope(BudgetScope&&) = delete;
    BudgetScope& operator=(BudgetScope&&) = delete;
    ~BudgetScope() { tBudget = nullptr; }

  private:
    Budget budget_;
};

struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal with an optional sign; only text that is entirely empty means 0, so an element left
// blank on purpose still decodes while one holding only blanks is a mistake.
Result<std::int64_t> ParseInteger(std::string_view raw) {
    if (raw.empty()) {
        return std::int64_t{0};
    }
    std::string_view digits = TrimBlanks(raw);
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') {
        digits.remove_prefix(1);
    }
    std::int64_t value = 0;
    const char* const end = digits.data() + digits.size();
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc{} || stop != end) {
        return MakeError("invalid integer " + text::Quote(raw));
    }
    return value;
}

// One document read into one record. Expat calls back into it; the first failure stops the
// parser and every later callback is ignored.
class RecordReader {
  public:
    RecordReader(XML_Parser parser, std::span<const json::FieldBinding> fields)
        : parser_(parser), fields_(fields) {
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, OnStart, OnEnd);
        XML_SetCharacterDataHandler(parser_, OnText);
        // A request body has no business with a DTD: refusing any document type declaration
        // rules out entity expansion and external loads alike.
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetStartDoctypeDeclHandler(parser_, OnDoctype);
        XML_SetEntityDeclHandler(parser_, OnEntityDecl);
    }

    Error Read(std::string_view body) {
        do {
            const std::size_t size = std::min(body.size(), kPiece);
            const bool last = size == body.size();
            if (XML_Parse(parser_, body.data(), static_cast<int>(size),
                          last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                return Outcome();
            }
            body.remove_prefix(size);
        } while (!body.empty());
        return Outcome();
    }

  private:
    static RecordReader& Self(void* data) { return *static_cast<RecordReader*>(data); }

    static void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
        Self(data).Start(name);
    }
    static void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) { Self(data).End(); }
    static void XMLCALL OnText(void* data, const XML_Char* text, int length) {
        Self(data).Text(std::string_view(text, static_cast<std::size_t>(length)));
    }
    static void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*,
                                  int) {
        Self(data).Fail(MakeError("document type declarations are not accepted"));
    }
    static void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                                     const XML_Char*, const XML_Char*, const XML_Char*,
                                     const XML_Char*) {
        Self(data).Fail(MakeError("entity declarations are not accepted"));
    }

    [[nodiscard]] bool Stopped() const { return failure_.failed() || finished_; }

    void Start(std::string_view name) {
        if (Stopped()) {
            return;
        }
        if (++depth_ > kMaxDepth) {
            Fail(MakeError("elements nested deeper than " + std::to_string(kMaxDepth)));
            return;
        }
        if (depth_ != 2) {
            return;
        }
        const auto it = std::find_if(fields_.begin(), fields_.end(), [name](const auto& field) {
            return !field.xmlName.empty() && field.xmlName == name;
        });
        current_ = it == fields_.end() ? nullptr : &*it;
        if (current_ != nullptr) {
            Collector().clear();
        }
    }

    void Text(std::string_view text) {
        if (!Stopped() && depth_ == 2 && current_ != nullptr) {
            Collector().append(text);
        }
    }

    void End() {
        if (Stopped()) {
            return;
        }
        if (depth_ == 2 && current_ != nullptr) {
            if (Error error = Store(*current_); error.failed()) {
                Fail(Wrap("element " + std::string(current_->xmlName) + ": ", std::move(error)));
                return;
            }
            current_ = nullptr;
        }
        if (--depth_ == 0) {
            // The record is complete; whatever follows the first element is not read.
            finished_ = true;
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    // Text goes straight into a text field; other types collect into the scratch buffer.
    std::string& Collector() {
        std::string* const* text = std::get_if<std::string*>(&current_->target);
        return text != nullptr ? **text : scratch_;
    }

    // Stores the collected text of `field`'s element by the field's type.
    Error Store(const json::FieldBinding& field) {
        return std::visit([&](auto* target) { return StoreCollected(*target); }, field.target);
    }
    static Error StoreCollected(std::string& /*target*/) {
        return {};  // the text is already in place
    }
    Error StoreCollected(std::int64_t& target) const {
        auto value = ParseInteger(scratch_);
        if (!value) {
            return value.error();
        }
        target = *value;
        return {};
    }
    Error StoreCollected(datetime::DateTime& target) const {
        auto value = datetime::ParseRFC3339(scratch_);
        if (!value) {
            return value.error();
        }
        target = *value;
        return {};
    }

    void Fail(Error error) {
        if (!Stopped()) {
            failure_ = std::move(error);
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    Error Outcome() const {
        if (failure_.failed()) {
            return failure_;
        }
        if (finished_) {
            return {};
        }
        const XML_Error code = XML_GetErrorCode(parser_);
        return MakeError(std::string(XML_ErrorString(code)) + " at line " +
                         std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                         std::to_string(XML_GetCurrentColumnNumber(parser_)));
    }

    XML_Parser parser_;
    std::span<const json::FieldBinding> fields_;
    int depth_ = 0;
    const json::FieldBinding* current_ = nullptr;  // the field the open child element fills
    std::string scratch_;
    Error failure_;
    bool finished_ = false;
};

}  // namespace

Error DecodeXml(std::string_view body, std::span<const json::FieldBinding> fields) {
    const BudgetScope budget(kParserBudget);  // outlives the parser, which frees into it
    const ParserHandle parser(XML_ParserCreate_MM(nullptr, &kBudgetedMemory, nullptr));
    if (!parser) {
        return MakeError("xml: out of memory");
    }
    RecordReader reader(parser.get(), fields);
    if (Error error = reader.Read(body); error.failed()) {
        return Wrap("xml: ", std::move(error));
    }
    return {};
}

}  // namespace talvora::xml
