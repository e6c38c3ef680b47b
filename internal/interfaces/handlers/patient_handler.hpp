/*
 * Declares the handler for sign-up and sign-in, which keeps shared ownership of two services and
 * its own copy of the proxy list. Both operations are const and keep their per-request data in
 * locals, so one instance can be bound to several routes.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <vector>

#include "internal/application/services/auth_service.hpp"
#include "internal/application/services/patient_service.hpp"
#include "internal/platform/http/routing/context.hpp"

namespace talvora::handlers {

// POST /register and POST /login.
class PatientHandler {
  public:
    // `trustedProxies`: the proxies whose X-Forwarded-For names the client a sign-in's
    // failures are counted under.
    PatientHandler(std::shared_ptr<const services::PatientService> patientService,
                   std::shared_ptr<const services::AuthService> authService,
                   std::vector<boost::asio::ip::address> trustedProxies = {});

    // Answers 201 on success; an error that is neither an APIError nor HashingBusy is returned for
    // the caller to answer.
    boost::asio::awaitable<Error> Register(http::Context& c) const;
    boost::asio::awaitable<Error> Login(http::Context& c) const;

  private:
    // Both services are dereferenced without a check, so neither pointer may be null.
    std::shared_ptr<const services::PatientService> patientService_;
    std::shared_ptr<const services::AuthService> authService_;
    std::vector<boost::asio::ip::address> trustedProxies_;
};

std::shared_ptr<PatientHandler> NewPatientHandler(
    std::shared_ptr<const services::PatientService> patientService,
    std::shared_ptr<const services::AuthService> authService,
    std::vector<boost::asio::ip::address> trustedProxies = {});

}  // namespace talvora::handlers
