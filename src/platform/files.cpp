// What platform/files.h does the same way on every system; each backend's
// files (linux.files.cpp, win32.files.cpp) holds the rest.
#include "platform/files.h"

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os.h"

namespace solvane::platform {

namespace {

// A new file beside `file` for its next content, held until it is renamed
// over `file` or removed (when anything fails on the way).
class NextContent {
public:
    static Result<NextContent> create(const std::filesystem::path& file) {
        static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::uint8_t random[8];
            os().randomBytes(random);
            std::string suffix = ".next-";
            // The 62 letters are indexed by remainder: byte 200 gives 200 % 62 = 14, the letter
            // "O". Eight bytes make eight letters.
            for (std::uint8_t b : random) suffix += kLetters[b % (sizeof kLetters - 1)];
            std::filesystem::path next = file;
            // Appended to the name itself, so the new file lies in the same folder and the later
            // rename stays within one file system.
            next += suffix;
            OwnedFile out = createNewFile(next);
            if (out) return NextContent(std::move(next), std::move(out));
            // Only a taken name is worth another try; a missing folder or denied access would fail
            // the same way each time.
            if (errno != EEXIST) return fail(errnoText(errno));
        }
        return fail("too many temporary files exist");
    }
    NextContent(NextContent&&) noexcept = default;
    NextContent& operator=(NextContent&&) = delete;
    ~NextContent() {
        // Closed before removal, since Windows may refuse to delete a file that is still open.
        out_.reset();
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }

    Result<void> write(std::span<const std::uint8_t> bytes) {
        // These writes are buffered, so a full disk may show up only in `replace`, when the file
        // is flushed or closed.
        if (std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) != bytes.size())
            return fail(errnoText(errno ? errno : EIO));
        return {};
    }
    // Flushed, closed and renamed over `file`.
    Result<void> replace(const std::filesystem::path& file) {
        // Synced before the rename, so that the final name does not come to stand for content that
        // has not reached the disk.
        TRY(syncFile(out_.get()));
        TRY(closeFile(out_));
        std::error_code ec;
        std::filesystem::rename(path_, file, ec);
        if (ec) return fail(ioErrorText(ec));
        // Tells the destructor that there is no temporary file left to remove.
        path_.clear();
        return {};
    }

private:
    NextContent(std::filesystem::path path, OwnedFile out) : path_(std::move(path)), out_(std::move(out)) {}
    std::filesystem::path path_;  // empty once renamed
    OwnedFile out_;
};

}  // namespace

Result<void> replaceFileWith(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
    NextContent next = TRY(NextContent::create(file));
    TRY(next.write(bytes));
    return next.replace(file);
}

Result<void> replaceFileWithCopyOf(const std::filesystem::path& file, const std::filesystem::path& from) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return fail("cannot read " + pathText(from));
    NextContent next = TRY(NextContent::create(file));
    std::vector<std::uint8_t> piece(1 << 20);
    while (in) {
        in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        // The last read usually comes up short and ends the loop, yet its bytes count: 2.5 MiB
        // arrives as 1, 1 and 0.5 MiB. An exact multiple ends with a read of 0.
        if (n > 0) TRY(next.write(std::span(piece).first(n)));
    }
    // The loop also stops on a read error. Returning here destroys `next`, which removes the
    // partial copy and leaves `file` as it was.
    if (!in.eof()) return fail("cannot read " + pathText(from));
    return next.replace(file);
}

// The source is left with null and 0, so the view has a single owner.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::move(other.mapping_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this check a self-move would unmap the view and lose it.
    if (this != &other) {
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::move(other.mapping_);
    }
    return *this;
}

MappedFile::~MappedFile() {
    unmap();
}

}  // namespace solvane::platform
