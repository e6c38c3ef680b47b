// Registration and sign-in over the real binary: what each kind of body gets, and registrations
// of one address racing each other.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/api_fixture.hpp"

namespace talvora::test {
namespace {

using PatientsTest = ApiTest;

// A view, so the rows turn it into a std::string explicitly: that conversion is not implicit, and
// their header lists hold strings.
constexpr std::string_view kJson = "Content-Type: application/json";

// Rows run in order against one database: the first registers Ana, later ones rely on her.
TEST_F(PatientsTest, RegistrationAndSignInAnswers) {
    // One request and what it must get. Target, headers and body are passed to Call as they stand,
    // so a row can leave out the content type or send a body that does not fit it.
    struct Row {
        std::string_view name;
        std::string target;
        std::vector<std::string> headers;
        std::string body;
        int status;
        std::optional<std::string> answer;  // none: a token answer and nothing else
    };
    // Written as bytes so that the length does not hang on the source file's encoding. Its 6 bytes
    // are enough for a password, while "abcde" with 5 is refused; counted in letters, this one
    // would be only 3 long and refused too.
    const std::string threeAccented = "\xC3\xA9\xC3\xA8\xC3\xAA";  // "éèê": 3 letters, 6 bytes
    // Later rows lean on earlier ones. The known-address rows and most sign-ins need Ana, the
    // two-byte-letter sign-in needs Caio, and the text/xml sign-in needs Eva from the XML
    // registration. The form row uses Eva's address before that and has to be refused, or the XML
    // row would get 409 instead of 201. Bia is refused in each of her rows, so her address can be
    // used again. Moving or adding a row can therefore change the answers of others.
    const std::vector<Row> rows{
        {"registers",
         "/register",
         {std::string(kJson)},
         R"({"name":"Ana Souza","email":"ana@example.com","password":"s3cret!"})",
         201,
         std::string(answer::kRegistered)},
        {"register without a body",
         "/register",
         {},
         "",
         400,
         std::string(answer::kValidationFailed)},
        {"register with an unsupported content type",
         "/register",
         {"Content-Type: text/plain"},
         R"({"name":"Bia","email":"bia@example.com","password":"s3cret!"})",
         400,
         std::string(answer::kValidationFailed)},
        {"register with a numeric address",
         "/register",
         {std::string(kJson)},
         R"({"name":"Bia","email":42,"password":"s3cret!"})",
         400,
         std::string(answer::kValidationFailed)},
        // Empty fields are judged before the password's length.
        {"register with an empty name and a short password",
         "/register",
         {std::string(kJson)},
         R"({"name":"","email":"bia@example.com","password":"abc"})",
         400,
         std::string(answer::kValidationFailed)},
        {"register with a five-character password",
         "/register",
         {std::string(kJson)},
         R"({"name":"Bia","email":"bia@example.com","password":"abcde"})",
         400,
         std::string(answer::kShortPassword)},
        // The length counts bytes.
        {"register with three two-byte letters as password",
         "/register",
         {std::string(kJson)},
         R"({"name":"Caio","email":"caio@example.com","password":")" + threeAccented + R"("})",
         201,
         std::string(answer::kRegistered)},
        {"register a known address",
         "/register",
         {std::string(kJson)},
         R"({"name":"Ana Again","email":"ana@example.com","password":"another1"})",
         409,
         std::string(answer::kAlreadyRegistered)},
        {"register a known address, indented",
         "/register?pretty",
         {std::string(kJson)},
         R"({"name":"Ana Again","email":"ana@example.com","password":"another1"})",
         409,
         "{\n  \"message\": \"Paciente já cadastrado\",\n  \"code\": 409\n}\n"},
        // bcrypt takes at most 72 bytes.
        {"register with a 73-byte password",
         "/register",
         {std::string(kJson)},
         R"({"name":"Duda","email":"duda@example.com","password":")" + std::string(73, 'p') +
             R"("})",
         500,
         std::string(answer::kGenericFailure)},
        // Form bodies are accepted but fill no field.
        {"register with a form body",
         "/register",
         {"Content-Type: application/x-www-form-urlencoded"},
         "name=Eva&email=eva%40example.com&password=s3cret%21",
         400,
         std::string(answer::kValidationFailed)},
        {"register with an XML body",
         "/register",
         {"Content-Type: application/xml"},
         "<patient><Name>Eva</Name><Email>eva@example.com</Email>"
         "<Password>s3cret!</Password></patient>",
         201,
         std::string(answer::kRegistered)},
        {"sign in with an unsupported content type",
         "/login",
         {"Content-Type: text/plain"},
         R"({"email":"ana@example.com","password":"s3cret!"})",
         400,
         std::string(answer::kInvalidRequest)},
        {"sign in with a numeric address",
         "/login",
         {std::string(kJson)},
         R"({"email":42,"password":"s3cret!"})",
         400,
         std::string(answer::kInvalidRequest)},
        {"sign in with a wrong password",
         "/login",
         {std::string(kJson)},
         R"({"email":"ana@example.com","password":"s3cret?"})",
         401,
         std::string(answer::kInvalidCredentials)},
        {"sign in with an unknown address",
         "/login",
         {std::string(kJson)},
         R"({"email":"nobody@example.com","password":"s3cret!"})",
         401,
         std::string(answer::kInvalidCredentials)},
        {"sign in with the address in other letter case",
         "/login",
         {std::string(kJson)},
         R"({"email":"Ana@Example.com","password":"s3cret!"})",
         401,
         std::string(answer::kInvalidCredentials)},
        {"sign in without a body", "/login", {}, "", 401, std::string(answer::kInvalidCredentials)},
        {"sign in indented",
         "/login?pretty",
         {std::string(kJson)},
         R"({"email":"ana@example.com","password":"wrong-one"})",
         401,
         "{\n  \"error\": \"invalid credentials\"\n}\n"},
        // Sign-in is not guarded: a token that means nothing changes nothing.
        {"sign in with a garbage token",
         "/login",
         {std::string(kJson), "Authorization: Bearer not.a.token"},
         R"({"email":"ana@example.com","password":"s3cret!"})",
         200,
         std::nullopt},
        {"sign in with a two-byte-letter password",
         "/login",
         {std::string(kJson)},
         R"({"email":"caio@example.com","password":")" + threeAccented + R"("})",
         200,
         std::nullopt},
        {"sign in after an XML registration",
         "/login",
         {"Content-Type: text/xml"},
         "<login><Email>eva@example.com</Email><Password>s3cret!</Password></login>",
         200,
         std::nullopt},
    };
    for (const Row& row : rows) {
        // Names the row in a failure message, since the checks below are the same lines for the
        // whole table.
        SCOPED_TRACE(row.name);
        const HttpResponse response = Call("POST", row.target, row.headers, row.body);
        EXPECT_EQ(response.status, row.status);
        // Holds for refusals and for the 500 as well as for successes, and whatever content type
        // the request had.
        EXPECT_EQ(response.Header("Content-Type"), "application/json");
        // A given answer is compared whole, spaces and final newline included, which is what tells
        // the indented rows from the compact ones. A token differs from run to run, so for those
        // rows it is enough that the answer carries one.
        if (row.answer) {
            EXPECT_EQ(response.body, *row.answer);
        } else {
            EXPECT_TRUE(TokenOf(response).has_value()) << response.body;
        }
    }

    // Only the three accepted registrations were stored, and no password as typed.
    EXPECT_EQ(Rows("patient"), 3);
    const std::string stored =
        Side().Value("SELECT password FROM patient WHERE email = 'ana@example.com'");
    // "$2" opens a bcrypt hash. The rest varies with the salt, so the stored value cannot be
    // compared with a fixed one.
    EXPECT_TRUE(stored.starts_with("$2")) << stored;
    EXPECT_EQ(stored.find("s3cret!"), std::string::npos);
    // One log entry per row, so refused and failed requests are logged like the accepted ones.
    EXPECT_EQ(RequestLogs(rows.size()).size(), rows.size());
}

