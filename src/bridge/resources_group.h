// The "resources" command group: `close` releases a host object by id.
#pragma once

#include "bridge/command.h"

namespace solvane {

class ResourcesGroup final : public CommandGroup {
public:
    bool handle(Invocation& invocation) override;
};

}  // namespace solvane
