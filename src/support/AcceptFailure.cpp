/*
 * Sorts the error of a failed accept into the three classes of `AcceptFailure`; unlisted errors
 * are fatal.
 */
#include "support/AcceptFailure.hpp"

#include "support/SystemErrorText.hpp"

#include <cerrno>

namespace vorne {

AcceptFailure classifyAcceptFailure(std::error_code error) {
    // Codes outside the system category are fatal as well.
    if (!isSystemError(error)) return AcceptFailure::fatal;
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: return AcceptFailure::retryLater;
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ETIMEDOUT: return AcceptFailure::retryNow;
    default: return AcceptFailure::fatal;
    }
}

} // namespace vorne
