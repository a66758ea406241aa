// A host object that outlives the command that made it (an offered update, a
// downloaded package) and is named to pages by a resource id.
#pragma once

#include <cstdint>

namespace solvane {

class Resource {
public:
    virtual ~Resource() = default;
};

using ResourceId = std::uint32_t;

}  // namespace solvane
