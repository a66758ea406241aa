// What a window and its web view tell as it happens, the same for every
// backend: each notification as a typed value (sizes and positions in
// physical pixels) that the backend hands up. The page's names and payloads
// of them are the bridge's (bridge/shell_events.h).
//
// Drop positions are relative to the web view's top-left corner. A path is
// the file's own name, never a file:// URL, as UTF-16 units: on Windows the
// path's units as they are (an unpaired surrogate included); on Linux its
// bytes decoded as UTF-8, each byte that is not part of valid UTF-8 given as
// the lone surrogate U+DC00 + byte, so that the bytes can be had back exactly
// (`toUtf16Escaped`, base/utf8.h).
//
// Threading: values only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/geometry.h"

namespace solvane::platform {

struct ShellEvent {
    enum class Kind {
        Resized,
        Moved,
        Focused,
        Unfocused,
        ScaleChanged,
        ThemeChanged,
        CloseRequested,
        LoadStarted,
        LoadFinished,
        DragEntered,
        DragOver,
        Dropped,
        DragLeft,
    };
    Kind kind = Kind::Resized;
    PhysicalSize size;                  // Resized, ScaleChanged
    PhysicalPosition position;          // Moved, DragEntered, DragOver, Dropped
    double scaleFactor = 1;             // ScaleChanged
    std::string text;                   // ThemeChanged ("light", "dark"), LoadStarted and LoadFinished (the URL)
    std::vector<std::u16string> paths;  // DragEntered, Dropped

    static ShellEvent of(Kind kind) {
        ShellEvent event;
        event.kind = kind;
        return event;
    }
    static ShellEvent resized(PhysicalSize size) {
        ShellEvent event = of(Kind::Resized);
        event.size = size;
        return event;
    }
    static ShellEvent moved(PhysicalPosition position) {
        ShellEvent event = of(Kind::Moved);
        event.position = position;
        return event;
    }
    static ShellEvent scaleChanged(double scaleFactor, PhysicalSize size) {
        ShellEvent event = of(Kind::ScaleChanged);
        event.scaleFactor = scaleFactor;
        event.size = size;
        return event;
    }
    // ThemeChanged, LoadStarted, LoadFinished.
    static ShellEvent withText(Kind kind, std::string text) {
        ShellEvent event = of(kind);
        event.text = std::move(text);
        return event;
    }
    // DragEntered, DragOver, Dropped.
    static ShellEvent drag(Kind kind, PhysicalPosition position, std::vector<std::u16string> paths = {}) {
        ShellEvent event = of(kind);
        event.position = position;
        event.paths = std::move(paths);
        return event;
    }
};

}  // namespace solvane::platform
