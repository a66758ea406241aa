/*
 * Names JSON values in error texts, converts them to C++ types and parses text. The jsonAs
 * specialisations check a value's kind before they read it, and the integer ones share one
 * template that also checks the range. parseJson hands text to the library only after
 * checkJsonDepth has accepted its nesting.
 */
#include "base/json.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace solvane {

std::string describeJsonValue(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::string:
            // dumpJson adds the quotes and escapes, and does not throw on invalid UTF-8.
            return "string " + dumpJson(v);
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error jsonInvalidType(const Json& value, std::string_view expected) {
    return fail("invalid type: " + describeJsonValue(value) + ", expected " + std::string(expected));
}

namespace {

template <typename T>
Result<T> integer(const Json& value, const char* name) {
    // True for signed and unsigned storage but not for floating point, so 5.0 is refused as a
    // wrong type even though its value is whole.
    if (!value.is_number_integer()) return jsonInvalidType(value, name);
    // The library's parser stores 5 as unsigned and -5 as signed, so each form is range-checked in
    // its own type. For i32, 3000000000 exceeds 2147483647 and fails here.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return fail("invalid value: integer `" + value.dump() + "`, expected " + name);
        return static_cast<T>(u);
    }
    const auto i = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
        // The sign is tested before the cast below: -1 cast to 64 unsigned bits is
        // 18446744073709551615, which would pass as a u64.
        if (i < 0) return fail("invalid value: integer `" + value.dump() + "`, expected " + name);
        if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
            return fail("invalid value: integer `" + value.dump() + "`, expected " + name);
    } else {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            return fail("invalid value: integer `" + value.dump() + "`, expected " + name);
    }
    return static_cast<T>(i);
}

}  // namespace

template <>
Result<std::int32_t> jsonAs<std::int32_t>(const Json& v) {
    return integer<std::int32_t>(v, "i32");
}
template <>
Result<std::uint32_t> jsonAs<std::uint32_t>(const Json& v) {
    return integer<std::uint32_t>(v, "u32");
}
template <>
Result<std::uint64_t> jsonAs<std::uint64_t>(const Json& v) {
    return integer<std::uint64_t>(v, "u64");
}
template <>
Result<double> jsonAs<double>(const Json& v) {
    // Integers are accepted too; beyond 2^53 the conversion to double may round them.
    if (!v.is_number()) return jsonInvalidType(v, "f64");
    return v.get<double>();
}
template <>
Result<bool> jsonAs<bool>(const Json& v) {
    if (!v.is_boolean()) return jsonInvalidType(v, "a boolean");
    return v.get<bool>();
}
template <>
Result<std::string> jsonAs<std::string>(const Json& v) {
    if (!v.is_string()) return jsonInvalidType(v, "a string");
    return v.get<std::string>();
}
template <>
Result<Json> jsonAs<Json>(const Json& v) {
    return v;
}
template <>
Result<std::vector<std::uint32_t>> jsonAs<std::vector<std::uint32_t>>(const Json& v) {
    if (!v.is_array()) return jsonInvalidType(v, "a sequence");
    std::vector<std::uint32_t> out;
    for (const auto& item : v) {
        // The first bad element ends the conversion with its own error, which does not give its
        // position in the array.
        auto n = TRY(jsonAs<std::uint32_t>(item));
        out.push_back(n);
    }
    return out;
}

Result<void> checkJsonDepth(std::string_view text) {
    // Lines count from 1, and columns count bytes; a line break sets the column to 0 so that the
    // next byte is column 1.
    std::size_t depth = 0, line = 1, column = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return fail("recursion limit exceeded at line " + std::to_string(line) + " column " +
                            std::to_string(column));
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The check for a positive depth keeps the unsigned counter from wrapping on a stray
            // closer; mismatched brackets are left for the parser to report.
            --depth;
        }
    }
    return {};
}

Result<Json> parseJson(std::string_view text) {
    TRY(checkJsonDepth(text));
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {  // syntax errors, and numbers out of range
        return fail(e.what());
    }
}

}  // namespace solvane
