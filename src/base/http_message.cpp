/*
 * Classifies the characters of HTTP tokens and header values, and finds headers by name.
 */
#include "base/http_message.h"

#include "base/text.h"

namespace solvane {

bool isHttpTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

const std::string* findHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (equalsIgnoringAsciiCase(h.name, name)) return &h.value;
    return nullptr;
}

bool isValidHeaderValue(std::string_view value) {
    // Read as unsigned: where char is signed, bytes from 0x80 on would be negative and fail the
    // test for control characters.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool isVisibleAscii(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    return true;
}

}  // namespace solvane
