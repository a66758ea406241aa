// The one-pass JSON check and its members: it must never accept what the
// reader refuses, and a member's text must be what the reader would read.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_scan.h"

using namespace solvane;

namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(JsonScan, AcceptsWhatTheReaderReadsAndRefusesWhatItRefuses) {
    struct Case {
        const char* name;
        std::string text;
        bool scanned;
    };
    const std::vector<Case> cases = {
        {"object", R"( {"a": [1, -2.5e+3, true, false, null], "b": {"c": ""}} )", true},
        {"escapes", R"("\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")", true},
        {"UTF-8 of every length", "\"\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
        {"numbers", "[0, -0, 0.5, 1E2, 1e-2, 123456789012345678901234567890]", true},
        {"deepest nesting", nested(kMaxJsonDepth), true},
        {"too deep", nested(kMaxJsonDepth + 1), false},
        {"lone high surrogate", R"("\ud83d")", false},
        {"high surrogate before text", R"("\ud83dx")", false},
        {"lone low surrogate", R"("\ude00")", false},
        {"bad escape", R"("\x")", false},
        {"short \\u", R"("\u12")", false},
        {"control character", "\"a\x01\"", false},
        {"overlong UTF-8", "\"\xc0\x80\"", false},
        {"UTF-8 surrogate", "\"\xed\xa0\x80\"", false},
        {"beyond U+10FFFF", "\"\xf4\x90\x80\x80\"", false},
        {"cut UTF-8", "\"\xe2\x82\"", false},
        {"leading zero", "01", false},
        {"bare point", "1.", false},
        {"bare minus", "-", false},
        {"overflowing number", "1e400", false},
        {"trailing comma", "[1,]", false},
        {"trailing text", "{} x", false},
        {"two values", "1 2", false},
        {"unquoted key", "{a: 1}", false},
        {"single quotes", "'a'", false},
        {"empty", "", false},
        {"cut object", R"({"a":)", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scanJson(c.text, nullptr), c.scanned) << c.name;
        if (c.scanned) {
            EXPECT_TRUE(parseJson(c.text).ok()) << c.name;
        }
    }
    // What it leaves to the reader, which reads it: a byte order mark, and a
    // number too small for a double.
    for (const std::string& text : {std::string("\xef\xbb\xbf{}"), std::string("1e-400")}) {
        EXPECT_FALSE(scanJson(text, nullptr)) << text;
        EXPECT_TRUE(parseJson(text).ok()) << text;
    }
}

TEST(JsonScan, MembersAreTheTextTheReaderWouldRead) {
    const std::string text =
        R"({"cmd":"x", "payload" : {"event":"e","payload":[{"deep":{"n":1}}],"k\u0065y":2}, "n":1, "n":2,)"
        R"( "list":[{"inner":1}]})";
    auto object = JsonObjectText::read(text);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->member("cmd"), std::optional<std::string_view>(R"("x")"));
    EXPECT_EQ(object->member("n"), std::optional<std::string_view>("2"));  // the last one, as the reader keeps
    EXPECT_FALSE(object->member("inner"));                                 // inside an array: not a member
    EXPECT_FALSE(object->member("event"));                                 // a member of a member
    EXPECT_FALSE(object->object("list"));

    auto payload = object->object("payload");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->member("payload"), std::optional<std::string_view>(R"([{"deep":{"n":1}}])"));
    EXPECT_EQ(payload->member("key"), std::optional<std::string_view>("2"));  // an escaped key, by what it says
    EXPECT_FALSE(payload->member("cmd"));
    EXPECT_FALSE(payload->member("deep"));
    EXPECT_FALSE(payload->object("payload"));  // members of members only one level down

    const Json read = *parseJson(text);
    EXPECT_EQ(*parseJson(*payload->member("payload")), read["payload"]["payload"]);

    for (const char* notAnObject : {"[1]", "\"text\"", "{", "{\"a\":1} {}"})
        EXPECT_FALSE(JsonObjectText::read(notAnObject)) << notAnObject;
}
