#include "updater/install/debian_package.h"

#include <zlib.h>
#if SOLVANE_DEB_XZ_ZSTD
#include <lzma.h>
#include <zstd.h>
#endif

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "updater/install/elf_program.h"

namespace solvane {
namespace {

// What is read out of a package's archives at most: the control file, the
// program, and everything the data archive holds before the program (a
// package is signed, so this bounds a mistake rather than an attack).
constexpr std::size_t kMaxControlBytes = 1 << 20;
constexpr std::size_t kMaxProgramBytes = std::size_t{512} << 20;
constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{8} << 30;

using Bytes = std::span<const std::uint8_t>;

// A member of the package's `ar` archive.
struct Member {
    std::string name;
    Bytes bytes;
};

// The members of an `ar` archive ("!<arch>\n", then for each member a 60-byte
// header: name, dates and owners, decimal size, "`\n"; the data, padded to
// an even length).
Result<std::vector<Member>> arMembers(Bytes bytes) {
    constexpr std::string_view kMagic = "!<arch>\n";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!text.starts_with(kMagic)) return fail("it is not a Debian package (no ar archive)");
    std::vector<Member> members;
    std::size_t at = kMagic.size();
    while (at < text.size()) {
        if (text.size() - at < 60 || text.substr(at + 58, 2) != "`\n")
            return fail("it is not a whole Debian package (a member's header is cut short)");
        std::string name(trimmed(text.substr(at, 16)));
        if (name.ends_with('/')) name.pop_back();  // (GNU ar ends names with a slash)
        const auto size = parseDecimal(trimmed(text.substr(at + 48, 10)));
        at += 60;
        if (!size || *size > text.size() - at)
            return fail("it is not a whole Debian package (its member " + name + " is cut short)");
        members.push_back({std::move(name), bytes.subspan(at, static_cast<std::size_t>(*size))});
        at += static_cast<std::size_t>(*size) + (*size % 2);
    }
    return members;
}

// A member's bytes, unpacked as they are read.
class Unpacker {
public:
    explicit Unpacker(std::string name) : name_(std::move(name)) {}
    virtual ~Unpacker() = default;
    // Up to `out.size()` bytes; 0 at the end.
    virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;

protected:
    Error damaged() const { return fail("its " + name_ + " is damaged"); }
    Error cutShort() const { return fail("its " + name_ + " is cut short"); }
    Error notStarted(std::string_view library) const {
        return fail(std::string(library) + " could not start reading its " + name_);
    }

private:
    std::string name_;
};

class Stored final : public Unpacker {
public:
    Stored(std::string name, Bytes in) : Unpacker(std::move(name)), in_(in) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min(out.size(), in_.size());
        std::copy_n(in_.begin(), n, out.begin());
        in_ = in_.subspan(n);
        return n;
    }

private:
    Bytes in_;
};

class Gzip final : public Unpacker {
public:
    Gzip(std::string name, Bytes in) : Unpacker(std::move(name)) {
        stream_.next_in = const_cast<Bytef*>(in.data());  // (zlib does not write it)
        stream_.avail_in = static_cast<uInt>(in.size());
        ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
    }
    ~Gzip() override {
        if (ready_) inflateEnd(&stream_);
    }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!ready_) return notStarted("zlib");
        if (ended_) return std::size_t{0};
        stream_.next_out = out.data();
        stream_.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&stream_, Z_NO_FLUSH);
        if (status == Z_STREAM_END)
            ended_ = true;
        else if (status == Z_BUF_ERROR)
            return cutShort();
        else if (status != Z_OK)
            return damaged();
        const std::size_t n = out.size() - stream_.avail_out;
        if (n == 0 && !ended_) return cutShort();
        return n;
    }

private:
    z_stream stream_{};
    bool ready_ = false, ended_ = false;
};

#if SOLVANE_DEB_XZ_ZSTD
class Xz final : public Unpacker {
public:
    Xz(std::string name, Bytes in) : Unpacker(std::move(name)) {
        stream_.next_in = in.data();
        stream_.avail_in = in.size();
        ready_ = lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK;
    }
    ~Xz() override { lzma_end(&stream_); }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!ready_) return notStarted("liblzma");
        if (ended_) return std::size_t{0};
        stream_.next_out = out.data();
        stream_.avail_out = out.size();
        const lzma_ret status = lzma_code(&stream_, stream_.avail_in ? LZMA_RUN : LZMA_FINISH);
        if (status == LZMA_STREAM_END)
            ended_ = true;
        else if (status == LZMA_BUF_ERROR)
            return cutShort();
        else if (status != LZMA_OK)
            return damaged();
        const std::size_t n = out.size() - stream_.avail_out;
        if (n == 0 && !ended_ && stream_.avail_in == 0) return cutShort();
        return n;
    }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
    bool ready_ = false, ended_ = false;
};

