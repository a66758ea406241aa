// What a Windows Installer package says it is: the ProductVersion of its
// Property table, read from the package's own compound file (its sectors,
// allocation tables and directory; the tables' streams under their encoded
// names; the string pool). Read by the Windows client before it hands an
// update's package to msiexec (launched_installer.cpp).
//
// Threading: every function may run on any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace solvane {

// The package's ProductVersion; fails with what is wrong (not a compound
// file, a stream that is cut short or loops, no Property table, no
// ProductVersion in it).
Result<std::string> readMsiProductVersion(std::span<const std::uint8_t> bytes);

}  // namespace solvane
