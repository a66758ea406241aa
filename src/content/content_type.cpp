/*
 * Guesses the MIME type of a file from its leading bytes, with the request path's extension as the
 * fallback. The core is an ordered table pairing a type with a test on the bytes; the helpers
 * above it read magic numbers at fixed offsets or search a bounded prefix for containers that
 * share one magic. contentTypeFor walks that table first and asks the extension table when no row
 * matches. signatureBytesFor serves callers that hold just the head of a file, so its answers
 * depend on how far the tests read. The tables are constant and the functions keep no state
 * between calls.
 */
#include "content/content_type.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace solvane {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The size check comes first, so a short or empty body gives false and memcmp stays within the
// buffer. Bytes are compared raw, which lets magics hold values above 0x7F whatever the sign of
// char.
bool at(Bytes b, std::size_t offset, std::string_view magic) {
    return b.size() >= offset + magic.size() && std::memcmp(b.data() + offset, magic.data(), magic.size()) == 0;
}
// A plain literal becomes a string_view that ends at its first NUL. A magic containing a zero byte
// therefore needs the sv suffix: without it "\0asm" would be an empty view, which matches every
// body.
bool starts(Bytes b, std::string_view magic) {
    return at(b, 0, magic);
}

// "....ftyp<brand>" containers (ISO base media).
bool ftyp(Bytes b, std::initializer_list<std::string_view> brands) {
    // Bytes 0 to 3 hold the box size, which varies, so they are not looked at. The major brand
    // fills bytes 8 to 11, hence the 12; the compatible brands after it are not consulted.
    if (!at(b, 4, "ftyp") || b.size() < 12) return false;
    for (auto brand : brands)
        if (at(b, 8, brand)) return true;
    return false;
}

// A ZIP archive whose first member is `mimetype` holding `type` (OpenDocument,
// EPUB, OpenRaster).
bool zipMimetype(Bytes b, std::string_view type) {
    // A local file header has 30 fixed bytes and then the name. "mimetype" is 8 long, so the
    // content starts at 38, provided the member is stored uncompressed and has no extra field. The
    // comparison is by prefix: a longer type that begins with `type` matches too.
    return starts(b, "PK\x03\x04") && at(b, 30, "mimetype") && at(b, 38, type);
}

// Office Open XML: the first member is one of the package's own parts; the
// kind is told by the folder that follows.
bool ooxml(Bytes b, std::string_view folder) {
    if (!starts(b, "PK\x03\x04")) return false;
    // Requiring a known first name keeps an ordinary ZIP that merely contains such a folder
    // further in from being taken for a document. An archive turned away here can still match the
    // plain ZIP row later.
    if (!(at(b, 30, "[Content_Types].xml") || at(b, 30, "_rels/.rels") || at(b, 30, "docProps") || at(b, 30, "word/") ||
          at(b, 30, "xl/") || at(b, 30, "ppt/")))
        return false;
    // Member names stand uncompressed in the headers, so a byte search finds the folder without
    // parsing the archive. The cap bounds the cost on large files; a folder first named beyond 64
    // KiB goes unseen.
    const std::size_t limit = std::min<std::size_t>(b.size(), 64 * 1024);
    const auto* begin = b.data();
    return std::search(begin, begin + limit, folder.begin(), folder.end()) != begin + limit;
}

