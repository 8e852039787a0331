#include "localapi/BravikAgentRequest.hpp"

#include "localapi/RequestText.hpp"
#include "support/Text.hpp"

#include <unicode/uchar.h>

#include <set>
#include <vector>

namespace vorne {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Space, tab and the other Unicode space separators.
bool isValueSpace(char32_t c) { return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

std::string trimmedSpaces(std::string_view utf8) { return trimmedWhere(utf8, isValueSpace); }

bool endsInBlank(std::string_view name) { return !name.empty() && (name.back() == ' ' || name.back() == '\t'); }

// A line that starts with white space continues the one before it, an obsolete fold.
bool isFolded(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// A line feed without its carriage return ends no line and may not stand in one either. No later
// byte can take it out of the head, so the head need not be waited for.
bool hasBareLineFeed(std::string_view head) {
    for (auto at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
        if (at == 0 || head[at - 1] != '\r') return true;
    }
    return false;
}

// A head as far as the framing needs it: the request without its body, and the declared length.
struct RequestHead {
    BravikAgentRequest request;
    std::optional<std::string> contentLength;
};

// None when the head cannot start a valid request, whatever body follows.
std::optional<RequestHead> readHead(std::string_view head) {
    if (!isValidUtf8(head)) return std::nullopt;
    const auto lines = splitText(head, "\r\n", true);
    const auto requestLine = splitText(lines.front(), " ", false);
    if (requestLine.size() < 2) return std::nullopt;

    RequestHead read;
    std::set<std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        const auto colon = line.find(':');
        // White space before the colon or the name would hide the header from the checks that look for it.
        if (colon == std::string_view::npos || isFolded(line) || endsInBlank(line.substr(0, colon)))
            return std::nullopt;
        auto name = lowercased(line.substr(0, colon));
        auto value = trimmedSpaces(line.substr(colon + 1));
        if (!seen.insert(name).second) return std::nullopt;
        if (name == "content-length") {
            read.contentLength = std::move(value);
        } else if (name == "host") {
            read.request.host = std::move(value);
        } else if (name == "origin") {
            read.request.origin = std::move(value);
        }
    }
    read.request.method = uppercased(requestLine[0]);
    const auto pathPieces = splitText(requestLine[1], "?", false);
    read.request.path = pathPieces.empty() ? std::string{"/"} : std::string{pathPieces.front()};
    return read;
}

BravikAgentParse refusal() {
    BravikAgentParse refused;
    refused.refused = true;
    return refused;
}

} // namespace

std::optional<BravikAgentRequest> BravikAgentRequest::parse(std::string_view bytes) { return read(bytes).request; }

BravikAgentParse BravikAgentRequest::read(std::string_view bytes) {
    const auto headEnd = bytes.find(kHeadEnd);
    if (hasBareLineFeed(bytes.substr(0, headEnd))) return refusal();
    if (headEnd == std::string_view::npos) return {};
    auto head = readHead(bytes.substr(0, headEnd));
    if (!head) return refusal();

    const auto declared = parseDecimalInteger(head->contentLength.value_or("0")).value_or(0);
    if (declared < 0 || declared > kBravikAgentMaxBodyLength) return refusal();
    const auto length = static_cast<std::size_t>(declared);
    BravikAgentParse outcome;
    outcome.messageSize = headEnd + kHeadEnd.size() + length;
    const auto body = bytes.substr(headEnd + kHeadEnd.size());
    if (body.size() < length) return outcome;
    if (length > 0) {
        try {
            auto document = parseJson(body.substr(0, length));
            if (document.is_object()) head->request.json = std::move(document);
        } catch (const DecodingError&) {
            // A body that is not a JSON object is simply absent.
        }
    }
    outcome.request = std::move(head->request);
    return outcome;
}

} // namespace vorne
