// The store's files: a show package and a show's live state, as read back from disk. Malformed
// content is a DecodingError and nothing else; what reads writes back to the same record.
#include "FuzzInput.hpp"
#include "model/CoreModels.hpp"
#include "model/ShowAuthority.hpp"

using namespace vorne;

namespace {

template <class T>
void readAndRewrite(std::string_view bytes) {
    T record;
    try {
        record = decodeJson<T>(bytes);
    } catch (const DecodingError&) {
        return;
    }
    const auto again = decodeJson<T>(writeSortedPretty(toJson(record)));
    fuzzing::require(again == record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzzing::text(data, size);
    readAndRewrite<OfflineShowBundle>(bytes);
    readAndRewrite<LiveShowState>(bytes);
    return 0;
}
