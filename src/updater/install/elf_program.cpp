/*
 * Reads ELF headers straight from a file's bytes to tell whether a program suits a given machine
 * and whether its symbols were taken out. checkElfProgram goes from the identification bytes to
 * the program headers and on to the file ranges of the loadable segments, and the first test that
 * fails gives the reason in the error. checkElfStripped walks the section headers instead and
 * repeats none of the identity tests, so it needs bytes that checkElfProgram has passed.
 */
#include "updater/install/elf_program.h"

#include <string>

#include "base/byte_buffer.h"
#include "updater/install/package_kind.h"

namespace solvane {

// Settled at compile time: a build with neither ARM64 macro counts as x86-64.
ElfMachine thisMachine() {
#if defined(__aarch64__) || defined(_M_ARM64)
    return ElfMachine::Aarch64;
#else
    return ElfMachine::X86_64;
#endif
}

namespace {

std::string machineName(std::uint64_t machine) {
    switch (machine) {
        case 3:
            return "32-bit x86";
        case 40:
            return "ARM";
        case 62:
            return "x86-64";
        case 183:
            return "ARM64";
        case 243:
            return "RISC-V";
        default:
            // An unlisted number still reaches the message: 8 reads as "machine 8".
            return "machine " + std::to_string(machine);
    }
}

}  // namespace

Result<void> checkElfProgram(std::span<const std::uint8_t> bytes, ElfMachine machine) {
    const auto refuse = [](const std::string& why) {
        return fail("the update is not a program for this machine: " + why);
    };
    // The header of a 64-bit ELF file (offsets of its fields).
    constexpr std::size_t kHeaderSize = 64, kClass = 4, kData = 5, kVersion = 6, kType = 16, kMachine = 18, kPhOff = 32,
                          kPhEntSize = 54, kPhNum = 56;
    constexpr std::size_t kProgramHeaderSize = 56, kPType = 0, kPOffset = 8, kPFileSize = 32;
    constexpr std::uint64_t kLoad = 1, kExec = 2, kDyn = 3;
    if (!isElfFile(bytes)) return refuse("it is not an ELF file");
    // The fixed fields read below end before byte 64 (the last, kPhNum, at 58), so this one test
    // covers them.
    if (bytes.size() < kHeaderSize) return refuse("its header is cut short");
    if (bytes[kClass] != 2) return refuse("it is a 32-bit program");
    if (bytes[kData] != 1) return refuse("it is a big-endian program");
    if (bytes[kVersion] != 1) return refuse("its ELF version is " + std::to_string(bytes[kVersion]));
    const std::uint64_t type = littleEndian(bytes, kType, 2);
    // Position-independent executables have type 3, so taking type 2 alone would turn them away.
    if (type != kExec && type != kDyn) return refuse("it is not an executable (ELF type " + std::to_string(type) + ")");
    const std::uint64_t built = littleEndian(bytes, kMachine, 2);
    if (built != static_cast<std::uint64_t>(machine))
        return refuse("it is built for " + machineName(built) + ", not " +
                      machineName(static_cast<std::uint64_t>(machine)));
    const std::uint64_t phoff = littleEndian(bytes, kPhOff, 8), phnum = littleEndian(bytes, kPhNum, 2);
    // The loop below steps by kProgramHeaderSize and reads at that layout's offsets, so no other
    // entry size will do.
    if (littleEndian(bytes, kPhEntSize, 2) != kProgramHeaderSize || phnum == 0)
        return refuse("it has no program headers");
    // Subtracting only once phoff is known to fit keeps a huge phoff from wrapping. In a 1000-byte
    // file with phoff 64, 13 headers take 728 of the 936 bytes left and pass.
    if (phoff > bytes.size() || phnum * kProgramHeaderSize > bytes.size() - phoff)
        return refuse("it is cut short (its program headers end past its " + std::to_string(bytes.size()) + " bytes)");
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::size_t at = static_cast<std::size_t>(phoff + i * kProgramHeaderSize);
        if (littleEndian(bytes, at + kPType, 4) != kLoad) continue;
        const std::uint64_t offset = littleEndian(bytes, at + kPOffset, 8),
                            size = littleEndian(bytes, at + kPFileSize, 8);
        // The size is the segment's size in the file, not in memory, where zero-filled data may
        // make it larger.
        if (offset > bytes.size() || size > bytes.size() - offset)
            return refuse("it is cut short (a segment ends at byte " + std::to_string(offset + size) + " of " +
                          std::to_string(bytes.size()) + ")");
    }
    return {};
}

Result<void> checkElfStripped(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 64) return {};
    const std::uint64_t table = littleEndian(bytes, 0x28, 8), entry = littleEndian(bytes, 0x3A, 2),
                        count = littleEndian(bytes, 0x3C, 2), names = littleEndian(bytes, 0x3E, 2);
    // With no section table that fits, there is nothing to count and the program passes as
    // stripped.
    if (entry < 64 || count == 0 || table > bytes.size() || count * entry > bytes.size() - table) return {};
    const auto section = [&](std::uint64_t i) { return static_cast<std::size_t>(table + i * entry); };
    std::string_view nameTable;
    // If the name table's index or range does not fit, nameTable stays empty and only the symbol
    // table is found, by its type.
    if (names < count) {
        const std::uint64_t at = littleEndian(bytes, section(names) + 0x18, 8),
                            size = littleEndian(bytes, section(names) + 0x20, 8);
        if (at <= bytes.size() && size <= bytes.size() - at)
            nameTable = {reinterpret_cast<const char*>(bytes.data()) + at, static_cast<std::size_t>(size)};
    }
    std::uint64_t unstripped = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t s = section(i);
        const std::uint64_t type = littleEndian(bytes, s + 4, 4), size = littleEndian(bytes, s + 0x20, 8);
        const std::uint64_t name = littleEndian(bytes, s, 4);
        // substr throws for a start past the end, so the name's offset is tested first.
        const bool debug =
            name < nameTable.size() && nameTable.substr(static_cast<std::size_t>(name)).starts_with(".debug");
        // A symbol table of 2400 bytes and a .debug_info of 6000 give 8400. The dynamic symbol
        // table has another type and is not counted, since the loader needs it.
        if (type == 2 || debug) unstripped += size;  // SHT_SYMTAB
    }
    if (unstripped == 0) return {};
    return fail("is not stripped (" + std::to_string(unstripped) +
                " bytes of symbols and debugging sections): publish the stripped program (strip --strip-all)");
}

}  // namespace solvane
