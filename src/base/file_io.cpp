#include "base/file_io.h"

#include <cerrno>
#include <fstream>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace solvane {

std::string ioErrorText(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string errnoText(int err) {
    return ioErrorText(std::error_code(err, std::generic_category()));
}

std::string pathText(const std::filesystem::path& path) {
    const auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::FILE* createNewFile(const std::filesystem::path& file) {
#ifdef _WIN32
    // The C runtime's fopen knows no exclusive mode and narrows the name to
    // the ANSI code page: the file is created by its wide name with _O_EXCL.
    const int fd = _wopen(file.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* stream = _fdopen(fd, "wb");
    if (!stream) _close(fd);
    return stream;
#else
    return std::fopen(file.c_str(), "wbx");  // "x": the file must be new
#endif
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
    FolderLock lock;
#ifdef _WIN32
    // Deleting the folder needs delete access, which this handle does not share.
    HANDLE handle = CreateFileW(folder.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(ioErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    lock.handle_ = handle;
#else
    lock.fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (lock.fd_ < 0) return fail(errnoText(errno));
    if (flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) return fail(errnoText(errno));  // (closed with `lock`)
#endif
    return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept {
    *this = std::move(other);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, nullptr);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
    }
    return *this;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
#ifdef _WIN32
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
#else
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
    fd_ = -1;
#endif
}

bool isOwnedByThisUser(const std::filesystem::path& path) {
#ifdef _WIN32
    (void)path;
    return true;
#else
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && info.st_uid == geteuid();
#endif
}

Result<void> removeUnheldFolder(const std::filesystem::path& folder) {
    std::error_code ec;
#ifdef _WIN32
    // A held folder cannot be renamed (its holder does not share deletion):
    // once renamed, it is nobody's.
    // (A folder renamed so by a removal that was cut short is nobody's already.)
    std::filesystem::path removing = folder;
    if (folder.extension() != L".removing") {
        removing += ".removing";
        if (!MoveFileExW(folder.c_str(), removing.c_str(), 0))
            return fail(ioErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    }
    std::filesystem::remove_all(removing, ec);
#else
    auto held = FolderLock::take(folder);
    if (!held) return held.takeError();
    std::filesystem::remove_all(folder, ec);
#endif
    if (ec) return fail(ioErrorText(ec));
    return {};
}

Result<ByteBuffer> readWholeFile(const std::filesystem::path& file, std::uint64_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot open " + pathText(file));
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0) return fail("cannot read " + pathText(file));
    if (static_cast<std::uint64_t>(length) > limit)
        return fail(pathText(file) + " is larger than " + std::to_string(limit) + " bytes");
    in.seekg(0, std::ios::beg);
    ByteBuffer bytes;
    bytes.resizeUninitialized(static_cast<std::size_t>(length));
    in.read(reinterpret_cast<char*>(bytes.data()), length);
    if (in.gcount() != length) return fail(pathText(file) + " changed while it was read");
    return bytes;
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& file) {
    MappedFile mapped;
#ifdef _WIN32
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(ioErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size)) {
        const DWORD err = GetLastError();
        CloseHandle(handle);
        return fail(ioErrorText(std::error_code(static_cast<int>(err), std::system_category())));
    }
    if (size.QuadPart > 0) {
        HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
        const DWORD err = GetLastError();
        CloseHandle(handle);  // the mapping keeps the file open
        if (!mapping) return fail(ioErrorText(std::error_code(static_cast<int>(err), std::system_category())));
        mapped.mapping_ = mapping;
        mapped.data_ = static_cast<const std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        if (!mapped.data_)
            return fail(ioErrorText(std::error_code(static_cast<int>(GetLastError()), std::system_category())));
        mapped.size_ = static_cast<std::size_t>(size.QuadPart);
    } else {
        CloseHandle(handle);
    }
#else
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errnoText(errno));
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(errnoText(err));
    }
    if (info.st_size > 0) {
        void* data = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        const int err = errno;
        ::close(fd);  // the mapping keeps the file
        if (data == MAP_FAILED) return fail(errnoText(err));
        madvise(data, static_cast<std::size_t>(info.st_size), MADV_SEQUENTIAL);
        mapped.data_ = static_cast<const std::uint8_t*>(data);
        mapped.size_ = static_cast<std::size_t>(info.st_size);
    } else {
        ::close(fd);
    }
#endif
    return mapped;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {
#ifdef _WIN32
    mapping_ = std::exchange(other.mapping_, nullptr);
#endif
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
#ifdef _WIN32
        mapping_ = std::exchange(other.mapping_, nullptr);
#endif
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

void MappedFile::unmap() {
#ifdef _WIN32
    if (data_) UnmapViewOfFile(data_);
    if (mapping_) CloseHandle(mapping_);
    mapping_ = nullptr;
#else
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
#endif
    data_ = nullptr;
    size_ = 0;
}

}  // namespace solvane
