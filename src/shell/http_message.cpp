/*
 * Finds HTTP headers by name and checks header values byte by byte.
 */
#include "shell/http_message.h"

#include "shell/text.h"

namespace solvane {

const std::string* findHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (equalsIgnoringAsciiCase(h.name, name)) return &h.value;
    return nullptr;
}

bool isValidHeaderValue(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

bool isVisibleAscii(std::string_view value) {
    // Stricter than isValidHeaderValue at the top end: the UTF-8 bytes C3 A9 pass there and fail
    // here.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    return true;
}

}  // namespace solvane
