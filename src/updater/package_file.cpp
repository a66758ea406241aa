/*
 * Bytes are collected in a file named "package" inside a new folder with a random name, and both
 * last as long as the PackageFile that owns them. Creation makes the folder, then the file;
 * appends follow, and finish closes the stream but leaves the file on disk. Destruction, or
 * assignment over the object, deletes the folder with everything in it.
 */
#include "updater/package_file.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace solvane {

namespace fs = std::filesystem;

Result<fs::path> createPrivateFolder(const fs::path& root, std::string_view prefix, const RandomBytes& random) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::uint32_t attempt = 0; attempt < 65536; ++attempt) {
        std::string name(prefix);
        // One batch can fall short: with more than 10 of its 16 bytes at 248 or above, another is
        // drawn.
        while (name.size() < prefix.size() + 6) {
            std::uint8_t bytes[16];
            random(bytes);
            for (std::uint8_t b : bytes)  // 248 = 4 * 62: no letter is drawn more often than another
                if (b < 248 && name.size() < prefix.size() + 6) name += kAlphabet[b % kAlphabet.size()];
        }
        const fs::path folder = root / fs::u8path(name);
        std::error_code ec;
        if (fs::create_directory(folder, ec)) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
            if (ec) return fail(ioErrorText(ec));
            return folder;
        }
        // An existing directory gives false with no error, another kind of entry may give
        // file_exists; both lead to a new name.
        if (ec && ec != std::errc::file_exists) return fail(ioErrorText(ec));
        // Taken: draw another name.
    }
    return fail("too many temporary files exist");
}

Result<PackageFile> PackageFile::create(const fs::path& tempRoot, std::string_view app, std::string_view version,
                                        const RandomBytes& random) {
    PackageFile package;
    package.folder_ =
        TRY(createPrivateFolder(tempRoot, std::string(app) + "-" + std::string(version) + "-download-", random));
    package.file_ = package.folder_ / "package";
    package.out_ = createNewFile(package.file_);
    if (!package.out_) return fail(errnoText(errno));  // (the folder goes with `package`)
    return package;
}

// The source is left with no stream and an empty folder path, so its destructor deletes nothing.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : folder_(std::exchange(other.folder_, {})),
      file_(std::exchange(other.file_, {})),
      out_(std::exchange(other.out_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
    if (this != &other) {
        discard();
        folder_ = std::exchange(other.folder_, {});
        file_ = std::exchange(other.file_, {});
        out_ = std::exchange(other.out_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PackageFile::~PackageFile() {
    discard();
}

void PackageFile::discard() {
    // Closed before the removal, since Windows may refuse to delete an open file.
    if (out_) std::fclose(out_);
    out_ = nullptr;
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    folder_.clear();
    file_.clear();
    size_ = 0;
}

Result<void> PackageFile::append(std::span<const std::uint8_t> bytes) {
    if (!out_) return fail(errnoText(EBADF));
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) return fail(errnoText(errno ? errno : EIO));
    // Counts only appends written whole; a short write leaves the size unchanged.
    size_ += bytes.size();
    return {};
}

Result<void> PackageFile::finish() {
    if (!out_) return {};
    const bool closed = std::fclose(out_) == 0;
    // Cleared even when closing fails, because fclose ends the stream either way; a second finish
    // then succeeds and append gives EBADF.
    out_ = nullptr;
    if (!closed) return fail(errnoText(errno ? errno : EIO));
    return {};
}

}  // namespace solvane
