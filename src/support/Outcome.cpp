/*
 * Turns a stored exception into user text by rethrowing it and handing any std::exception to
 * describeFailure.
 */
#include "support/Outcome.hpp"

#include "support/SystemErrorText.hpp"

namespace vorne {

std::string describe(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describeFailure(error);
    } catch (...) {
        return {};
    }
}

} // namespace vorne
