#include "platform/shell_events.h"

#include <cstdio>

#include "base/json.h"

namespace solvane::platform {
namespace {

// A JSON string of UTF-16 units, each unit kept: printable ASCII as it is
// (a quote and a backslash escaped), everything else as \uXXXX (a lone
// surrogate too, which JSON text allows and a page's string holds).
void appendUnits(std::string& out, std::u16string_view units) {
    out += '"';
    for (char16_t unit : units) {
        if (unit == '"' || unit == '\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
            out += escaped;
        }
    }
    out += '"';
}

std::string number(std::int64_t value) {
    return std::to_string(value);
}

std::string sizeJson(PhysicalSize size) {
    return "{\"width\":" + number(size.width) + ",\"height\":" + number(size.height) + "}";
}

std::string positionJson(PhysicalPosition position) {
    return "{\"x\":" + number(position.x) + ",\"y\":" + number(position.y) + "}";
}

std::string pathsJson(const std::vector<std::u16string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ',';
        appendUnits(out, paths[i]);
    }
    return out + "]";
}

}  // namespace

std::string_view ShellEvent::eventName(Kind kind) {
    switch (kind) {
        case Kind::Resized:
            return "window:resized";
        case Kind::Moved:
            return "window:moved";
        case Kind::Focused:
            return "window:focused";
        case Kind::Unfocused:
            return "window:unfocused";
        case Kind::ScaleChanged:
            return "window:scale-changed";
        case Kind::ThemeChanged:
            return "window:theme-changed";
        case Kind::CloseRequested:
            return "window:close-requested";
        case Kind::LoadStarted:
            return "webview:load-started";
        case Kind::LoadFinished:
            return "webview:load-finished";
        case Kind::DragEntered:
            return "drop:entered";
        case Kind::DragOver:
            return "drop:over";
        case Kind::Dropped:
            return "drop:dropped";
        case Kind::DragLeft:
            return "drop:left";
    }
    return "";
}

std::string ShellEvent::payloadJson() const {
    switch (kind) {
        case Kind::Resized:
            return sizeJson(size);
        case Kind::Moved:
            return positionJson(position);
        case Kind::ScaleChanged:
            return "{\"scaleFactor\":" + dumpJson(Json(scaleFactor)) + ",\"size\":" + sizeJson(size) + "}";
        case Kind::ThemeChanged:
            return dumpJson(Json(text));
        case Kind::LoadStarted:
        case Kind::LoadFinished:
            return "{\"url\":" + dumpJson(Json(text)) + "}";
        case Kind::DragEntered:
        case Kind::Dropped:
            return "{\"paths\":" + pathsJson(paths) + ",\"position\":" + positionJson(position) + "}";
        case Kind::DragOver:
            return "{\"position\":" + positionJson(position) + "}";
        case Kind::Focused:
        case Kind::Unfocused:
        case Kind::CloseRequested:
        case Kind::DragLeft:
            return "null";
    }
    return "null";
}

std::u16string pathTextFromBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto continuation = [&](std::size_t i) { return i < bytes.size() && (at(i) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char lead = at(i);
        char32_t c = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            c = lead, length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
            c = (lead & 0x1Fu) << 6 | (at(i + 1) & 0x3Fu), length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
            c = (lead & 0x0Fu) << 12 | (at(i + 1) & 0x3Fu) << 6 | (at(i + 2) & 0x3Fu), length = 3;
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) length = 0;  // overlong, or a surrogate's bytes
        } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
            c = (lead & 0x07u) << 18 | (at(i + 1) & 0x3Fu) << 12 | (at(i + 2) & 0x3Fu) << 6 | (at(i + 3) & 0x3Fu);
            length = (c >= 0x10000 && c <= 0x10FFFF) ? 4 : 0;
        }
        if (length == 0) {
            out += static_cast<char16_t>(0xDC00 + lead);
            ++i;
        } else if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            i += length;
        } else {
            out += static_cast<char16_t>(c);
            i += length;
        }
    }
    return out;
}

}  // namespace solvane::platform
