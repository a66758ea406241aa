// What a window and its web view tell the page as it happens, chosen once
// for every backend: each notification's event name and its payload (JSON,
// sizes and positions in physical pixels).
//
//   window:resized         { "width": w, "height": h }             the inner (client) size
//   window:moved           { "x": x, "y": y }                      the inner (client) area's place on the screen
//   window:focused         null                                    the window became the active one
//   window:unfocused       null                                    another window became the active one
//   window:scale-changed   { "scaleFactor": s, "size": { "width": w, "height": h } }
//   window:theme-changed   "light" or "dark"
//   window:close-requested null                                    the user asked to close it; it still closes
//   webview:load-started   { "url": u }                            a navigation of the top document began
//   webview:load-finished  { "url": u }                            the document finished loading (or failed to)
//   drop:entered           { "paths": [p...], "position": { "x": x, "y": y } }   files dragged over the window
//   drop:over              { "position": { "x": x, "y": y } }      at most once a frame
//   drop:dropped           { "paths": [p...], "position": { "x": x, "y": y } }
//   drop:left              null                                    the drag left without dropping
//
// Drop positions are relative to the web view's top-left corner. A path is
// the file's own name, never a file:// URL, as text the page reads unit for
// unit: on Windows the path's UTF-16 units as they are (an unpaired surrogate
// included); on Linux its bytes decoded as UTF-8, each byte that is not part
// of valid UTF-8 given as the lone surrogate U+DC00 + byte, so that the bytes
// can be had back exactly (`toUtf16Escaped`, base/utf8.h).
//
// Threading: values only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

    // The page's name of the event.
    std::string_view name() const { return eventName(kind); }
    // The payload as JSON text.
    std::string payloadJson() const;
    // A storm of these keeps only its last value (a drag-resize, a drag over
    // the window): delivered at most once a frame.
    bool coalesced() const {
        return kind == Kind::Resized || kind == Kind::Moved || kind == Kind::ScaleChanged || kind == Kind::DragOver;
    }

    static std::string_view eventName(Kind kind);
};

}  // namespace solvane::platform
