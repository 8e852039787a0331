/*
 * Parses JSON text into library values and turns every library failure into a DecodingError with a
 * Finnish message. JsonReader walks a parsed value, carrying the path of keys and indexes from the
 * root so each failure names where it happened; null is reported as a missing value, other wrong
 * types as a type mismatch. A reader holds only a pointer to its value, so the parsed Json must
 * outlive it and every child reader made from it. The writers dump an OrderedJson as is, or first
 * rewrite it as Json for the sorted forms.
 */
#include "support/Json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/Text.hpp"

namespace vorne {

// Keys are kept as given and indexes become "Index n", so ["items", 2, "id"] gives "items", "Index
// 2", "id".
std::vector<std::string> pathTexts(const CodingPath& path) {
    std::vector<std::string> texts;
    for (const auto& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            texts.push_back(*key);
        } else {
            texts.push_back("Index " + std::to_string(std::get<std::size_t>(step)));
        }
    }
    return texts;
}

namespace {

// Empty keys are skipped, so ["a", "", 0] joins to "a.Index 0"; a path with no non-empty text
// names the root, "juuri".
std::string joinedPath(const CodingPath& path) {
    std::string out;
    for (const auto& text : pathTexts(path)) {
        if (text.empty()) continue;
        if (!out.empty()) out += '.';
        out += text;
    }
    return out.empty() ? "juuri" : out;
}

// Any kind not listed keeps the generic "virheellinen arvo".
std::string describe(DecodingError::Kind kind, const CodingPath& path, const std::string& detail) {
    const char* what = "virheellinen arvo";
    switch (kind) {
    case DecodingError::Kind::typeMismatch: what = "väärä tyyppi"; break;
    case DecodingError::Kind::valueNotFound: what = "arvo puuttuu"; break;
    case DecodingError::Kind::keyNotFound: what = "avain puuttuu"; break;
    case DecodingError::Kind::dataCorrupted: what = "virheellinen tieto"; break;
    }
    return "JSON-tietoa ei voitu lukea kohdassa " + joinedPath(path) + ": " + what + " (" + detail + ").";
}

// 2^63 exactly; int64 max itself is not representable as a double, so the upper bound below is
// exclusive while -2^63 is int64's minimum and is allowed.
constexpr double twoTo63 = 9223372036854775808.0;

// Unsigned values above int64 max, and doubles that are fractional, infinite, NaN or outside
// [-2^63, 2^63), give nothing: 3.0 gives 3, 3.5 and 1e19 give nothing.
std::optional<std::int64_t> wholeInteger(const Json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -twoTo63 && d < twoTo63) {
            return static_cast<std::int64_t>(d);
        }
    }
    return std::nullopt;
}

// Shortest text that reads back as the same double: plain decimals from 0.0001 up, exponent form
// with a signed, at least two-digit exponent below that.
std::string shortestDecimal(double value) {
    // No precision is passed, so to_chars writes the shortest round-trip digits; 512 bytes hold
    // the longest fixed form of any double (about 309 integer digits). 0.5 gives "0.5", 1e20 gives
    // "100000000000000000000", 0.00001 gives "1e-05"; zero is not tiny and stays fixed.
    std::array<char, 512> buffer{};
    const bool tiny = value != 0 && std::fabs(value) < 0.0001;
    const auto format = tiny ? std::chars_format::scientific : std::chars_format::fixed;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, format);
    return std::string(buffer.data(), result.ptr);
}

// Order matters: int64 first, then unsigned values past int64 max such as 18446744073709551615,
// and only then doubles. Non-numbers give nothing.
std::optional<std::string> numberAsText(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    if (auto whole = wholeInteger(value)) return std::to_string(*whole);
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    // A whole double beyond 64 bits is given in plain integer digits, fractional ones in shortest form.
    return shortestDecimal(value.get<double>());
}

// Recursive copy between two JSON types by value type; every other type (null, binary, discarded)
// becomes null.
template <class From, class To>
To convertJson(const From& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        To out = To::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convertJson<From, To>(it.value());
        return out;
    }
    case nlohmann::json::value_t::array: {
        To out = To::array();
        for (const auto& element : value) out.push_back(convertJson<From, To>(element));
        return out;
    }
    case nlohmann::json::value_t::string: return value.template get<std::string>();
    case nlohmann::json::value_t::boolean: return value.template get<bool>();
    case nlohmann::json::value_t::number_integer: return value.template get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: return value.template get<std::uint64_t>();
    case nlohmann::json::value_t::number_float: return value.template get<double>();
    default: return nullptr;
    }
}

