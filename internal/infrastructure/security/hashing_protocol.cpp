/*
 * Writes and reads the messages between the service and its hashing child, with one set of
 * constants for both directions. The asking side builds a request in a buffer that is wiped when
 * dropped, ReadRequest splits it into views, and the outcome returns through Answer or Refusal to
 * the reader for that kind of job. No state is kept here: only the sequence number at the front
 * ties an answer to its job, so the asker must pass the same number to the reader. Input of the
 * wrong form gives nullopt.
 */
#include "internal/infrastructure/security/hashing_protocol.hpp"

#include <cstring>
#include <variant>

namespace talvora::security::hashing {
namespace {

constexpr char kHash = 'H';
constexpr char kCheck = 'C';
constexpr char kYes = 'Y';
constexpr char kNo = 'N';

// The bytes keep the machine's own order, as both ends run on one host. The view points into
// `sequence` and must not outlive it.
std::string_view SequenceBytes(const Sequence& sequence) {
    return {reinterpret_cast<const char*>(&sequence), kSequenceBytes};
}

// The sequence number a message starts with; nullopt for a message too short to hold one.
std::optional<Sequence> SequenceOf(std::string_view message) {
    if (message.size() < kSequenceBytes) {
        return std::nullopt;
    }
    Sequence sequence = 0;
    // Copied rather than cast, because a message's bytes need not be aligned for a Sequence.
    std::memcpy(&sequence, message.data(), kSequenceBytes);
    return sequence;
}

SecretBytes RequestOf(Sequence sequence, char kind, std::string_view password,
                      std::string_view hash) {
    password = password.substr(0, utils::kMaxPasswordBytes);
    // Append drops whatever exceeds the capacity, so the size must be exact. The 2 stands for the
    // kind and the length byte: a 10-byte password with a 60-byte hash takes 4 + 2 + 10 + 60 = 76
    // bytes.
    SecretBytes request(kSequenceBytes + 2 + password.size() + hash.size());
    request.Append(SequenceBytes(sequence));
    request.Append(kind);
    request.Append(static_cast<char>(password.size()));
    request.Append(password);
    request.Append(hash);
    return request;
}

// The verdict of an answer to job `sequence` that holds `textBytes` more bytes; nullopt when
// it is of another job or another size.
std::optional<char> VerdictOf(std::string_view answer, Sequence sequence, std::size_t textBytes) {
    // The exact size is tested first, which also keeps the index below in range: 4 + 1 + 60 = 65
    // bytes for a new hash, 4 + 1 = 5 for a check.
    if (answer.size() != kSequenceBytes + 1 + textBytes || SequenceOf(answer) != sequence) {
        return std::nullopt;
    }
    return answer[kSequenceBytes];
}

bool IsNewHash(std::string_view text) {
    constexpr std::string_view kWritten = "$2a$10$";
    if (text.size() != kNewHashBytes || !text.starts_with(kWritten)) {
        return false;
    }
    // The prefix covers 7 of the 60 characters; the salt and digest in the other 53 are tested
    // here.
    const auto read = crypto::ReadBcryptHash(text);
    return read && crypto::BcryptSaltOf(read->salt) &&
           read->digest.find_first_not_of(crypto::kBcryptAlphabet) == std::string_view::npos;
}

}  // namespace

SecretBytes HashRequest(Sequence sequence, std::string_view password) {
    return RequestOf(sequence, kHash, password, {});
}

SecretBytes CheckRequest(Sequence sequence, std::string_view password, std::string_view hash) {
    return RequestOf(sequence, kCheck, password, hash);
}

std::optional<Request> ReadRequest(std::string_view bytes) {
    const auto sequence = SequenceOf(bytes);
    if (!sequence) {
        return std::nullopt;
    }
    const std::string_view body = bytes.substr(kSequenceBytes);
    // The two-byte minimum must come first: it guards body[0] and body[1] and keeps body.size() -
    // 2 from wrapping. Without the unsigned casts a length above 127 would be negative where char
    // is signed.
    if (body.size() < 2 || (body[0] != kHash && body[0] != kCheck) ||
        static_cast<unsigned char>(body[1]) > body.size() - 2 ||
        static_cast<unsigned char>(body[1]) > utils::kMaxPasswordBytes) {
        return std::nullopt;
    }
    const auto length = static_cast<unsigned char>(body[1]);
    Request request{.sequence = *sequence,
                    .work = {.password = body.substr(2, length), .storedHash = std::nullopt}};
    if (body[0] == kCheck) {
        // The stored hash has no length of its own: it is all that follows the password. A hash
        // request must instead end there, so length 5 needs a body of exactly 7 bytes.
        request.work.storedHash = body.substr(2 + length);
    } else if (body.size() != 2U + length) {
        return std::nullopt;
    }
    return request;
}

std::string Answer(Sequence sequence, const crypto::PasswordOutcome& outcome) {
    std::string answer(SequenceBytes(sequence));
    if (const auto* matched = std::get_if<bool>(&outcome)) {
        answer.push_back(*matched ? kYes : kNo);
        return answer;
    }
    const auto& hash = std::get<Result<std::string>>(outcome);
    if (hash) {
        answer.push_back(kYes);
        answer.append(*hash);
    } else {
        // The error itself is not sent. These 5 bytes fail ReadHashAnswer's size test.
        answer.push_back(kNo);
    }
    return answer;
}

std::string Refusal(Sequence sequence) {
    // 4 + 1 + 9 = 14 bytes, a size neither reader accepts.
    return std::string(SequenceBytes(sequence)) + kNo + "malformed";
}

std::optional<std::string> ReadHashAnswer(std::string_view answer, Sequence sequence) {
    // An empty optional never equals kYes, so this one test also covers a wrong size or another
    // job's number.
    if (VerdictOf(answer, sequence, kNewHashBytes) != kYes) {
        return std::nullopt;
    }
    const std::string_view hash = answer.substr(kSequenceBytes + 1);
    return IsNewHash(hash) ? std::optional<std::string>(hash) : std::nullopt;
}

std::optional<bool> ReadCheckAnswer(std::string_view answer, Sequence sequence) {
    const auto verdict = VerdictOf(answer, sequence, 0);
    if (verdict != kYes && verdict != kNo) {
        return std::nullopt;
    }
    return verdict == kYes;
}

}  // namespace talvora::security::hashing
