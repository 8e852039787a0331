// One reply datagram from the console. Neither reader throws or reads outside the datagram; a
// string read moves on to a later 4-aligned offset.
#include "FuzzInput.hpp"
#include "mixer/X32OSC.hpp"

using namespace vorne;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The datagram is copied so that the sanitizer sees a read one byte past its end.
    const std::vector<std::uint8_t> datagram(data, data + size);
    const std::span<const std::uint8_t> bytes{datagram};

    const auto number = X32OSC::parseFirstNumber(bytes);
    static_cast<void>(number);

    std::size_t offset = 0;
    while (offset <= bytes.size()) {
        const auto read = X32OSC::readString(bytes, offset);
        if (!read) break;
        fuzzing::require(read->next > offset && read->next % 4 == 0);
        offset = read->next;
    }
    // Offsets the caller never passes, at and past the end, give none rather than a read.
    fuzzing::require(!X32OSC::readString(bytes, bytes.size() + 3));
    return 0;
}
