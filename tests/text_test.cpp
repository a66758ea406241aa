// Text from outside: UTF-8 read leniently, and the UTF-16 of the Windows
// command line and file names.
#include <gtest/gtest.h>

#include "base/utf8.h"

namespace solvane {
namespace {

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
    struct Case {
        std::string in, out;
    };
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
    EXPECT_EQ(toUtf16("a\xFF"), (std::u16string{u'a', char16_t(0xFFFD)}));
}

}  // namespace
}  // namespace solvane
