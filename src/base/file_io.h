// Files in the standard library's terms, on every system: error texts in the
// form the pages see ("<message> (os error N)"), paths as UTF-8 text, and a
// whole file read into memory. What needs the system itself (new files,
// held folders, mappings) is in platform/files.h.
//
// Threading: every function may run on any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/byte_buffer.h"
#include "base/owned.h"
#include "base/result.h"

namespace solvane {

std::string ioErrorText(const std::error_code& ec);
std::string errnoText(int err);

// A path as UTF-8 text, on every platform, and its generic form ('/'
// between names).
std::string pathText(const std::filesystem::path& path);
std::string genericPathText(const std::filesystem::path& path);

// UTF-8 text (a page's, a file's) as a path, on every platform: the
// standard library reads a std::string in the ANSI code page on Windows, so
// no text reaches a path but through here. Text that is not UTF-8 fails.
Result<std::filesystem::path> pathFromText(std::string_view text);

// A file's bytes read into memory, at most `limit` of them: for a file that
// another program may change while it is read. A file that ends before the
// length it had when it was opened (cut meanwhile) is an error, never a signal.
Result<ByteBuffer> readWholeFile(const std::filesystem::path& file, std::uint64_t limit);

// A stream of the C library, closed with its holder (what it still buffered
// is written, and a failure to write it is not seen: `closeFile` sees it).
void closeStream(std::FILE* file);
using OwnedFile = Owned<std::FILE*, nullptr, closeStream>;
// Closes `file` now; fails with the I/O error's text when what it buffered
// could not be written. Nothing is held afterwards, whether or not it failed.
Result<void> closeFile(OwnedFile& file);

}  // namespace solvane
