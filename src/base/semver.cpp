/*
 * Parses, prints and orders semantic versions. Parsing works on one view that shrinks from the
 * front: number and identifiers take off what they read, parse takes off the separators, and
 * whatever remains at the end is an error. Ordering goes through the three numbers, then the
 * pre-release list, then the build list, so 1.0.0+1 ranks below 1.0.0+2.
 */
#include "base/semver.h"

#include <algorithm>

namespace solvane {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isIdentChar(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool allDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), isDigit);
}

std::string describe(std::string_view rest) {
    if (rest.empty()) return "unexpected end of input";
    return std::string("unexpected character '") + rest.front() + "'";
}

// Reads one numeric field at the front of `rest`.
Result<std::uint64_t> number(std::string_view& rest, const char* what) {
    std::size_t n = 0;
    while (n < rest.size() && isDigit(rest[n])) ++n;
    // On failure the view is left untouched, so the text names the character that stopped the
    // reading.
    if (n == 0) return fail(describe(rest) + " while parsing " + what);
    // A lone 0 is valid, 01 is not.
    if (n > 1 && rest[0] == '0') return fail(std::string("invalid leading zero in ") + what);
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto digit = static_cast<std::uint64_t>(rest[i] - '0');
        // Tested before multiplying, so the sum below cannot wrap. With 1844674407370955161 read
        // so far, a final digit 5 gives exactly the maximum and passes, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return fail(std::string("value of ") + what + " exceeds u64::MAX");
        value = value * 10 + digit;
    }
    rest.remove_prefix(n);
    return value;
}

// Reads one or more identifiers separated by dots; the caller has already removed the leading '-'
// or '+'. From "alpha.1+5" it returns alpha and 1 and leaves "+5".
Result<std::vector<std::string>> identifiers(std::string_view& rest, bool pre) {
    const char* what = pre ? "pre-release identifier" : "build metadata";
    std::vector<std::string> out;
    while (true) {
        std::size_t n = 0;
        while (n < rest.size() && isIdentChar(rest[n])) ++n;
        if (n == 0) {
            // Nothing was read. The end, another dot, or the '+' that would start the build
            // metadata means an empty segment, as in "1.0.0-+5"; other characters are named in the
            // error.
            if (rest.empty() || rest[0] == '.' || (pre && rest[0] == '+'))
                return fail(std::string("empty identifier segment in ") + what);
            return fail(describe(rest) + " while parsing " + what);
        }
        std::string_view id = rest.substr(0, n);
        // Only numeric pre-release identifiers are held to this: "01" fails, "0" and "0a" pass,
        // and build metadata may contain "007".
        if (pre && n > 1 && id[0] == '0' && allDigits(id)) return fail(std::string("invalid leading zero in ") + what);
        out.emplace_back(id);
        rest.remove_prefix(n);
        if (rest.empty() || rest[0] != '.') break;
        rest.remove_prefix(1);
    }
    return out;
}

// Pre-release precedence: numeric below alphanumeric, numbers by value.
std::strong_ordering comparePre(const std::string& a, const std::string& b) {
    const bool an = allDigits(a), bn = allDigits(b);
    if (an && bn) {
        // With no leading zeros, more digits mean a larger number, so "10" ranks above "9".
        // Nothing is converted, so identifiers of any length compare without overflow. The rule
        // rests on the check in identifiers.
        if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros here
        return a.compare(b) <=> 0;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Build identifiers: numeric by value ignoring leading zeros, then the one
// written with more digits ranks higher.
std::strong_ordering compareBuild(const std::string& a, const std::string& b) {
    const bool an = allDigits(a), bn = allDigits(b);
    if (an && bn) {
        const auto strip = [](const std::string& s) {
            // Keeps the last digit, so "000" becomes "0" and not an empty view.
            std::string_view v = s;
            while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
            return v;
        };
        const std::string_view sa = strip(a), sb = strip(b);
        if (sa.size() != sb.size()) return sa.size() <=> sb.size();
        if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
        // Equal values are told apart by their zeros: "007" ranks above "07".
        return a.size() <=> b.size();
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first differing pair decides. If one list is the start of the other, the shorter ranks
// lower: alpha comes before alpha.1, and no build metadata before some.
template <typename Cmp>
std::strong_ordering compareLists(const std::vector<std::string>& a, const std::vector<std::string>& b, Cmp cmp) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = cmp(a[i], b[i]); c != 0) return c;
    return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    std::string_view rest = text;
    SemVer v;
    auto major = TRY(number(rest, "major version number"));
    v.major = major;
    if (rest.empty() || rest[0] != '.') return fail(describe(rest) + " while parsing major version number");
    rest.remove_prefix(1);
    auto minor = TRY(number(rest, "minor version number"));
    v.minor = minor;
    if (rest.empty() || rest[0] != '.') return fail(describe(rest) + " while parsing minor version number");
    rest.remove_prefix(1);
    auto patch = TRY(number(rest, "patch version number"));
    v.patch = patch;
    // The pre-release must be looked for before the build metadata, where '-' is an ordinary
    // character: "1.0.0+a-b" has the build "a-b" and no pre-release.
    if (!rest.empty() && rest[0] == '-') {
        rest.remove_prefix(1);
        auto pre = TRY(identifiers(rest, true));
        v.pre = std::move(pre);
    }
    if (!rest.empty() && rest[0] == '+') {
        rest.remove_prefix(1);
        auto build = TRY(identifiers(rest, false));
        v.build = std::move(build);
    }
    if (!rest.empty()) {
        const char* after = !v.build.empty() ? "build metadata"
                            : !v.pre.empty() ? "pre-release identifier"
                                             : "patch version number";
        return fail(describe(rest) + " after " + after);
    }
    return v;
}

std::string SemVer::toString() const {
    std::string s = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    // Writes the lead before the first identifier and dots between the others, so rc and 1 become
    // "-rc.1"; an empty list adds nothing.
    const auto join = [&s](char lead, const std::vector<std::string>& ids) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            s += i == 0 ? lead : '.';
            s += ids[i];
        }
    };
    join('-', pre);
    join('+', build);
    return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A version without pre-release ranks above the same version with one.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Here both lists are empty, which compares as equal, or both have identifiers.
    if (auto c = compareLists(a.pre, b.pre, comparePre); c != 0) return c;
    return compareLists(a.build, b.build, compareBuild);
}

}  // namespace solvane