// Ten registrations of one address at once: the address is taken exactly once.
TEST_F(PatientsTest, ConcurrentRegistrationsOfOneAddressStoreOnePatient) {
    constexpr int kClients = 10;
    // Built in full before anything is sent, so that putting the requests together does not spread
    // them out in time.
    std::vector<std::string> requests;
    for (int client = 0; client < kClients; ++client) {
        // The names run from "Racer 0" to "Racer 9" and only the address is the same, so a refusal
        // can come from nothing but the address.
        requests.push_back(
            MakeRequest("POST", "/register", {std::string(kJson)},
                        R"({"name":"Racer )" + std::to_string(client) +
                            R"(","email":"same@example.com","password":"s3cret!"})"));
    }
    const std::vector<HttpResponse> answers = SendAtOnce(requests);
    // Counted instead of compared by position, because any of the ten may be the one that wins.
    int created = 0;
    int refused = 0;
    for (const HttpResponse& response : answers) {
        // Status and body both have to fit. A loser that got a generic failure, say a 500 from the
        // clash in the database, would be neither created nor refused and would end up in the last
        // branch.
        if (response.status == 201 && response.body == answer::kRegistered) {
            ++created;
        } else if (response.status == 409 && response.body == answer::kAlreadyRegistered) {
            ++refused;
        } else {
            // Does not end the loop, so one run reports all the odd answers together.
            ADD_FAILURE() << "unexpected answer " << response.status << " " << response.body;
        }
    }
    EXPECT_EQ(created, 1);
    // With ten clients this is 9. Together with the one created it accounts for all the requests,
    // so a missing answer would show here too.
    EXPECT_EQ(refused, kClients - 1);
    // Checks the table itself, since the answers alone could look right while a second row had
    // been stored.
    EXPECT_EQ(Rows("patient"), 1);
}

}  // namespace
}  // namespace talvora::test
