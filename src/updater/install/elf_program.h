// Whether a file is a program this machine can run: the checks of a new
// Linux version before it is written anywhere (self_replace.h) and of a
// release before it is published (tools/release_check.cpp).
//
// Threading: every function may run on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace solvane {

// The processor a program is built for, as ELF names it (e_machine).
enum class ElfMachine : std::uint16_t { X86_64 = 62, Aarch64 = 183 };
// The processor of this build.
ElfMachine thisMachine();

// Whether `bytes` is a whole program that `machine` can run: a 64-bit,
// little-endian ELF executable (fixed or position-independent) for that
// processor, with its program headers and every loaded segment inside the
// file (a cut-short copy fails here, not when it starts). The text says
// what is wrong: "the update is not a program for this machine: …".
Result<void> checkElfProgram(std::span<const std::uint8_t> bytes, ElfMachine machine);

// Whether a 64-bit ELF program (one that passed `checkElfProgram`) is
// stripped: no symbol table and no debugging sections; the text says how
// many bytes they hold and what to do.
Result<void> checkElfStripped(std::span<const std::uint8_t> bytes);

}  // namespace solvane
