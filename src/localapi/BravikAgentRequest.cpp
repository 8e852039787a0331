#include "localapi/BravikAgentRequest.hpp"

#include "localapi/BravikAgentText.hpp"
#include "support/Text.hpp"

#include <unicode/uchar.h>

#include <set>
#include <vector>

namespace vorne {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Space, tab and the other Unicode space separators; line breaks are not trimmed from a value.
bool isValueSpace(char32_t c) {
    return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string trimmedSpaces(std::string_view utf8) { return trimmedWhere(utf8, isValueSpace); }

bool endsInBlank(std::string_view name) { return !name.empty() && (name.back() == ' ' || name.back() == '\t'); }

} // namespace

std::optional<BravikAgentRequest> BravikAgentRequest::parse(std::string_view bytes) { return read(bytes).request; }

BravikAgentParse BravikAgentRequest::read(std::string_view bytes) {
    BravikAgentParse outcome;
    const auto headEnd = bytes.find(kHeadEnd);
    if (headEnd == std::string_view::npos) return outcome;
    const auto head = bytes.substr(0, headEnd);
    if (!isValidUtf8(head)) return outcome;

    const auto lines = splitAgentText(head, "\r\n", true);
    const auto requestLine = splitAgentText(lines.front(), " ", false);
    if (requestLine.size() < 2) return outcome;

    std::set<std::string> seen;
    std::optional<std::string> contentLength;
    BravikAgentRequest request;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto line = lines[i];
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return outcome;
        if (endsInBlank(line.substr(0, colon))) {
            outcome.refused = true;
            return outcome;
        }
        auto name = agentLowercased(line.substr(0, colon));
        auto value = trimmedSpaces(line.substr(colon + 1));
        if (!seen.insert(name).second) return outcome;
        if (name == "content-length") {
            contentLength = value;
        } else if (name == "host") {
            request.host = value;
        } else if (name == "origin") {
            request.origin = value;
        }
    }

    const auto declared = parseAgentDecimal(contentLength.value_or("0")).value_or(0);
    if (declared < 0 || declared > kBravikAgentMaxBodyLength) return outcome;
    const auto length = static_cast<std::size_t>(declared);
    outcome.messageSize = headEnd + kHeadEnd.size() + length;
    const auto body = bytes.substr(headEnd + kHeadEnd.size());
    if (body.size() < length) return outcome;
    if (length > 0) {
        try {
            auto document = parseJson(body.substr(0, length));
            if (document.is_object()) request.json = std::move(document);
        } catch (const DecodingError&) {
            // A body that is not a JSON object is simply absent.
        }
    }

    request.method = agentUppercased(requestLine[0]);
    const auto pathPieces = splitAgentText(requestLine[1], "?", false);
    request.path = pathPieces.empty() ? std::string{"/"} : std::string{pathPieces.front()};
    outcome.request = std::move(request);
    return outcome;
}

} // namespace vorne
