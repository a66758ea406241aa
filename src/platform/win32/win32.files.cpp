// The Windows half of platform/files.h.
#include "platform/win32/win32.backend.h"  // windows.h first: the other system headers need it

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/file_io.h"
#include "platform/files.h"

namespace solvane::platform {
namespace {

std::string lastErrorText() {
    return ioErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// A HANDLE as held by SystemHandle (INVALID_HANDLE_VALUE is its -1 already;
// a null handle is none too).
SystemHandle own(HANDLE handle) {
    return SystemHandle(handle ? reinterpret_cast<std::intptr_t>(handle) : -1);
}

}  // namespace

void closeSystemHandle(std::intptr_t handle) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

OwnedFile createNewFile(const std::filesystem::path& file) {
    // The C runtime's fopen knows no exclusive mode and narrows the name to
    // the ANSI code page: the file is created by its wide name with _O_EXCL.
    const int fd = _wopen(file.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return OwnedFile();
    std::FILE* stream = _fdopen(fd, "wb");
    if (!stream) _close(fd);
    return OwnedFile(stream);
}

Result<void> syncFile(std::FILE* file) {
    if (std::fflush(file) != 0 || _commit(_fileno(file)) != 0) return fail(errnoText(errno ? errno : EIO));
    return {};
}

Result<ByteBuffer> readRegularFile(const std::filesystem::path& file, std::uint64_t limit) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file, ec);
    if (ec) return fail(ioErrorText(ec));
    if (!std::filesystem::is_regular_file(status)) return fail(pathText(file) + " is not a regular file");
    return readWholeFile(file, limit);
}

Result<void> seekFile(std::FILE* file, std::uint64_t offset) {
    if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) return fail(errnoText(errno));
    return {};
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
    // Deleting the folder needs delete access, which this handle does not share.
    SystemHandle held = own(CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!held) return fail(lastErrorText());
    return FolderLock(std::move(held));
}

bool isOwnedByThisUser(const std::filesystem::path&) {
    return true;
}

Result<void> removeUnheldFolder(const std::filesystem::path& folder) {
    // A held folder cannot be renamed (its holder does not share deletion):
    // once renamed, it is nobody's.
    // (A folder renamed so by a removal that was cut short is nobody's already.)
    std::filesystem::path removing = folder;
    if (folder.extension() != L".removing") {
        removing += ".removing";
        if (!MoveFileExW(folder.c_str(), removing.c_str(), 0)) return fail(lastErrorText());
    }
    std::error_code ec;
    std::filesystem::remove_all(removing, ec);
    if (ec) return fail(ioErrorText(ec));
    return {};
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& file) {
    MappedFile mapped;
    // The mapping keeps the file open: the file's handle goes when this returns.
    const SystemHandle handle = own(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!handle) return fail(lastErrorText());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(handle.get()), &size)) return fail(lastErrorText());
    if (size.QuadPart > 0) {
        mapped.mapping_ =
            own(CreateFileMappingW(reinterpret_cast<HANDLE>(handle.get()), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (!mapped.mapping_) return fail(lastErrorText());
        mapped.data_ = static_cast<const std::uint8_t*>(
            MapViewOfFile(reinterpret_cast<HANDLE>(mapped.mapping_.get()), FILE_MAP_READ, 0, 0, 0));
        if (!mapped.data_) return fail(lastErrorText());
        mapped.size_ = static_cast<std::size_t>(size.QuadPart);
    }
    return mapped;
}

void MappedFile::unmap() {
    if (data_) UnmapViewOfFile(data_);
    mapping_.reset();
    data_ = nullptr;
    size_ = 0;
}

}  // namespace solvane::platform
