#pragma once

#include "support/Time.hpp"
#include "support/Uuid.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorne {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// One step of the way from a document's root to a value: an object key or an array position.
using CodingKey = std::variant<std::string, std::size_t>;
using CodingPath = std::vector<CodingKey>;

// The texts of a path's steps: keys as spelled, positions as "Index N".
std::vector<std::string> pathTexts(const CodingPath& path);

class DecodingError : public std::runtime_error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    // For keyNotFound the path is that of the object that lacks the key.
    DecodingError(Kind kind, CodingPath path, std::string detail);

    Kind kind() const noexcept { return kind_; }
    const CodingPath& path() const noexcept { return path_; }
    const std::string& detail() const noexcept { return detail_; }

private:
    Kind kind_;
    CodingPath path_;
    std::string detail_;
};

class JsonReader;

// Each record specialises this with `static T decode(const JsonReader&)` and
// `static OrderedJson encode(const T&)`.
template <class T>
struct JsonCoding;

template <class T>
OrderedJson toJson(const T& value) {
    return JsonCoding<T>::encode(value);
}

// Reads one JSON value and knows where it sits in its document, so every failure names its path.
// The reader refers to the document; the document must outlive it.
class JsonReader {
public:
    explicit JsonReader(const Json& value, CodingPath path = {});

    const Json& json() const noexcept { return *value_; }
    const CodingPath& path() const noexcept { return path_; }

    bool isNull() const noexcept { return value_->is_null(); }
    bool isObject() const noexcept { return value_->is_object(); }
    void expectObject() const;

    std::string asString() const;
    std::int64_t asInteger() const;
    double asDouble() const;
    bool asBool() const;
    Time asTime() const;
    Uuid asUuid() const;
    std::vector<JsonReader> elements() const;
    std::vector<std::pair<std::string, JsonReader>> members() const;

    template <class T>
    T as() const {
        return JsonCoding<T>::decode(*this);
    }

    // Keyed access; each expects this value to be an object.
    bool contains(std::string_view key) const;
    // Strict: a missing key or a null fails.
    JsonReader operator[](std::string_view key) const;
    // Optional: a missing key or a null gives nothing.
    std::optional<JsonReader> optional(std::string_view key) const;

    template <class T>
    T get(std::string_view key) const {
        return (*this)[key].template as<T>();
    }
    template <class T>
    std::optional<T> getIfPresent(std::string_view key) const {
        if (auto child = optional(key)) return child->template as<T>();
        return std::nullopt;
    }
    template <class T>
    T getOr(std::string_view key, T fallback) const {
        if (auto child = optional(key)) return child->template as<T>();
        return fallback;
    }

    // Tolerant: the first alias key that holds a non-blank text or a number, as text; never fails.
    std::optional<std::string> firstString(std::initializer_list<std::string_view> keys) const;

    [[noreturn]] void fail(DecodingError::Kind kind, std::string detail) const;

private:
    JsonReader child(std::string_view key, const Json& value) const;

    const Json* value_;
    CodingPath path_;
};

template <>
struct JsonCoding<std::string> {
    static std::string decode(const JsonReader& r) { return r.asString(); }
    static OrderedJson encode(const std::string& v) { return v; }
};
template <>
struct JsonCoding<std::int64_t> {
    static std::int64_t decode(const JsonReader& r) { return r.asInteger(); }
    static OrderedJson encode(std::int64_t v) { return v; }
};
template <>
struct JsonCoding<double> {
    static double decode(const JsonReader& r) { return r.asDouble(); }
    static OrderedJson encode(double v) { return v; }
};
template <>
struct JsonCoding<bool> {
    static bool decode(const JsonReader& r) { return r.asBool(); }
    static OrderedJson encode(bool v) { return v; }
};
template <>
struct JsonCoding<Time> {
    static Time decode(const JsonReader& r) { return r.asTime(); }
    static OrderedJson encode(Time v) { return formatIso8601(v); }
};
template <>
struct JsonCoding<Uuid> {
    static Uuid decode(const JsonReader& r) { return r.asUuid(); }
    static OrderedJson encode(const Uuid& v) { return v.text(); }
};
template <class T>
struct JsonCoding<std::vector<T>> {
    static std::vector<T> decode(const JsonReader& r) {
        std::vector<T> out;
        for (const auto& element : r.elements()) out.push_back(element.template as<T>());
        return out;
    }
    static OrderedJson encode(const std::vector<T>& values) {
        auto out = OrderedJson::array();
        for (const auto& v : values) out.push_back(toJson(v));
        return out;
    }
};
template <class T>
struct JsonCoding<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const JsonReader& r) {
        std::map<std::string, T> out;
        for (const auto& [key, member] : r.members()) out.insert_or_assign(key, member.template as<T>());
        return out;
    }
    static OrderedJson encode(const std::map<std::string, T>& values) {
        auto out = OrderedJson::object();
        for (const auto& [key, v] : values) out[key] = toJson(v);
        return out;
    }
};

// Deeper than any record we read: a reader of outside input refuses more, since every level of a
// parsed document costs memory and its destruction time, whatever the bytes' length.
inline constexpr std::size_t kJsonNestingLimit = 64;

// Parses a whole document; malformed text (including invalid UTF-8) and objects and arrays nested
// more than kJsonNestingLimit deep are corrupted data. Every reader of outside input parses here.
Json parseJson(std::string_view bytes);

template <class T>
T decodeJson(std::string_view bytes) {
    const Json document = parseJson(bytes);
    return JsonReader{document}.as<T>();
}

// One line, keys in the order the record gave them.
std::string writeCompact(const OrderedJson& document);
// Keys sorted by code point, two-space indent.
std::string writeSortedPretty(const OrderedJson& document);
// Compact with keys sorted by code point.
std::string writeSortedCompact(const OrderedJson& document);

} // namespace vorne
