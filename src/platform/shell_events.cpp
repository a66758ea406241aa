/*
 * Turns a shell event into the two strings the page receives: a name and a JSON payload. Both come
 * from a switch over the kind, which also decides the fields that are read; values in the others
 * are ignored. Text and the scale factor go through the JSON library, while sizes, positions and
 * paths are assembled by the helpers here. Nothing is stored between calls.
 */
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
        // Left bare, a quote would end the string early and a backslash would start an escape:
        // C:\a is written as C:\\a.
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

// An empty list gives [], and the order of the paths is kept.
std::string pathsJson(const std::vector<std::u16string>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ',';
        appendUnits(out, paths[i]);
    }
    return out + "]";
}

}  // namespace

// The views point at string literals, so they stay valid after the event is gone.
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
    // Reached only by a value outside the enumerators; with no default label, compilers can warn
    // about a kind left out above.
    return "";
}

std::string ShellEvent::payloadJson() const {
    switch (kind) {
        case Kind::Resized:
            return sizeJson(size);
        case Kind::Moved:
            return positionJson(position);
        case Kind::ScaleChanged:
            // The size is nested as an object: scale 1.5 at 1200 by 900 ends in
            // "size":{"width":1200,"height":900}}.
            return "{\"scaleFactor\":" + dumpJson(Json(scaleFactor)) + ",\"size\":" + sizeJson(size) + "}";
        case Kind::ThemeChanged:
            // The payload is a bare JSON string, quotes included, not an object.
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
            // These kinds carry no data, yet the result is still valid JSON, never empty text.
            return "null";
    }
    return "null";
}

}  // namespace solvane::platform
