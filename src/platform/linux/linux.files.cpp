// The Linux half of platform/files.h and platform/code_signing.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/file_io.h"
#include "platform/code_signing.h"
#include "platform/files.h"

namespace solvane::platform {

// Reads, maps, locks and removes files through POSIX calls, turning errno into the error of a
// failed Result. Descriptors are wrapped in a SystemHandle as soon as they are opened, so the
// early returns need no close of their own. FolderLock::take and removeUnheldFolder work as a
// pair: a folder is deleted only while its lock is held. The code-signing queries at the end touch
// no file.
void closeSystemHandle(std::intptr_t handle) {
    ::close(static_cast<int>(handle));
}

OwnedFile createNewFile(const std::filesystem::path& file) {
    return OwnedFile(std::fopen(file.c_str(), "wbx"));  // "x": the file must be new
}

Result<void> seekFile(std::FILE* file, std::uint64_t offset) {
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return fail(errnoText(errno));
    return {};
}

Result<void> syncFile(std::FILE* file) {
    // The order matters: fflush hands the stdio buffer to the kernel, and only then can fsync push
    // it to the device. EIO stands in when errno is 0, so a failure is not worded as success.
    if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return fail(errnoText(errno ? errno : EIO));
    return {};
}

Result<ByteBuffer> readRegularFile(const std::filesystem::path& file, std::uint64_t limit) {
    // Not through a link; a FIFO opened without waiting for a writer, then refused.
    const SystemHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return fail(errnoText(errno));
    struct stat info {};
    if (fstat(static_cast<int>(fd.get()), &info) != 0) return fail(errnoText(errno));
    if (!S_ISREG(info.st_mode)) return fail(pathText(file) + " is not a regular file");
    ByteBuffer bytes;
    // The buffer is sized once from fstat, capped by limit: a 100-byte file with limit 64 yields
    // its first 64 bytes. Growth after the fstat is not read.
    bytes.resizeUninitialized(static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::uint64_t(info.st_size))));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::read(static_cast<int>(fd.get()), bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errnoText(errno));
        // End of file before the expected size means the file shrank meanwhile; the resize below
        // then cuts the unwritten tail.
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    bytes.resizeUninitialized(at);
    return bytes;
}

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
    SystemHandle held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!held) return fail(errnoText(errno));
    // The lock goes with the descriptor.
    if (flock(static_cast<int>(held.get()), LOCK_EX | LOCK_NB) != 0) return fail(errnoText(errno));
    return FolderLock(std::move(held));
}

// lstat judges a symbolic link by its own owner, not its target's. A path that cannot be examined
// counts as not owned.
bool isOwnedByThisUser(const std::filesystem::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && info.st_uid == geteuid();
}

Result<void> removeUnheldFolder(const std::filesystem::path& folder) {
    // The lock is taken without waiting, so a folder locked elsewhere returns an error with
    // nothing deleted. It stays held until this function returns, after the removal.
    auto held = FolderLock::take(folder);
    if (!held) return held.takeError();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (ec) return fail(ioErrorText(ec));
    return {};
}

Result<MappedFile> MappedFile::open(const std::filesystem::path& file) {
    MappedFile mapped;
    // The mapping keeps the file: the descriptor goes when this returns.
    const SystemHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errnoText(errno));
    struct stat info {};
    if (fstat(static_cast<int>(fd.get()), &info) != 0) return fail(errnoText(errno));
    // mmap refuses a length of 0, so an empty file succeeds with null data and size 0.
    if (info.st_size > 0) {
        const auto size = static_cast<std::size_t>(info.st_size);
        // Populated: the file's cached pages are mapped at once, not one fault at a time.
        void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, static_cast<int>(fd.get()), 0);
        if (data == MAP_FAILED) return fail(errnoText(errno));
        madvise(data, size, MADV_SEQUENTIAL);
        mapped.data_ = static_cast<const std::uint8_t*>(data);
        mapped.size_ = size;
    }
    return mapped;
}

void MappedFile::unmap() {
    // Resetting both fields makes a second call harmless.
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

// (Linux programs carry no Authenticode signature that this system reads.)
Result<std::optional<CodeSigner>> readCodeSigner(const std::filesystem::path&) {
    // An empty optional is a successful answer of "no signer", distinct from a failed Result.
    return std::optional<CodeSigner>();
}
Result<std::optional<CodeSigner>> verifiedCodeSigner(const std::filesystem::path&) {
    return std::optional<CodeSigner>();
}

}  // namespace solvane::platform
