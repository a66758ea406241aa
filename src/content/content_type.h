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

}  // namespace solvane