class Zstd final : public Unpacker {
public:
    Zstd(std::string name, Bytes in)
        : Unpacker(std::move(name)), in_{in.data(), in.size(), 0}, stream_(ZSTD_createDStream()) {}
    ~Zstd() override { ZSTD_freeDStream(stream_); }
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (!stream_) return notStarted("libzstd");
        ZSTD_outBuffer buffer{out.data(), out.size(), 0};
        while (buffer.pos == 0) {
            if (in_.pos == in_.size) {
                if (!ended_) return cutShort();
                return std::size_t{0};
            }
            const std::size_t status = ZSTD_decompressStream(stream_, &buffer, &in_);
            if (ZSTD_isError(status)) return damaged();
            ended_ = status == 0;
        }
        return buffer.pos;
    }

private:
    ZSTD_inBuffer in_;
    ZSTD_DStream* stream_;
    bool ended_ = true;
};
#endif

// The member "<stem>.tar" or "<stem>.tar.<compression>", to be read unpacked.
Result<std::unique_ptr<Unpacker>> openTar(const std::vector<Member>& members, std::string_view stem) {
    for (const Member& member : members) {
        const std::string_view name = member.name;
        if (!name.starts_with(stem) || !name.substr(stem.size()).starts_with(".tar")) continue;
        const std::string_view compression = name.substr(stem.size() + 4);
        if (compression.empty()) return std::unique_ptr<Unpacker>(std::make_unique<Stored>(member.name, member.bytes));
        if (compression == ".gz") return std::unique_ptr<Unpacker>(std::make_unique<Gzip>(member.name, member.bytes));
#if SOLVANE_DEB_XZ_ZSTD
        if (compression == ".xz") return std::unique_ptr<Unpacker>(std::make_unique<Xz>(member.name, member.bytes));
        if (compression == ".zst") return std::unique_ptr<Unpacker>(std::make_unique<Zstd>(member.name, member.bytes));
#endif
        return fail("its " + member.name + " is compressed in a way this build does not read");
    }
    return fail("it is not a whole Debian package (it has no " + std::string(stem) + ".tar)");
}

// A file's name as a tar archive gives it, without "./" or "/" before it.
std::string plainName(std::string name) {
    while (name.starts_with("./") || name.starts_with("/")) name.erase(0, name.starts_with("/") ? 1 : 2);
    return name;
}

// A NUL-ended field of a tar header.
std::string field(const std::uint8_t* header, std::size_t at, std::size_t size) {
    const char* begin = reinterpret_cast<const char*>(header + at);
    return std::string(begin, std::find(begin, begin + size, '\0'));
}

// The value of a tar header's size field: octal digits, or base 256 when its
// first byte has the high bit set.
std::optional<std::uint64_t> tarSize(const std::uint8_t* header) {
    const std::uint8_t* size = header + 124;
    std::uint64_t value = 0;
    if (size[0] & 0x80) {
        for (int i = 1; i < 12; ++i) {
            if (value >> 56) return std::nullopt;
            value = (value << 8) | size[i];
        }
        return value;
    }
    int i = 0;
    while (i < 12 && size[i] == ' ') ++i;
    bool digits = false;
    for (; i < 12 && size[i] >= '0' && size[i] <= '7'; ++i, digits = true) {
        if (value >> 60) return std::nullopt;
        value = value * 8 + (size[i] - '0');
    }
    if (!digits) return std::nullopt;
    return value;
}

// The path a pax extended header gives ("<length> path=<value>\n" records).
std::optional<std::string> paxPath(std::string_view records) {
    while (!records.empty()) {
        const std::size_t space = records.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const auto length = parseDecimal(records.substr(0, space));
        if (!length || *length <= space + 1 || *length > records.size()) return std::nullopt;
        const std::string_view record = records.substr(space + 1, static_cast<std::size_t>(*length) - space - 2);
        if (record.starts_with("path=")) return std::string(record.substr(5));
        records.remove_prefix(static_cast<std::size_t>(*length));
    }
    return std::nullopt;
}

// Reads exactly `out.size()` bytes.
Result<void> readExactly(Unpacker& in, std::span<std::uint8_t> out, std::uint64_t& unpacked) {
    while (!out.empty()) {
        const std::size_t n = TRY(in.read(out));
        if (n == 0) return fail("it is not a whole Debian package (an archive inside it is cut short)");
        unpacked += n;
        if (unpacked > kMaxUnpackedBytes) return fail("an archive inside it unpacks to more than 8 GiB");
        out = out.subspan(n);
    }
    return {};
}

