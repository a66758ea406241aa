// A downloaded package on disk: one file in a folder made for it alone,
// written while the package arrives and read back mapped. The folder goes
// with the object, so a download that fails or is refused, or a package the
// page releases, leaves nothing behind.
//
// Threading: written by one thread (the transfer's), then read-only; the
// object is owned by one holder at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/file_io.h"
#include "base/result.h"
#include "platform/files.h"

namespace solvane {

using RandomBytes = std::function<void(std::span<std::uint8_t>)>;
// The operating system's random bytes (platform::os()).
RandomBytes systemRandomBytes();

// A new folder <prefix>XXXXXX under `root`, made for one use only (owner
// access only); another name is drawn while one is taken, and after 65,536
// tries it fails with "too many temporary files exist".
Result<std::filesystem::path> createPrivateFolder(const std::filesystem::path& root, std::string_view prefix,
                                                  const RandomBytes& random);

// Removes, under `tempRoot`, the download folders of `app` that no running
// instance holds (<app>-<version>-download-XXXXXX, left by a run that was
// killed); the folders of downloads in progress, in this or another
// instance, stay. Only folders of this user; how many went.
std::size_t sweepLeftDownloads(const std::filesystem::path& tempRoot, std::string_view app);

// Ends every download of this process: each package file's folder is removed
// now (the transfers still running find their file gone), and no new one is
// made. Called as the process ends; safe from any thread.
void abandonDownloads();

class PackageFile {
public:
    // An empty package file in a new folder <app>-<version>-download-XXXXXX
    // under `tempRoot`, held (see FolderLock) while this object lives. Fails
    // with "the application is ending" once `abandonDownloads` has run.
    static Result<PackageFile> create(const std::filesystem::path& tempRoot, std::string_view app,
                                      std::string_view version, const RandomBytes& random);

    // Moved with its holder (one at a time); a package file moved from holds
    // nothing and may only be destroyed or assigned to.

    // Writes the next bytes; failures carry the I/O error's text.
    Result<void> append(std::span<const std::uint8_t> bytes);
    // Writes `bytes` at `offset` (a package built in pieces, in any order);
    // the file's size is then at least their end. Appending after it is not
    // meant.
    Result<void> writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Hands what was written to the system, so that the file may be read.
    Result<void> flush();
    // Reads `length` bytes at `offset` back, written and flushed before, and
    // hands them to `use` in pieces, in order.
    Result<void> readBack(std::uint64_t offset, std::uint64_t length,
                          const std::function<void(std::span<const std::uint8_t>)>& use) const;
    // Empties the file: the next bytes are its first again.
    Result<void> restart();
    // Flushes and closes the file for writing; nothing is appended afterwards.
    Result<void> finish();

    const std::filesystem::path& path() const { return held_->file; }
    const std::filesystem::path& folder() const { return held_->folder; }
    std::uint64_t size() const { return held_->size; }
    Result<platform::MappedFile> map() const { return platform::MappedFile::open(held_->file); }
    // Removes the file and its folder now (an installer has its own copy).
    void remove() { held_->discard(); }
    // The update key that the signature this package was verified against
    // says its programs trust, in a release that moves the clients to a new
    // key ("next-key" in the signed comment); set by the download once the
    // signature verifies, nothing otherwise.
    const std::optional<std::string>& signedNextKey() const { return signedNextKey_; }
    void setSignedNextKey(std::optional<std::string> key) { signedNextKey_ = std::move(key); }

private:
    // The stream's buffer: a package is handed to the system in few calls.
    static constexpr std::size_t kWriteBuffer = 1024 * 1024;

    // The folder, its file and the stream that writes it: removed when
    // the package file goes, or when it is removed.
    struct Held {
        Held() = default;
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held() { discard(); }
        Result<void> open();  // the file, new and empty
        void discard();

        std::filesystem::path folder;
        std::filesystem::path file;
        OwnedFile out;
        std::unique_ptr<char[]> buffer;  // out's
        std::uint64_t at = 0;            // where out writes next
        std::uint64_t size = 0;
        std::optional<platform::FolderLock> hold;
    };

    PackageFile() : held_(std::make_unique<Held>()) {}

    std::unique_ptr<Held> held_;
    std::optional<std::string> signedNextKey_;
};

}  // namespace solvane
