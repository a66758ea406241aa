// Files as the updater needs them from the system: created only when new,
// folders held against another process's clean-up, ownership, and files
// mapped read-only into memory. One implementation per system, beside its
// `OsServices` (linux.files.cpp, win32.files.cpp). Error texts are in the
// form the pages see ("<message> (os error N)").
//
// Threading: free functions may run on any thread; a MappedFile is read by
// any number of threads and owned by one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>

#include "base/file_io.h"
#include "base/owned.h"
#include "base/result.h"

namespace solvane::platform {

// A descriptor (Linux) or HANDLE (Windows) held as an integer; -1 is none.
void closeSystemHandle(std::intptr_t handle);
using SystemHandle = Owned<std::intptr_t, -1, closeSystemHandle>;

// Creates `file` for writing, only if it does not exist yet (none held, with
// errno EEXIST, otherwise). On Windows the name is used in its wide form, so
// names outside the ANSI code page work.
OwnedFile createNewFile(const std::filesystem::path& file);

// Moves `file`'s position to `offset` from its start, beyond 2 GiB too.
Result<void> seekFile(std::FILE* file, std::uint64_t offset);

// Hands what `file` holds to the disk (its buffer, then the system's).
Result<void> syncFile(std::FILE* file);

// Files of the application's own beside the executable or in its data
// folder, whose names another program could take first. Written as a new
// file beside the name (created only if new, so never through a link),
// flushed to disk, then renamed over the name: whatever was planted there (a
// link, a FIFO) is replaced, never written through, and a process killed
// half-way leaves the old content or the new, never a part. Fails with the
// system's text; nothing of the new file is left then.
Result<void> replaceFileWith(const std::filesystem::path& file, std::span<const std::uint8_t> bytes);
// The same with a copy of the file `from` (read a piece at a time).
Result<void> replaceFileWithCopyOf(const std::filesystem::path& file, const std::filesystem::path& from);
// At most `limit` bytes of `file`, only when it is a regular file: a link is
// not followed, and a FIFO or a device is refused without waiting on it.
Result<ByteBuffer> readRegularFile(const std::filesystem::path& file, std::uint64_t limit);

// An exclusive hold on a folder for as long as this object lives, so that
// another process clearing away what it believes left over (see
// `removeUnheldFolder`) passes it by. On Linux an advisory lock on the
// folder, which the system releases when the process ends however it ends;
// on Windows an open handle that does not share deletion, so the folder
// cannot be removed while it is held.
class FolderLock {
public:
    // Fails with the system's text when another process holds the folder.
    static Result<FolderLock> take(const std::filesystem::path& folder);

private:
    explicit FolderLock(SystemHandle held) : held_(std::move(held)) {}
    SystemHandle held_;
};

// Whether the file or folder (not followed if a link) belongs to the user
// this process runs as; on Windows, where the temporary folder is the user's
// own, always.
bool isOwnedByThisUser(const std::filesystem::path& path);

// Removes a folder with everything in it, unless a process holds it with a
// FolderLock (then it fails and nothing is removed).
Result<void> removeUnheldFolder(const std::filesystem::path& folder);

// A file's bytes mapped read-only for as long as this object lives. The
// pages come from the file (the system may drop and read them again), so a
// large file costs no heap.
class MappedFile {
public:
    static Result<MappedFile> open(const std::filesystem::path& file);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> span() const { return {data_, size_}; }

private:
    MappedFile() = default;
    void unmap();

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    SystemHandle mapping_;  // Windows: the file mapping the view belongs to
};

}  // namespace solvane::platform