// The regular file `wanted` of a tar archive, at most `limit` bytes.
Result<std::vector<std::uint8_t>> tarFile(Unpacker& in, std::string_view wanted, std::size_t limit,
                                          std::string_view archive) {
    std::uint64_t unpacked = 0;
    std::uint8_t header[512];
    std::optional<std::string> longName;
    std::vector<std::uint8_t> skipped(64 * 1024);
    for (;;) {
        TRY(readExactly(in, header, unpacked));
        if (std::all_of(std::begin(header), std::end(header), [](std::uint8_t b) { return b == 0; })) break;
        const auto size = tarSize(header);
        if (!size) return fail("its " + std::string(archive) + " has a damaged header");
        const char type = static_cast<char>(header[156]);
        std::string name = field(header, 0, 100);
        if (field(header, 257, 5) == "ustar") {
            const std::string prefix = field(header, 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        if (longName) name = *std::exchange(longName, std::nullopt);
        const std::uint64_t padded = (*size + 511) / 512 * 512;
        const bool nameRecord = type == 'L' || type == 'x';
        const bool found = !nameRecord && plainName(name) == wanted && (type == '0' || type == '\0');
        if (nameRecord || found) {
            if (*size > (found ? limit : kMaxControlBytes))
                return fail("its " + std::string(wanted) + " is larger than this client reads (" +
                            std::to_string(*size) + " bytes)");
            std::vector<std::uint8_t> content(static_cast<std::size_t>(padded));
            TRY(readExactly(in, content, unpacked));
            content.resize(static_cast<std::size_t>(*size));
            if (found) return content;
            const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
            if (type == 'L')
                longName = std::string(text.substr(0, text.find('\0')));
            else if (auto path = paxPath(text))
                longName = std::move(*path);
            continue;
        }
        for (std::uint64_t left = padded; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, skipped.size()));
            TRY(readExactly(in, std::span(skipped).first(n), unpacked));
            left -= n;
        }
    }
    return fail("it holds no " + std::string(wanted));
}

// The value of a control file's field (continuation lines are not needed
// for the fields read here, and are skipped).
std::string controlField(std::string_view control, std::string_view name) {
    while (!control.empty()) {
        const std::size_t end = std::min(control.find('\n'), control.size());
        const std::string_view line = control.substr(0, end);
        control.remove_prefix(std::min(end + 1, control.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.starts_with(' ') || line.starts_with('\t')) continue;
        if (line.substr(0, colon) == name) return std::string(trimmed(line.substr(colon + 1)));
    }
    return {};
}

}  // namespace

std::string_view thisDebArchitecture() {
    return thisMachine() == ElfMachine::Aarch64 ? "arm64" : "amd64";
}

Result<DebIdentity> readDebIdentity(Bytes bytes) {
    const auto members = TRY(arMembers(bytes));
    if (members.empty() || members.front().name != "debian-binary")
        return fail("it is not a Debian package (its first member is not debian-binary)");
    DebIdentity identity;
    {
        auto control = TRY(openTar(members, "control"));
        const auto file = TRY(tarFile(*control, "control", kMaxControlBytes, "control.tar"));
        const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
        identity.package = controlField(text, "Package");
        identity.architecture = controlField(text, "Architecture");
        identity.version = controlField(text, "Version");
    }
    auto data = TRY(openTar(members, "data"));
    const auto program = TRY(tarFile(*data, kDebProgramPath, kMaxProgramBytes, "data.tar"));
    auto carried = readProgramIdentity(program);
    if (!carried) return fail("its " + std::string(kDebProgramPath) + ": " + carried.error());
    identity.program = std::move(*carried);
    return identity;
}

std::optional<std::string> debMismatch(const DebIdentity& package, const ProgramIdentity& running,
                                       std::string_view offeredVersion) {
    if (package.package != kDebPackageName)
        return "it is the package " + package.package + ", not " + std::string(kDebPackageName);
    if (package.architecture != thisDebArchitecture())
        return "it is a package for " + package.architecture + ", not " + std::string(thisDebArchitecture());
    if (package.version != offeredVersion) return "it is the package of version " + package.version;
    // Its program is what the package manager will install: a .deb's own.
    ProgramIdentity debCopy = running;
    debCopy.kindMarker = "DEB";
    if (auto why = programMismatch(package.program, debCopy, offeredVersion))
        return "its " + std::string(kDebProgramPath) + ": " + *why;
    return std::nullopt;
}

Result<void> checkDebIdentity(const DebIdentity& package, const ProgramIdentity& running,
                              std::string_view offeredVersion) {
    if (auto why = debMismatch(package, running, offeredVersion)) return notTheOfferedRelease(offeredVersion, *why);
    return {};
}

}  // namespace solvane