// Where the parser stopped, as line and column (both from 1, columns in bytes). The library's own
// message quotes the bytes it last read, and those may be a stored secret: they never leave here.
std::string malformedAt(std::string_view bytes, std::size_t byte) {
    const std::size_t stop = std::min(byte == 0 ? 0 : byte - 1, bytes.size());
    const auto before = bytes.substr(0, stop);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const auto lastFeed = before.rfind('\n');
    const auto column = 1 + (lastFeed == std::string_view::npos ? stop : stop - lastFeed - 1);
    return "JSON-teksti on rikki rivillä " + std::to_string(line) + ", sarakkeessa " + std::to_string(column);
}

} // namespace

// what() is built once from the three parts, which are also kept apart for callers.
DecodingError::DecodingError(Kind kind, CodingPath path, std::string detail)
    : std::runtime_error(describe(kind, path, detail)), kind_(kind), path_(std::move(path)),
      detail_(std::move(detail)) {}

// Only the address is stored; the value is not copied.
JsonReader::JsonReader(const Json& value, CodingPath path) : value_(&value), path_(std::move(path)) {}

// Always throws, so code after a call to it in the readers below does not run.
void JsonReader::fail(DecodingError::Kind kind, std::string detail) const {
    throw DecodingError(kind, path_, std::move(detail));
}

// Null is checked first because null is also not an object and would otherwise read as a type
// mismatch.
void JsonReader::expectObject() const {
    if (value_->is_null()) fail(DecodingError::Kind::valueNotFound, "odotettiin oliota, saatiin null");
    if (!value_->is_object()) fail(DecodingError::Kind::typeMismatch, "odotettiin oliota");
}

std::string JsonReader::asString() const {
    if (value_->is_null()) fail(DecodingError::Kind::valueNotFound, "odotettiin tekstiä, saatiin null");
    if (!value_->is_string()) fail(DecodingError::Kind::typeMismatch, "odotettiin tekstiä");
    return value_->get<std::string>();
}

// Whole-valued floats are accepted: 2.0 reads as 2, while 2.5 or an unsigned value past int64 max
// is corrupted data, not a type mismatch.
std::int64_t JsonReader::asInteger() const {
    if (value_->is_null()) fail(DecodingError::Kind::valueNotFound, "odotettiin kokonaislukua, saatiin null");
    if (!value_->is_number()) fail(DecodingError::Kind::typeMismatch, "odotettiin kokonaislukua");
    if (auto whole = wholeInteger(*value_)) return *whole;
    fail(DecodingError::Kind::dataCorrupted, "luku ei ole 64-bittinen kokonaisluku");
}

double JsonReader::asDouble() const {
    if (value_->is_null()) fail(DecodingError::Kind::valueNotFound, "odotettiin lukua, saatiin null");
    if (!value_->is_number()) fail(DecodingError::Kind::typeMismatch, "odotettiin lukua");
    // Integer values convert too, so 3 reads as 3.0; integers beyond 2^53 may lose precision.
    return value_->get<double>();
}

bool JsonReader::asBool() const {
    if (value_->is_null()) fail(DecodingError::Kind::valueNotFound, "odotettiin totuusarvoa, saatiin null");
    if (!value_->is_boolean()) fail(DecodingError::Kind::typeMismatch, "odotettiin totuusarvoa");
    return value_->get<bool>();
}

// Going through asString gives null and non-string values the text errors; only a string that
// fails to parse is corrupted data.
Time JsonReader::asTime() const {
    const auto text = asString();
    if (auto time = parseIso8601(text)) return *time;
    fail(DecodingError::Kind::dataCorrupted, "aika ei ole ISO 8601 -muodossa");
}

Uuid JsonReader::asUuid() const {
    const auto text = asString();
    if (auto uuid = Uuid::parse(text)) return *uuid;
    fail(DecodingError::Kind::dataCorrupted, "virheellinen UUID");
}

