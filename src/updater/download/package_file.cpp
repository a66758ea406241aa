/*
 * Keeps a package that is being downloaded in a private folder under the temporary root and sees
 * that the folder goes again. PackageFile::create makes a randomly named folder, records it in a
 * process-wide list, locks it and opens the file. Bytes then come in through append or writeAt,
 * can be flushed and read back, and finish closes the file. discard removes one folder and its
 * record, abandonDownloads removes the recorded ones as the process ends, and sweepLeftDownloads
 * looks on disk for folders of the same name pattern.
 */
#include "updater/download/package_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os.h"

namespace solvane {

RandomBytes systemRandomBytes() {
    return [](std::span<std::uint8_t> out) { platform::os().randomBytes(out); };
}

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadMarker = "-download-";

// The download folders of this process, so that they can go when it ends
// while their transfers are still running on other threads.
class LiveDownloads {
public:
    // Runs `make` (which creates the folder) and records its folder, unless
    // the process is ending.
    Result<fs::path> add(const std::function<Result<fs::path>()>& make) {
        // Held while `make` runs, so that abandon cannot come between the creation of a folder and
        // its recording and miss it.
        std::lock_guard lock(mutex_);
        if (ending_) return fail("the application is ending");
        fs::path folder = TRY(make());
        folders_.insert(folder);
        return folder;
    }
    // After abandon the set is empty; erasing a folder that is not in it does nothing.
    void remove(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        folders_.erase(folder);
    }
    void abandon() {
        std::lock_guard lock(mutex_);
        // Never set back: a transfer still running on another thread cannot create a new folder
        // once the recorded ones have gone.
        ending_ = true;
        for (const auto& folder : folders_) {
            std::error_code ignored;
            // An error is ignored so that the other folders still get their turn; what stays
            // behind keeps a name that sweepLeftDownloads recognises.
            fs::remove_all(folder, ignored);
        }
        folders_.clear();
    }

private:
    std::mutex mutex_;  // guards folders_ and ending_
    std::set<fs::path> folders_;
    bool ending_ = false;
};

LiveDownloads& liveDownloads() {
    static LiveDownloads* downloads = new LiveDownloads;  // never destroyed: used until the process ends
    return *downloads;
}

// <app>-<anything>-download-XXXXXX (and the same with ".removing", which a
// removal on Windows that was cut short leaves).
bool isDownloadFolderName(std::string_view name, std::string_view app) {
    if (name.ends_with(".removing")) name.remove_suffix(9);
    // The separator and the marker's own first dash must both be there: for the app "solvane" the
    // shortest name has 7 + 1 + 10 + 6 = 24 characters, so "solvane-download-abcdef" with 23 is
    // refused.
    if (!name.starts_with(app) || name.size() < app.size() + 1 + kDownloadMarker.size() + 6) return false;
    if (name[app.size()] != '-') return false;
    const std::string_view suffix = name.substr(name.size() - 6);
    if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
        return false;
    return name.substr(name.size() - 6 - kDownloadMarker.size(), kDownloadMarker.size()) == kDownloadMarker;
}

}  // namespace

// Counts only the folders really removed. A root that cannot be listed, or an error while stepping
// through it, ends the sweep quietly with the count so far.
std::size_t sweepLeftDownloads(const fs::path& tempRoot, std::string_view app) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(tempRoot, ec), end; !ec && it != end; it.increment(ec)) {
        if (!isDownloadFolderName(pathText(it->path().filename()), app)) continue;
        std::error_code kind;
        // symlink_status looks at the entry itself, so a link to a folder does not pass as one.
        if (!fs::is_directory(it->symlink_status(kind))) continue;  // a link or a file of that name is not ours
        if (!platform::isOwnedByThisUser(it->path())) continue;
        if (platform::removeUnheldFolder(it->path())) ++removed;
    }
    return removed;
}

void abandonDownloads() {
    liveDownloads().abandon();
}

Result<fs::path> createPrivateFolder(const fs::path& root, std::string_view prefix, const RandomBytes& random) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::uint32_t attempt = 0; attempt < 65536; ++attempt) {
        std::string name(prefix);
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
        // An existing directory makes create_directory return false with no error set, while
        // another kind of file there may give file_exists; both mean another draw. Other errors
        // would repeat for each name, so they end the search.
        if (ec && ec != std::errc::file_exists) return fail(ioErrorText(ec));
        // Taken: draw another name.
    }
    return fail("too many temporary files exist");
}