// Shared by three users: oleStream as its gate, the generic storage row near the table's end, and
// signatureBytesFor, which asks for a longer head when this holds.
bool ole(Bytes b) {
    return starts(b, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
}

// An OLE compound file that holds a stream of the given name (UTF-16LE in
// the directory).
bool oleStream(Bytes b, std::string_view name) {
    if (!ole(b)) return false;
    // Widening puts a zero after each character, which is right for ASCII names: "Book" becomes 42
    // 00 6F 00 6F 00 6B 00. The search compares unsigned bytes with char, so a name with
    // characters above 0x7F could fail to match where char is signed.
    std::string wide;
    for (char c : name) {
        wide += c;
        wide += '\0';
    }
    // The directory can lie anywhere in a compound file, so the search covers up to 1 MiB instead
    // of a fixed offset. A caller passing a shorter head may get the generic storage type instead
    // of the Office one.
    const std::size_t limit = std::min<std::size_t>(b.size(), 1 << 20);
    const auto* begin = b.data();
    return std::search(begin, begin + limit, wide.begin(), wide.end()) != begin + limit;
}

// Bytes 4 to 7 are the chunk size and differ from file to file, so they are skipped.
bool riff(Bytes b, std::string_view kind) {
    return starts(b, "RIFF") && at(b, 8, kind);
}

bool ebml(Bytes b, std::string_view docType) {
    if (!starts(b, "\x1A\x45\xDF\xA3")) return false;
    // Matroska and WebM share the EBML magic and differ in the DocType string of the header. It is
    // searched for, not parsed, because the elements before it vary in length.
    const std::size_t limit = std::min<std::size_t>(b.size(), 4096);
    const auto* begin = b.data();
    return std::search(begin, begin + limit, docType.begin(), docType.end()) != begin + limit;
}

bool isZip(Bytes b) {
    // The three pairs are a local file header (3, 4), the end record that is all an empty archive
    // has (5, 6), and the marker of a split archive (7, 8).
    if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
        ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
        return true;
    return b.size() >= 8 && starts(b, "PK00PK\x03\x04");
}

bool isHtml(Bytes b) {
    // Entries must be upper case, since the input is folded to upper case before the comparison.
    static constexpr std::array<std::string_view, 17> kTags = {
        "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
    std::size_t i = 0;
    while (i < b.size() && (b[i] == '\t' || b[i] == '\n' || b[i] == '\f' || b[i] == '\r' || b[i] == ' ')) ++i;
    for (auto tag : kTags) {
        // Tags are not sorted by length, so one that does not fit must not end the loop: in "<b>"
        // the doctype is too long, yet "<B" plus its following character takes exactly the 3
        // bytes.
        if (b.size() < i + tag.size() + 1) continue;
        bool same = true;
        for (std::size_t k = 0; k < tag.size() && same; ++k) {
            std::uint8_t c = b[i + k];
            if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
            same = c == static_cast<std::uint8_t>(tag[k]);
        }
        // The character after the tag must be a space or ">", which stops "<A" from matching
        // "<article>" and "<B" from matching "<body>".
        const std::uint8_t next = b[i + tag.size()];
        if (same && (next == ' ' || next == '>')) return true;
    }
    return false;
}

bool isMp3(Bytes b) {
    return starts(b, "ID3") || (b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xFB || b[1] == 0xF3 || b[1] == 0xF2));
}

bool isEot(Bytes b) {
    // Byte 35 is the highest index read, so 36 bytes are enough for all the tests below.
    if (b.size() < 36 || b[34] != 0x4C || b[35] != 0x50) return false;
    return (b[8] == 2 && b[9] == 0 && b[10] == 1) || (b[8] == 1 && b[9] == 0 && b[10] == 0) ||
           (b[8] == 2 && b[9] == 0 && b[10] == 2);
}

using namespace std::string_view_literals;

// Row order is part of the meaning, as the first match wins. Narrow tests stand before the broad
// ones that would also accept their files: CR2 before TIFF, Opus before Ogg, Debian packages
// before Unix archives, document formats before ZIP and OLE storage. The size must equal the
// number of rows; a larger one would leave rows without a test to call. Literals are split after
// "\x7F" and "\xFD" because the next character is a hex digit and would join the escape.
const std::array<FileSignature, 96> kSignatures = {{
    {"application/wasm", [](Bytes b) { return starts(b, "\0asm\x01\0\0\0"sv); }},
    {"application/x-executable", [](Bytes b) { return starts(b, "\x7F" "ELF"); }},
    {"application/vnd.microsoft.portable-executable", [](Bytes b) { return starts(b, "MZ"); }},  // executable
    {"application/vnd.microsoft.portable-executable", [](Bytes b) { return starts(b, "MZ"); }},  // library
    {"application/java", [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE") && b.size() >= 8 && b[7] > 0x20; }},
    {"application/x-llvm", [](Bytes b) { return starts(b, "BC\xC0\xDE") || starts(b, "\xDE\xC0\x17\x0B"); }},
    {"application/x-mach-binary",
     [](Bytes b) {
         // Covers 32-bit and 64-bit files in both byte orders, then universal binaries. Those
         // share CA FE BA BE with Java classes, whose earlier row takes files with byte 7 above
         // 0x20. A universal binary with two architectures has 2 there and so reaches this row.
         return starts(b, "\xFE\xED\xFA\xCE") || starts(b, "\xFE\xED\xFA\xCF") || starts(b, "\xCE\xFA\xED\xFE") ||
                starts(b, "\xCF\xFA\xED\xFE") || starts(b, "\xCA\xFE\xBA\xBE");
     }},
    {"application/vnd.android.dex", [](Bytes b) { return starts(b, "dex\n") && b.size() >= 36 && b[7] == 0; }},
    {"application/vnd.android.dey", [](Bytes b) { return starts(b, "dey\n") && b.size() >= 8 && b[7] == 0; }},
    {"application/x-x509-ca-cert", [](Bytes b) { return starts(b, "\x30\x82") && at(b, 4, "\x30\x82"); }},
    {"application/x-executable", [](Bytes b) { return starts(b, "\x4C\x01"sv) || starts(b, "\x64\x86"sv); }},
    {"application/x-x509-ca-cert", [](Bytes b) { return starts(b, "-----BEGIN CERTIFICATE-----"); }},
    {"application/epub+zip", [](Bytes b) { return zipMimetype(b, "application/epub+zip"); }},
    {"application/x-mobipocket-ebook", [](Bytes b) { return at(b, 60, "BOOKMOBI"); }},
    {"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    {"image/jp2", [](Bytes b) { return starts(b, "\0\0\0\x0CjP  \r\n\x87\n"sv); }},
    {"image/png", [](Bytes b) { return starts(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](Bytes b) { return starts(b, "GIF8"); }},
    {"image/webp", [](Bytes b) { return riff(b, "WEBP"); }},
    {"image/x-canon-cr2", [](Bytes b) { return (starts(b, "II*\0"sv) || starts(b, "MM\0*"sv)) && at(b, 8, "CR"); }},
    {"image/tiff", [](Bytes b) { return starts(b, "II*\0"sv) || starts(b, "MM\0*"sv); }},
    {"image/bmp", [](Bytes b) { return starts(b, "BM") && b.size() >= 14; }},
    {"image/vnd.ms-photo", [](Bytes b) { return starts(b, "II\xBC"); }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return starts(b, "8BPS"); }},
    {"image/vnd.microsoft.icon", [](Bytes b) { return starts(b, "\0\0\x01\0"sv) && b.size() >= 6 && b[4] != 0; }},
    {"image/heif", [](Bytes b) { return ftyp(b, {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}); }},
    {"image/avif", [](Bytes b) { return ftyp(b, {"avif", "avis"}); }},
    {"image/jxl", [](Bytes b) { return starts(b, "\xFF\x0A") || starts(b, "\0\0\0\x0CJXL \r\n\x87\n"sv); }},
    {"image/openraster", [](Bytes b) { return zipMimetype(b, "image/openraster"); }},
    {"image/vnd.djvu", [](Bytes b) { return starts(b, "AT&TFORM") && at(b, 12, "DJV"); }},
    {"video/mp4",
     [](Bytes b) {
         // Brands are four characters with trailing spaces counting. "M4V ", "M4A " and "qt  " are
         // absent because they have rows of their own.
         return ftyp(b, {"avc1", "dash", "iso2", "iso3", "iso4", "iso5", "iso6", "isom", "mmp4", "mp41", "mp42",
                         "mp4v", "mp71", "MSNV", "NDAS", "NDSC", "NDSH", "NDSM", "NDSP", "NDSS", "NDXC", "NDXH",
                         "NDXM", "NDXP", "NDXS", "F4V ", "F4P "});
     }},
    {"video/x-m4v", [](Bytes b) { return ftyp(b, {"M4V ", "M4VH", "M4VP"}); }},
    {"video/x-matroska", [](Bytes b) { return ebml(b, "matroska"); }},
    {"video/webm", [](Bytes b) { return ebml(b, "webm"); }},
    {"video/quicktime", [](Bytes b) { return ftyp(b, {"qt  "}) || at(b, 4, "moov") || at(b, 4, "mdat"); }},
    {"video/x-msvideo", [](Bytes b) { return riff(b, "AVI "); }},
    {"video/x-ms-wmv", [](Bytes b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9"); }},
    {"video/mpeg", [](Bytes b) { return starts(b, "\0\0\x01\xBA"sv) || starts(b, "\0\0\x01\xB3"sv); }},
    {"video/x-flv", [](Bytes b) { return starts(b, "FLV\x01"); }},
    {"audio/midi", [](Bytes b) { return starts(b, "MThd"); }},
    {"audio/mpeg", isMp3},
    {"audio/m4a", [](Bytes b) { return ftyp(b, {"M4A "}); }},
    {"audio/opus", [](Bytes b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](Bytes b) { return starts(b, "OggS"); }},
    {"audio/x-flac", [](Bytes b) { return starts(b, "fLaC"); }},
    {"audio/x-wav", [](Bytes b) { return riff(b, "WAVE"); }},
    {"audio/amr", [](Bytes b) { return starts(b, "#!AMR\n"); }},
    {"audio/aac", [](Bytes b) { return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xF1 || b[1] == 0xF9); }},
    {"audio/x-aiff", [](Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
    {"audio/x-dsf", [](Bytes b) { return starts(b, "DSD "); }},
    {"audio/x-ape", [](Bytes b) { return starts(b, "MAC "); }},
    {"application/font-woff", [](Bytes b) { return starts(b, "wOFF"); }},
    {"application/font-woff", [](Bytes b) { return starts(b, "wOF2"); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "\0\x01\0\0\0"sv); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "OTTO"); }},
    {"application/msword", [](Bytes b) { return starts(b, "\xDB\xA5\x2D\0"sv) || oleStream(b, "WordDocument"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return ooxml(b, "word/"); }},
    {"application/vnd.ms-excel", [](Bytes b) { return oleStream(b, "Workbook") || oleStream(b, "Book"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", [](Bytes b) { return ooxml(b, "xl/"); }},
    {"application/vnd.ms-powerpoint", [](Bytes b) { return oleStream(b, "PowerPoint Document"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return ooxml(b, "ppt/"); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return zipMimetype(b, "application/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) { return zipMimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) { return zipMimetype(b, "application/vnd.oasis.opendocument.presentation"); }},
    {"application/epub+zip", [](Bytes b) { return zipMimetype(b, "application/epub+zip"); }},
    {"application/zip", isZip},
    {"application/x-tar", [](Bytes b) { return at(b, 257, "ustar"); }},
    {"application/x-par2", [](Bytes b) { return starts(b, "PAR2\0PKT"sv); }},
    {"application/vnd.rar", [](Bytes b) { return starts(b, "Rar!\x1A\x07\0"sv) || starts(b, "Rar!\x1A\x07\x01\0"sv); }},
    {"application/gzip", [](Bytes b) { return starts(b, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](Bytes b) { return starts(b, "BZh"); }},
    {"application/vnd.bzip3", [](Bytes b) { return starts(b, "BZ3v1"); }},
    {"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](Bytes b) { return starts(b, "\xFD" "7zXZ\0"sv); }},
    {"application/pdf", [](Bytes b) { return starts(b, "%PDF"); }},
    {"application/x-shockwave-flash", [](Bytes b) { return starts(b, "CWS") || starts(b, "FWS") || starts(b, "ZWS"); }},
    {"application/rtf", [](Bytes b) { return starts(b, "{\\rtf"); }},
    {"application/octet-stream", isEot},
    {"application/postscript", [](Bytes b) { return starts(b, "%!"); }},
    {"application/vnd.sqlite3", [](Bytes b) { return starts(b, "SQLite format 3\0"sv); }},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    {"application/x-google-chrome-extension", [](Bytes b) { return starts(b, "Cr24"); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return starts(b, "MSCF") || starts(b, "ISc("); }},
    {"application/vnd.debian.binary-package", [](Bytes b) { return starts(b, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](Bytes b) { return starts(b, "!<arch>"); }},
    {"application/x-compress", [](Bytes b) { return starts(b, "\x1F\xA0") || starts(b, "\x1F\x9D"); }},
    {"application/x-lzip", [](Bytes b) { return starts(b, "LZIP"); }},
    {"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB") && b.size() > 96; }},
    {"application/dicom", [](Bytes b) { return at(b, 128, "DICM"); }},
    {"application/zstd",
     [](Bytes b) {
         // The second form is a skippable frame, whose first byte may be 0x50 to 0x5F; the mask
         // ignores the low four bits.
         return starts(b, "\x28\xB5\x2F\xFD") ||
                (b.size() >= 4 && (b[0] & 0xF0) == 0x50 && b[1] == 0x2A && b[2] == 0x4D && b[3] == 0x18);
     }},
    {"application/x-lz4", [](Bytes b) { return starts(b, "\x04\x22\x4D\x18"); }},
    {"application/x-ole-storage", ole},
    {"application/x-cpio",
     [](Bytes b) {
         // The first three are the ASCII variants. The last two are the binary variant's octal
         // 070707, which is 0x71C7, in either byte order.
         return starts(b, "070707") || starts(b, "070701") || starts(b, "070702") || starts(b, "\xC7\x71") ||
                starts(b, "\x71\xC7");
     }},
    {"text/html", isHtml},
    {"text/xml", [](Bytes b) { return starts(b, "<?xml ") || starts(b, "\xEF\xBB\xBF<?xml "); }},
    {"text/x-shellscript", [](Bytes b) { return starts(b, "#!"); }},
}};

struct Extension {
    std::string_view ext, mime;
};
// Extensions are written without the dot and compared exactly, so case matters. None occurs twice,
// so the order of rows has no effect.
constexpr std::array<Extension, 16> kExtensions = {{
    {"bin", "application/octet-stream"},
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
}};

}  // namespace

std::span<const FileSignature> fileSignatures() {
    return kSignatures;
}

// An empty result means that no row matched, as for an empty body.
std::string_view typeBySignature(std::span<const std::uint8_t> body) {
    for (const auto& sig : kSignatures)
        if (sig.matches(body)) return sig.mime;
    return {};
}

std::string_view typeByExtension(std::string_view path) {
    const auto dot = path.rfind('.');
    // Text after the last dot counts: "/downloads/latest.json" gives "json". With no dot the whole
    // path is compared, so "/about" matches nothing and gets the default below.
    const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
    for (const auto& e : kExtensions)
        if (e.ext == ext) return e.mime;
    return "text/html";
}

std::size_t signatureBytesFor(std::span<const std::uint8_t> head) {
    // oleStream may have to search far into the file to tell Word, Excel and PowerPoint apart, so
    // the larger amount is asked for.
    if (ole(head)) return kMostSignatureBytes;
    // HTML's tags are looked for after the blanks (the longest tag with the
    // character after it: 15 bytes).
    std::size_t i = 0;
    while (i < head.size() &&
           (head[i] == '\t' || head[i] == '\n' || head[i] == '\f' || head[i] == '\r' || head[i] == ' '))
        ++i;
    // With i blanks, the longest tag and its next character end at i + 15, so 16 leaves a byte to
    // spare. A head of nothing but blanks leaves i at its full length. For a head to give the same
    // type as the whole body, kSignatureBytes must also reach ooxml's 64 KiB and
    // kMostSignatureBytes oleStream's 1 MiB; keep them in step with those limits.
    if (i + 16 > kSignatureBytes) return kMostSignatureBytes;
    return kSignatureBytes;
}

std::string_view contentTypeFor(std::span<const std::uint8_t> body, std::string_view requestPath) {
    // An SVG often opens with an XML declaration, which the table would report as text/xml, so its
    // extension decides. For other paths the bytes outrank the name: a ".txt" that starts with
    // "%PDF" is served as application/pdf.
    if (!requestPath.ends_with(".svg"))
        if (auto t = typeBySignature(body); !t.empty()) return t;
    // Formats without a magic number, such as CSS, JavaScript and JSON, normally end up here.
    return typeByExtension(requestPath);
}

}  // namespace solvane
