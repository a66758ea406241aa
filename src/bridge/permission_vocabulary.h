// The permission vocabulary: every command group's record and the grant this
// product is built with. Read-only after first use; any thread may read it.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/permissions.h"

namespace solvane {

// Every permission record the system knows, including "core" whose default
// set names the default sets of the built-in groups (derived from them).
const std::vector<GroupPermissions>& permissionVocabulary();

// The grant this product is built with, for the given service origin
// ("https://solvane.tavik.fr").
PermissionGrant productGrant(std::string_view serviceOrigin);

}  // namespace solvane
