#pragma once

#include <system_error>

namespace vorne {

// What a failed accept says about a listener. Most failures belong to one pending connection
// (accept again at once); a shortage of descriptors or memory passes when other work lets go of
// some (accept again after a pause, or a tight loop would spin until then); anything else means
// the listener itself is broken.
enum class AcceptFailure { retryNow, retryLater, fatal };

AcceptFailure classifyAcceptFailure(std::error_code error);

} // namespace vorne
