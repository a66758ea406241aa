/*
 * Converts text between UTF-8, UTF-16 and code points, and settles what becomes of malformed
 * input. UTF-8 is read through step(), which judges the next sequence and says how far to advance,
 * at least one byte, so the loops always end. The UTF-16 conversions share fromUtf16 and
 * utf8ToUtf16; the public functions only choose between replacing, keeping and escaping what
 * doesn't fit. The alphanumeric test at the end stands apart and uses a table of ranges.
 */
#include "base/utf8.h"

#include <algorithm>
#include <iterator>

namespace solvane {
namespace {

// One step over UTF-8 at `i`: a valid sequence with its code point and
// length, or an invalid one with the length of its maximal valid prefix
// (at least 1), which stands for one U+FFFD.
struct Step {
    bool valid;
    std::size_t length;
    char32_t code;
};

// `surrogates`: encoded surrogates (ED A0..BF xx) are read as code points too
// (generalised UTF-8, which carries unpaired UTF-16 units).
Step step(std::string_view bytes, std::size_t i, bool surrogates = false) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return {true, 1, c};
    std::size_t need;
    // Narrowed below where the bit pattern alone would admit too much: overlong forms after E0 and
    // F0, surrogates after ED, and values above U+10FFFF after F4.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
        need = 2;
    else if (c == 0xED) {
        need = 2;
        hi = surrogates ? 0xBF : 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
        need = 2;
    else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        // A continuation byte without a lead, C0, C1 and F5 upwards can't start a sequence.
        return {false, 1, 0};
    }
    // Keeps the lead byte's 5, 4 or 3 payload bits for one, two or three bytes to follow. For E2
    // 82 AC, code goes from 2 to 82 to 20AC in hex.
    char32_t code = c & (0x3F >> need);
    std::size_t k = 1;
    for (; k <= need && i + k < bytes.size(); ++k) {
        const unsigned char n = byte(i + k);
        const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
        if (n < low || n > high) break;
        code = (code << 6) | (n & 0x3F);
    }
    if (k == need + 1) return {true, need + 1, code};
    // The byte that broke the sequence isn't counted, so it is read next as a new start: E2 82 41
    // gives length 2, and the 41 survives.
    return {false, k, 0};
}

}  // namespace

std::string utf8Lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step s = step(bytes, i);
        if (s.valid)
            out.append(bytes.substr(i, s.length));
        else
            out += kReplacement;
        i += s.length;
    }
    return out;
}

std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step s = step(bytes, i);
        if (!s.valid) return std::nullopt;
        out += s.code;
        i += s.length;
    }
    return out;
}

namespace {

// Doesn't refuse surrogates: D800 is written as ED A0 80, which utf16Exact relies on and step()
// reads back when its surrogates flag is set.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

namespace {

std::string fromUtf16(std::u16string_view units, bool keepUnpaired) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (isHighSurrogate(u) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            // Each half carries ten bits: in hex, D83D DE00 gives 10000 + F400 + 200 = 1F600. The
            // low half is used up here, hence the extra ++i.
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (!keepUnpaired && (isHighSurrogate(u) || isLowSurrogate(u))) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

// What an invalid sequence becomes: one U+FFFD, or each of its bytes escaped.
enum class Invalid { Replaced, Escaped };

std::u16string utf8ToUtf16(std::string_view bytes, bool surrogates, Invalid invalid = Invalid::Replaced) {
    std::u16string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Step s = step(bytes, i, surrogates);
        if (!s.valid && invalid == Invalid::Escaped) {
            // Bytes of an invalid sequence are all 80 or higher, so they land in DC80 to DCFF.
            // With surrogates false, valid input yields no lone low surrogate, so the escapes stay
            // distinct from real text.
            for (std::size_t k = 0; k < s.length; ++k)
                out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[i + k]));
            i += s.length;
            continue;
        }
        const char32_t c = s.valid ? s.code : 0xFFFD;
        if (c >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += s.length;
    }
    return out;
}

}  // namespace

std::string utf16Lossy(std::u16string_view units) {
    return fromUtf16(units, false);
}

// toUtf16Exact turns the result back into the same units, unpaired ones included.
std::string utf16Exact(std::u16string_view units) {
    return fromUtf16(units, true);
}

std::u16string toUtf16(std::string_view bytes) {
    return utf8ToUtf16(bytes, false);
}

std::u16string toUtf16Exact(std::string_view bytes) {
    return utf8ToUtf16(bytes, true);
}

std::u16string toUtf16Escaped(std::string_view bytes) {
    return utf8ToUtf16(bytes, false, Invalid::Escaped);
}

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

constexpr CodePointRange kAlphanumeric[] = {
#include "base/alnum_table.inc"
};

}  // namespace

bool isUnicodeAlphanumeric(char32_t c) {
    // One table for every build, so that a name one system accepts is
    // accepted by the other (the Windows C library knows only the basic plane).
    const auto* end = std::end(kAlphanumeric);
    // Finds the first range that starts beyond c, so only the one before it can hold c. This needs
    // the table sorted and free of overlaps. If c lies before the first range, there is no
    // previous one to look at.
    const auto* it = std::upper_bound(std::begin(kAlphanumeric), end, c,
                                      [](char32_t value, const CodePointRange& r) { return value < r.first; });
    return it != std::begin(kAlphanumeric) && c <= std::prev(it)->last;
}

}  // namespace solvane