Result<PackageFile> PackageFile::create(const fs::path& tempRoot, std::string_view app, std::string_view version,
                                        const RandomBytes& random) {
    PackageFile package;
    Held& held = *package.held_;
    // Stored in `held` at once, so that a failure in the steps below has a folder to clean up.
    held.folder = TRY(liveDownloads().add([&]() -> Result<fs::path> {
        return createPrivateFolder(tempRoot, std::string(app) + "-" + std::string(version) + "-download-", random);
    }));
    auto hold = platform::FolderLock::take(held.folder);
    if (!hold) return hold.takeError();  // (the folder goes with `package`)
    held.hold = std::move(*hold);
    held.file = held.folder / "package";
    TRY(held.open());  // (the folder goes with `package`)
    return package;
}

// The stream is closed first because Windows does not delete a file that is open in the usual way.
// The path is cleared at the end, so a second call finds it empty and removes nothing.
void PackageFile::Held::discard() {
    out.reset();
    hold.reset();  // (on Windows the hold would keep the folder from going)
    if (!folder.empty()) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        liveDownloads().remove(folder);
    }
    folder.clear();
    file.clear();
    size = 0;
}

Result<void> PackageFile::Held::open() {
    out = platform::createNewFile(file);
    if (!out) return fail(errnoText(errno));
    if (!buffer) buffer = std::make_unique<char[]>(kWriteBuffer);
    // setvbuf must come before any other operation on the stream, and the buffer must outlive the
    // stream; a restart uses the same buffer again.
    std::setvbuf(out.get(), buffer.get(), _IOFBF, kWriteBuffer);
    at = 0;
    return {};
}

// Writes at the stream's current position and counts every byte as growth, so `size` is right only
// while that position is the end of the file.
Result<void> PackageFile::append(std::span<const std::uint8_t> bytes) {
    Held& h = *held_;
    if (!h.out) return fail(errnoText(EBADF));
    if (std::fwrite(bytes.data(), 1, bytes.size(), h.out.get()) != bytes.size())
        return fail(errnoText(errno ? errno : EIO));
    h.size += bytes.size();
    h.at += bytes.size();
    return {};
}

Result<void> PackageFile::writeAt(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    Held& h = *held_;
    if (!h.out) return fail(errnoText(EBADF));
    // (A seek empties the stream's buffer: pieces written one after the other need none.)
    if (offset != h.at) TRY(platform::seekFile(h.out.get(), offset));
    h.at = offset;
    if (std::fwrite(bytes.data(), 1, bytes.size(), h.out.get()) != bytes.size())
        return fail(errnoText(errno ? errno : EIO));
    h.at += bytes.size();
    // The size is the furthest end written, gaps included: 50 bytes at 300 make it 350, and 200
    // bytes at 100 afterwards leave it at 350 with `at` at 300.
    h.size = std::max<std::uint64_t>(h.size, h.at);
    return {};
}

// Reads through a second stream, which does not see bytes still in the writer's buffer: call flush
// first. A file shorter than asked is an error, though `use` may already have had the earlier
// pieces.
Result<void> PackageFile::readBack(std::uint64_t offset, std::uint64_t length,
                                   const std::function<void(std::span<const std::uint8_t>)>& use) const {
    const fs::path& file = held_->file;
    std::ifstream in(file, std::ios::binary);
    if (!in || !in.seekg(static_cast<std::streamoff>(offset))) return fail("cannot read " + pathText(file));
    ByteBuffer piece;
    piece.resizeUninitialized(static_cast<std::size_t>(std::min<std::uint64_t>(length, kWriteBuffer)));
    for (std::uint64_t left = length; left > 0;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, piece.size()));
        if (!in.read(reinterpret_cast<char*>(piece.data()), n)) return fail("cannot read " + pathText(file));
        use(piece.span().first(static_cast<std::size_t>(n)));
        left -= static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> PackageFile::flush() {
    if (!held_->out) return fail(errnoText(EBADF));
    if (std::fflush(held_->out.get()) != 0) return fail(errnoText(errno ? errno : EIO));
    return {};
}

Result<void> PackageFile::restart() {
    Held& h = *held_;
    if (!h.out) return fail(errnoText(EBADF));
    h.out.reset();
    h.size = 0;
    std::error_code ignored;
    fs::remove(h.file, ignored);
    return h.open();
}

// Buffered bytes may reach the file only at the close, so a full disk can first show in this
// result.
Result<void> PackageFile::finish() {
    return closeFile(held_->out);
}

}  // namespace solvane
