/*
 * Compares shared API error objects with a table of expected codes and UTF-8 messages, then checks
 * the JSON that json::Encode makes of them. Both tests walk the same table, so a row added there
 * is covered in both ways.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/json/writer.hpp"
#include "internal/utils/errors.hpp"

namespace talvora::utils {
namespace {

// Messages spelled as bytes, so a source saved in another encoding or decomposed accents
// would show up here.
struct Entry {
    std::string_view name;
    // A reference, so the tests look at the shared object itself and not at a copy taken when the
    // table was built.
    const APIError& value;
    std::int64_t code;
    std::string_view message;
};

// A hex escape swallows all hex digits that follow it. These texts work because the next character
// is never 0-9 or a-f; a message where it is needs the literal split after the escape.
const auto kCatalogue = std::to_array<Entry>({
    {"ErrPatientAlreadyExists", ErrPatientAlreadyExists, 409, "Paciente j\xc3\xa1 cadastrado"},
    {"ErrInvalidCredentials", ErrInvalidCredentials, 401, "Credenciais inv\xc3\xa1lidas"},
    {"ErrInvalidToken", ErrInvalidToken, 401, "Token inv\xc3\xa1lido ou expirado"},
    {"ErrValidationFailed", ErrValidationFailed, 400,
     "Falha na valida\xc3\xa7\xc3\xa3o do corpo da requisi\xc3\xa7\xc3\xa3o"},
    {"ErrInvalidDateTime", ErrInvalidDateTime, 400, "Data e hora inv\xc3\xa1lidas"},
    {"ErrPastAppointment", ErrPastAppointment, 400,
     "Consulta no passado n\xc3\xa3o \xc3\xa9 permitida"},
    {"ErrAppointmentConflict", ErrAppointmentConflict, 409,
     "Paciente j\xc3\xa1 possui uma consulta nesse hor\xc3\xa1rio"},
    {"ErrInternalServer", ErrInternalServer, 500, "Erro interno do servidor"},
    {"ErrAppointmentNotFound", ErrAppointmentNotFound, 404,
     "Consulta n\xc3\xa3o encontrada ou acesso n\xc3\xa3o autorizado"},
    {"ErrForbidden", ErrForbidden, 403,
     "Voc\xc3\xaa n\xc3\xa3o tem permiss\xc3\xa3o para acessar este recurso."},
    {"ErrTooManyLoginAttempts", ErrTooManyLoginAttempts, 429,
     "Muitas tentativas de login. Tente novamente mais tarde."},
});

TEST(CatalogueTest, HoldsEveryEntry) {
    for (const auto& entry : kCatalogue) {
        EXPECT_EQ(entry.value.Code, entry.code) << entry.name;
        EXPECT_EQ(entry.value.Message, entry.message) << entry.name;
        // Error() has to return the bare message, with no code or prefix added.
        EXPECT_EQ(entry.value.Error(), entry.message) << entry.name;
    }
}

TEST(CatalogueTest, WritesMessageThenCodeWithAccentsUnescaped) {
    for (const auto& entry : kCatalogue) {
        const auto text = json::Encode(entry.value, false);
        ASSERT_TRUE(text.ok()) << entry.name;
        const std::string expected = R"({"message":")" + std::string(entry.message) +
                                     R"(","code":)" + std::to_string(entry.code) + "}\n";
        EXPECT_EQ(*text, expected) << entry.name;
    }
}

}  // namespace
}  // namespace talvora::utils
