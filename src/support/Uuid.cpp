/*
 * Wraps libuuid: random fills the sixteen bytes, parse reads canonical text into them, text writes
 * them upper-case.
 */
#include "support/Uuid.hpp"

#include <uuid/uuid.h>

namespace vorne {

Uuid Uuid::random() {
    Uuid uuid;
    uuid_generate_random(uuid.bytes_.data());
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // uuid_parse needs a NUL-terminated string, which the copy supplies.
    if (text.size() != 36) return std::nullopt;
    const std::string terminated{text};
    Uuid uuid;
    if (uuid_parse(terminated.c_str(), uuid.bytes_.data()) != 0) return std::nullopt;
    return uuid;
}

std::string Uuid::text() const {
    char out[37];
    uuid_unparse_upper(bytes_.data(), out);
    return out;
}

} // namespace vorne
