#include "internal/platform/xml/reader.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "internal/platform/text/quote.hpp"
#include "internal/platform/time/rfc3339.hpp"

namespace talvora::xml {
namespace {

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
        // Expat takes lengths as int; feed large bodies in pieces.
        constexpr std::size_t kPiece = std::size_t{1} << 30;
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

    [[nodiscard]] bool Stopped() const { return failure_ || finished_; }

    void Start(std::string_view name) {
        if (Stopped()) {
            return;
        }
        ++depth_;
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
            if (Error error = Store(*current_)) {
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

    // Text goes straight into a text field; other kinds collect into the scratch buffer.
    std::string& Collector() {
        return current_->kind == json::FieldKind::String
                   ? *static_cast<std::string*>(current_->target)
                   : scratch_;
    }

    Error Store(const json::FieldBinding& field) {
        switch (field.kind) {
            case json::FieldKind::String:
                return {};
            case json::FieldKind::Int64: {
                auto value = ParseInteger(scratch_);
                if (!value) {
                    return value.error();
                }
                *static_cast<std::int64_t*>(field.target) = *value;
                return {};
            }
            case json::FieldKind::DateTime: {
                auto value = chrono::ParseRFC3339(scratch_);
                if (!value) {
                    return value.error();
                }
                *static_cast<chrono::DateTime*>(field.target) = *value;
                return {};
            }
        }
        return MakeError("unsupported field kind");
    }

    void Fail(Error error) {
        if (!Stopped()) {
            failure_ = std::move(error);
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    Error Outcome() const {
        if (failure_) {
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
    const ParserHandle parser(XML_ParserCreate(nullptr));
    if (!parser) {
        return MakeError("xml: out of memory");
    }
    RecordReader reader(parser.get(), fields);
    if (Error error = reader.Read(body)) {
        return Wrap("xml: ", std::move(error));
    }
    return {};
}

}  // namespace talvora::xml
