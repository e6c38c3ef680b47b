/*
 * Defines the errors sent to clients, each a Portuguese text with its HTTP status. They are built
 * during static initialization, so initializers of globals in other source files must not read
 * them.
 */
#include "internal/utils/errors.hpp"

namespace talvora::utils {

// Clients show these texts to people: precomposed UTF-8, exactly as written here.
const APIError ErrPatientAlreadyExists{"Paciente já cadastrado", 409};
// Speaks of the credentials as a whole and does not tell which part was wrong.
const APIError ErrInvalidCredentials{"Credenciais inválidas", 401};
const APIError ErrInvalidToken{"Token inválido ou expirado", 401};
const APIError ErrValidationFailed{"Falha na validação do corpo da requisição", 400};
const APIError ErrInvalidDateTime{"Data e hora inválidas", 400};
const APIError ErrPastAppointment{"Consulta no passado não é permitida", 400};
const APIError ErrAppointmentConflict{"Paciente já possui uma consulta nesse horário", 409};
const APIError ErrInternalServer{"Erro interno do servidor", 500};
// One answer for both cases, so the client cannot tell them apart.
const APIError ErrAppointmentNotFound{"Consulta não encontrada ou acesso não autorizado", 404};
const APIError ErrForbidden{"Você não tem permissão para acessar este recurso.", 403};
const APIError ErrTooManyLoginAttempts{"Muitas tentativas de login. Tente novamente mais tarde.",
                                       429};

}  // namespace talvora::utils
