#include "base/file_io.h"

#include <cerrno>
#include <fstream>

#include "base/utf8.h"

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

std::string genericPathText(const std::filesystem::path& path) {
    const auto u8 = path.generic_u8string();
    return std::string(u8.begin(), u8.end());
}

Result<std::filesystem::path> pathFromText(std::string_view text) {
    if (!decodeUtf8(text)) return fail("the path is not UTF-8 text");
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

Result<ByteBuffer> readWholeFile(const std::filesystem::path& file, std::uint64_t limit) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot open " + pathText(file));
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0) return fail("cannot read " + pathText(file));
    // Checked before the buffer is allocated, so an oversized file costs no memory; a length equal
    // to the limit passes.
    if (static_cast<std::uint64_t>(length) > limit)
        return fail(pathText(file) + " is larger than " + std::to_string(limit) + " bytes");
    in.seekg(0, std::ios::beg);
    ByteBuffer bytes;
    bytes.resizeUninitialized(static_cast<std::size_t>(length));
    in.read(reinterpret_cast<char*>(bytes.data()), length);
    // Catches a file that shrank after it was measured; bytes added since then are simply not
    // read.
    if (in.gcount() != length) return fail(pathText(file) + " changed while it was read");
    return bytes;
}

void closeStream(std::FILE* file) {
    std::fclose(file);
}

Result<void> closeFile(OwnedFile& file) {
    if (!file) return {};
    if (std::fclose(file.release()) != 0) return fail(errnoText(errno ? errno : EIO));
    return {};
}

}  // namespace solvane