// Each element's reader gets this path plus its index, so a failure deep inside names e.g.
// "rows.Index 4.name".
std::vector<JsonReader> JsonReader::elements() const {
    if (value_->is_null()) fail(DecodingError::Kind::valueNotFound, "odotettiin taulukkoa, saatiin null");
    if (!value_->is_array()) fail(DecodingError::Kind::typeMismatch, "odotettiin taulukkoa");
    std::vector<JsonReader> out;
    out.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i) {
        auto path = path_;
        path.emplace_back(i);
        out.emplace_back((*value_)[i], std::move(path));
    }
    return out;
}

std::vector<std::pair<std::string, JsonReader>> JsonReader::members() const {
    expectObject();
    std::vector<std::pair<std::string, JsonReader>> out;
    // The child readers point into this object's own member values.
    for (auto it = value_->begin(); it != value_->end(); ++it) out.emplace_back(it.key(), child(it.key(), *it));
    return out;
}

JsonReader JsonReader::child(std::string_view key, const Json& value) const {
    auto path = path_;
    path.emplace_back(std::string{key});
    return JsonReader{value, std::move(path)};
}

// A key present with a null value counts as contained here, unlike optional(), which treats it as
// absent.
bool JsonReader::contains(std::string_view key) const {
    expectObject();
    return value_->contains(key);
}

JsonReader JsonReader::operator[](std::string_view key) const {
    expectObject();
    const auto it = value_->find(key);
    // Thrown with this object's path, since the key has no value to point at.
    if (it == value_->end()) fail(DecodingError::Kind::keyNotFound, "avain \"" + std::string{key} + "\" puuttuu");
    auto reader = child(key, *it);
    // Thrown through the child so the path includes the key whose value is null.
    if (it->is_null()) reader.fail(DecodingError::Kind::valueNotFound, "arvo on null");
    return reader;
}

// A missing key and a null value both give nothing, but a non-object still throws through
// expectObject.
std::optional<JsonReader> JsonReader::optional(std::string_view key) const {
    expectObject();
    const auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return child(key, *it);
}

// Lenient: a non-object gives nothing instead of throwing. Keys are tried in order; strings
// isBlank rejects and non-string, non-number values are skipped, numbers come back as text. With
// keys {"id", "code"} and {"id": " ", "code": 42} the result is "42".
std::optional<std::string> JsonReader::firstString(std::initializer_list<std::string_view> keys) const {
    if (!value_->is_object()) return std::nullopt;
    for (const auto key : keys) {
        const auto it = value_->find(key);
        if (it == value_->end()) continue;
        if (it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            if (!isBlank(text)) return text;
            continue;
        }
        if (auto text = numberAsText(*it)) return text;
    }
    return std::nullopt;
}

namespace {

// Thrown from the parser's callback to end the parse at the first container past the bound.
struct NestedTooDeep {};

// Returning true keeps every parsed value; only opening one container too many ends the parse.
bool refuseDeepNesting(int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // `depth` counts the containers already open around this one.
    if (opens && depth >= static_cast<int>(kJsonNestingLimit)) throw NestedTooDeep{};
    return true;
}

} // namespace

// NestedTooDeep is caught first since it is no library exception. The path is empty because no
// reader exists yet; parse errors keep only the position, and any other library exception gets a
// fixed text.
Json parseJson(std::string_view bytes) {
    try {
        return Json::parse(bytes.begin(), bytes.end(), refuseDeepNesting);
    } catch (const NestedTooDeep&) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "sisäkkäisiä rakenteita on yli " + std::to_string(kJsonNestingLimit) + " tasoa");
    } catch (const Json::parse_error& error) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, malformedAt(bytes, error.byte));
    } catch (const Json::exception&) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "teksti ei ole JSON-muotoa");
    }
}

// Keeps insertion order, adds no whitespace, writes non-ASCII as is and replaces invalid UTF-8
// instead of throwing.
std::string writeCompact(const OrderedJson& document) {
    return document.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Rewritten as Json before dumping, with two-space indentation and the same replacement of invalid
// UTF-8.
std::string writeSortedPretty(const OrderedJson& document) {
    return convertJson<OrderedJson, Json>(document).dump(2, ' ', false, Json::error_handler_t::replace);
}

// Same rewrite as the pretty form, but with no whitespace.
std::string writeSortedCompact(const OrderedJson& document) {
    return convertJson<OrderedJson, Json>(document).dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace vorne
