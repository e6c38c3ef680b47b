// Decodes arbitrary bytes as an XML request body into the service's own request records.
// Beyond not crashing, text the reader fills in is valid UTF-8 whatever encoding the document
// declared.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "internal/application/dto/appointment_dto.hpp"
#include "internal/application/dto/patient_dto.hpp"
#include "internal/platform/xml/reader.hpp"

namespace {

using talvora::fuzz::IsValidUtf8;
using talvora::fuzz::Require;
namespace dto = talvora::dto;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = talvora::fuzz::AsText(data, size);

    dto::RegisterPatientRequest patient;
    const auto patientFields = talvora::json::Bind(patient);
    static_cast<void>(talvora::xml::DecodeXml(body, patientFields));
    // Text is taken as it comes, so even a failed document leaves only what expat delivered.
    Require(
        IsValidUtf8(patient.Name) && IsValidUtf8(patient.Email) && IsValidUtf8(patient.Password),
        "text read from XML is valid UTF-8");

    dto::CreateAppointmentRequest appointment;
    const auto appointmentFields = talvora::json::Bind(appointment);
    static_cast<void>(talvora::xml::DecodeXml(body, appointmentFields));
    return 0;
}
