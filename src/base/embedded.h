// Files assembled into the executable at build time with `.incbin` (see
// cmake/Embed.cmake). Each embedded file NAME defines the symbols
// solvane_embed_NAME_begin and solvane_embed_NAME_end.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

// Declares the two boundary symbols of one embedded file and defines two inline accessors for the
// bytes between them, as a span and as text. The length is the distance between the symbols, so
// both views point into the executable's own image and copy nothing. Rely on the size, since no
// terminating zero is added here. Use it at global scope, because it opens its namespace itself:
// NAME logo gives solvane::embedded::logo() and logo_text().
#define SOLVANE_DECLARE_EMBEDDED(NAME)                                                                \
    extern "C" const unsigned char solvane_embed_##NAME##_begin[];                                    \
    extern "C" const unsigned char solvane_embed_##NAME##_end[];                                      \
    namespace solvane::embedded {                                                                     \
    inline std::span<const unsigned char> NAME() {                                                    \
        return {solvane_embed_##NAME##_begin,                                                         \
                static_cast<std::size_t>(solvane_embed_##NAME##_end - solvane_embed_##NAME##_begin)}; \
    }                                                                                                 \
    inline std::string_view NAME##_text() {                                                           \
        auto bytes = NAME();                                                                          \
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};                           \
    }                                                                                                 \
    }
