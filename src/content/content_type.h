// Content types of local content: by file signature first, then by the
// request path's extension, else "text/html".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace solvane {

struct FileSignature {
    std::string_view mime;
    bool (*matches)(std::span<const std::uint8_t> body);
};

// The 96 signatures, in the order they are tried.
std::span<const FileSignature> fileSignatures();

// The type the first matching signature gives, or empty.
std::string_view typeBySignature(std::span<const std::uint8_t> body);
// The type for an extension (text after the last "."), or "text/html".
std::string_view typeByExtension(std::string_view path);
// Signature (skipped for ".svg" paths), then extension.
std::string_view contentTypeFor(std::span<const std::uint8_t> body, std::string_view requestPath);

// The signatures read at most the first MiB of a body, and most bodies tell
// their type from far less: of a body that begins with `head`, how many
// leading bytes the signatures may read (`kSignatureBytes`, unless `head` is
// an OLE compound file, whose streams are looked for in the first MiB, or is
// all blanks so far, before which an HTML tag may still come). The type of
// that many leading bytes is the type of the whole body.
inline constexpr std::size_t kSignatureBytes = 64 * 1024;
inline constexpr std::size_t kMostSignatureBytes = 1u << 20;
std::size_t signatureBytesFor(std::span<const std::uint8_t> head);

}  // namespace solvane
