// What the window and web-view groups share: sizes, positions and monitors as
// JSON (physical pixels, lower camel case), and the look-up of the window or
// web view a command names.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "bridge/args.h"
#include "platform/window_system.h"

namespace solvane {

inline Json sizeJson(const platform::PhysicalSize& s) {
    return {{"width", s.width}, {"height", s.height}};
}
inline Json positionJson(const platform::PhysicalPosition& p) {
    return {{"x", p.x}, {"y", p.y}};
}
inline Json monitorJson(const std::optional<platform::MonitorInfo>& m) {
    if (!m) return nullptr;
    return {{"name", m->name},
            {"size", sizeJson(m->size)},
            {"position", positionJson(m->position)},
            {"workArea", {{"position", positionJson(m->workAreaPosition)}, {"size", sizeJson(m->workAreaSize)}}},
            {"scaleFactor", m->scaleFactor}};
}

// The window or web view named by the optional `label` argument, else the
// caller's; "<kind> not found: <label>" when there is none.
template <typename Find>
auto byLabel(const CommandArgs& args, const std::string& caller, const char* kind, Find find)
    -> Result<decltype(find(caller))> {
    auto label = TRY(args.optional<std::string>("label"));
    const std::string name = label.value_or(caller);
    auto found = find(name);
    if (!found) return fail(std::string(kind) + " not found: " + name);
    return found;
}

}  // namespace solvane
