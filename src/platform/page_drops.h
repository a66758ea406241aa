// The page script through which a web view whose runtime takes external drops
// itself (WebView2 in windowed hosting: win32.drops.h) hands the files dropped
// for the application to the host. Plain text, the same in every build, so
// that it can be run in a JavaScript engine anywhere.
//
// Each step of a drag that comes from outside the page and carries files is
// posted as "\x01solvane-drop <token> <step>[ <x> <y>]", the step being
// enter, over (when the position changed), leave or drop, the position in
// the web view's pixels; the drop's files go along as the message's
// additional objects. Drags the page started itself are left to it; every
// outside drag is taken from the page (no default action, no listener of
// the page's hears it), and one without files is refused.
#pragma once

#include <string>
#include <string_view>

namespace solvane::platform {

inline constexpr std::string_view kPageDropMarker = "\x01solvane-drop ";

// The script's body, to run in each top document (it may `return` early:
// the caller wraps it in a function). `token` is of [0-9a-f] only.
std::string pageDropScript(std::string_view token);

}  // namespace solvane::platform
