// Text from outside: UTF-8 read leniently, and the UTF-16 of the Windows
// command line and file names.
#include <gtest/gtest.h>

#include "base/utf8.h"

#ifndef _WIN32
#include <locale.h>
#include <wctype.h>
#endif

namespace solvane {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
    struct Case {
        std::string in, out;
    };
    // The count depends on where decoding fails. E2 82 is a valid beginning cut short, so it
    // yields one replacement; A0 may not follow ED, so ED A0 80 fails at each byte and yields
    // three. Literals are split after \xFF because the b would otherwise be read as another hex
    // digit.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xF0\x9F\x8E\x89", "\xF0\x9F\x8E\x89"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8Lossy(c.in), c.out) << c.in;
}

TEST(Utf16, PairsJoinAndLoneSurrogatesBecomeReplacements) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    // U+1F389 is stored as D83C DF89: less 0x10000 it is F389, whose upper bits give 3C and lower
    // ten bits 389. A low surrogate before a high one does not join, hence two replacements. Lone
    // surrogates are built from numbers because a literal cannot escape them.
    const Case cases[] = {
        {u"setup.exe", "setup.exe"},
        {u"Anim\u00e9", "Anim\xC3\xA9"},
        {u"\U0001F389", "\xF0\x9F\x8E\x89"},
        {std::u16string{u'a', char16_t(0xD800), u'b'},
         "a\xEF\xBF\xBD"
         "b"},
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::u16string{char16_t(0xD83C)}, "\xEF\xBF\xBD"},  // a high surrogate at the end
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Lossy(c.in), c.out);
}

TEST(Utf16, RoundTripsValidTextAndReplacesInvalid) {
    for (const std::string text : {"", "C:\\Users\\Zo\xC3\xA9\\AppData", "\xF0\x9F\x8E\x89 \xE6\x97\xA5"})
        EXPECT_EQ(utf16Lossy(toUtf16(text)), text);
    // Invalid bytes do not survive the trip: FF becomes U+FFFD, which would return as EF BF BD.
    EXPECT_EQ(toUtf16("a\xFF"), (std::u16string{u'a', char16_t(0xFFFD)}));
}

TEST(Utf16, ExactFormCarriesUnpairedSurrogatesBothWays) {
    const std::u16string cases[] = {
        u"",
        u"Vid\u00e9os\\\U0001F389.mkv",
        {u'a', char16_t(0xD800), u'b'},
        {char16_t(0xDC00), char16_t(0xD800)},
        {char16_t(0xD83C)},
    };
    for (const auto& units : cases) EXPECT_EQ(toUtf16Exact(utf16Exact(units)), units);
    // D800 is written in the three-byte pattern as ED A0 80, which utf8Lossy would turn into three
    // replacements. Text in this form therefore has to go back through toUtf16Exact.
    EXPECT_EQ(utf16Exact(std::u16string{u'a', char16_t(0xD800)}), "a\xED\xA0\x80");
    EXPECT_EQ(toUtf16Exact("a\xFF"), (std::u16string{u'a', char16_t(0xFFFD)}));  // still no other invalid bytes
}

TEST(Alphanumeric, SameAnswerOnEverySystemBeyondTheBasicPlane) {
    struct Case {
        char32_t c;
        bool alnum;
    };
    // These samples also run on Windows, where the full comparison below is left out.
    const Case cases[] = {{U'a', true},           {U'_', false},      {U'\u00e9', true},     {U'\u65e5', true},
                          {U'\u0661', true},      {U'\u2603', false}, {U'\U0001D400', true}, {U'\U00020000', true},
                          {U'\U0001F389', false}, {0x10FFFF, false}};
    for (const auto& c : cases) EXPECT_EQ(isUnicodeAlphanumeric(c.c), c.alnum) << std::hex << std::uint32_t(c.c);
#ifndef _WIN32
    // The table is the C library's own classification, every code point of it.
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // A system without this locale fails here, before anything is compared against a null locale.
    ASSERT_TRUE(utf8);
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are halves of UTF-16 pairs, not characters, so they are skipped.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        // iswalnum_l may return any nonzero value for a match, so it is reduced to a bool first.
        // The assertion stops at the first difference instead of reporting possibly thousands.
        ASSERT_EQ(isUnicodeAlphanumeric(c), iswalnum_l(static_cast<wint_t>(c), utf8) != 0)
            << std::hex << std::uint32_t(c) << ": run tools/make_alnum_table.py";
    }
    freelocale(utf8);
#endif
}

}  // namespace
}  // namespace solvane
