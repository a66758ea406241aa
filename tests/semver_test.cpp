// Semantic versions: parsing and the updater's ordering.
#include <gtest/gtest.h>

#include "base/semver.h"

using namespace solvane;

namespace {
// Unwraps a parse for the tests below. A literal that fails to parse is reported with the parser's
// error and replaced by a default SemVer, so the result is not dereferenced while it holds an
// error and the caller's comparison still runs.
SemVer v(const char* text) {
    auto r = SemVer::parse(text);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error();
    return r.ok() ? *r : SemVer{};
}
}  // namespace

TEST(SemVer, OrderingTable) {
    // Each pair: lower, higher.
    const std::vector<std::pair<const char*, const char*>> ascending = {
        {"1.0.23", "1.0.24-beta.1"},
        {"1.0.23-beta.1", "1.0.23"},
        {"1.0.23", "1.0.23+1"},
        {"1.0.23-alpha", "1.0.23-alpha.1"},
        {"1.0.23-alpha.1", "1.0.23-alpha.beta"},
        {"1.0.23-beta.2", "1.0.23-beta.11"},
        {"1.0.23-rc.1", "1.0.23-rc.1+build"},
        {"1.0.23+1", "1.0.23+2"},
        {"1.0.23+2", "1.0.23+10"},
        {"1.0.23+1", "1.0.23+01"},   // equal value, more digits ranks higher
        {"1.0.23+999", "1.0.23+a"},  // numeric below alphanumeric
        {"1.0.23+a", "1.0.23+b"},
        {"1.0.23+a", "1.0.23+a.1"},  // a prefix ranks lower
        {"1.9.0", "1.10.0"},
        {"0.99.99", "1.0.0"},
    };
    // Equality is checked beside the ordering because 1.0.23 and 1.0.23+1 differ in build metadata
    // alone, and 1.0.23+1 and 1.0.23+01 in a leading zero; neither pair may compare equal.
    for (const auto& [lo, hi] : ascending) {
        EXPECT_LT(v(lo), v(hi)) << lo << " < " << hi;
        EXPECT_GT(v(hi), v(lo)) << hi << " > " << lo;
        EXPECT_NE(v(lo), v(hi));
    }
    EXPECT_EQ(v("1.0.23"), v("1.0.23"));
    EXPECT_EQ(v("1.0.23-beta.1+x.7"), v("1.0.23-beta.1+x.7"));
}

TEST(SemVer, RoundTripAndErrors) {
    // Build identifiers keep their leading zeros through parsing and printing: 007 comes back as
    // 007, while the pre-release 01 is refused below.
    EXPECT_EQ(v("1.2.3-alpha.1+build.007").toString(), "1.2.3-alpha.1+build.007");
    EXPECT_EQ(v("1.0.23").pre.size(), 0u);

    // Messages are compared whole, so rewording one in the parser means changing it here too. The
    // twenty nines exceed 18446744073709551615, the largest 64-bit unsigned value.
    const std::vector<std::pair<const char*, const char*>> bad = {
        {"", "empty string, expected a semver version"},
        {"1", "unexpected end of input while parsing major version number"},
        {"1.0", "unexpected end of input while parsing minor version number"},
        {"1.0.", "unexpected end of input while parsing patch version number"},
        {"v1.0.0", "unexpected character 'v' while parsing major version number"},
        {"01.0.0", "invalid leading zero in major version number"},
        {"1.0.0-01", "invalid leading zero in pre-release identifier"},
        {"1.0.0-", "empty identifier segment in pre-release identifier"},
        {"1.0.0+", "empty identifier segment in build metadata"},
        {"1.0.0 ", "unexpected character ' ' after patch version number"},
        {"1.0.0-a_b", "unexpected character '_' after pre-release identifier"},
        {"99999999999999999999.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (const auto& [text, message] : bad) {
        auto r = SemVer::parse(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
}
