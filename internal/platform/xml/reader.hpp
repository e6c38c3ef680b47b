#pragma once

#include <span>
#include <string_view>

#include "internal/platform/errors/error.hpp"
#include "internal/platform/json/fields.hpp"

namespace talvora::xml {

// Fills `fields` from an XML request body. The first element stands for the record, whatever
// its name; each of its direct child elements whose name equals a field's xmlName exactly fills
// that field from the character data directly inside it (text of deeper elements is not part of
// it), a later element overwriting an earlier one. Texts are taken as they are; integers are
// decimal with blanks around them allowed and empty text meaning 0; date-times are RFC 3339.
// Attributes and other elements are ignored, and so is anything after the first element ends.
// A document that is not well-formed, that has a document type declaration, or whose value
// does not parse, fails; fields may then be partly filled.
[[nodiscard]] Error DecodeXml(std::string_view body, std::span<const json::FieldBinding> fields);

}  // namespace talvora::xml
