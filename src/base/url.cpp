/*
 * Turns the text of an absolute URL into normalised parts and writes such parts back out.
 * Url::parse reads the scheme first, cuts fragment and query off the end, then takes user info,
 * host and port, and the path last. Whether the scheme is special affects slashes, the host and an
 * empty path, so that is settled early. The helpers check and rewrite single parts, and a failure
 * in one ends the parse. toString() and origin() escape nothing themselves, because parse stores
 * the parts already encoded.
 */
#include "base/url.h"

#include <array>
#include <vector>

#include "base/text.h"

namespace solvane {
namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    return asciiLower(c) - 'a' + 10;
}

// Chooses which printable ASCII characters are escaped, by the part of the URL they go into. '%'
// is in no set, so escapes already in the text pass through: "%41" stays "%41" instead of becoming
// "%2541".
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool inSet(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c >= 0x7F) return true;
    const auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return any(" \"<>`");
        case EncodeSet::Query:
            return any(" \"#<>");
        case EncodeSet::SpecialQuery:
            return any(" \"#<>'");
        case EncodeSet::Path:
            return any(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

std::string encode(std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Works on bytes, so the UTF-8 character C3 A9 becomes "%C3%A9". Unsigned, c >> 4 stays a
        // valid index for bytes above 7F.
        const auto c = static_cast<unsigned char>(ch);
        if (inSet(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool isSingleDot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}
bool isDoubleDot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string l;
    for (char c : s) l += asciiLower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Reads one part as hexadecimal after "0x", octal after another leading zero and decimal
// otherwise: "0x7f" is 127, "017" is 15, and a bare "0x" is zero. On success the optional holds a
// value, which parseIpv4 relies on when it dereferences it.
Result<std::optional<std::uint32_t>> ipv4Number(std::string_view part) {
    if (part.empty()) return fail("invalid IPv4 address");
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int d;
        if (radix == 16 && isHex(c))
            d = hexValue(c);
        else if (isDigit(c) && (c - '0') < radix)
            d = c - '0';
        else
            return fail("invalid IPv4 address");
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Tested after each digit, so the 64-bit product can't wrap however long the part is.
        if (value > 0xFFFFFFFFull) return fail("invalid IPv4 address");
    }
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

// The dot-separated labels of a host; one trailing empty label is dropped.
std::vector<std::string_view> hostLabels(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    // At least one label remains, even for an empty host, so endsInNumber can call back() on the
    // result.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Decides whether a host must be an IPv4 address: its last label is all digits, or "0x" with only
// hex digits after it. parseHost then accepts no other reading, so "example.1" fails instead of
// passing as a name.
bool endsInNumber(std::string_view host) {
    const std::string_view last = hostLabels(host).back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && isDigit(c);
        if (digits) return true;
        if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
            bool hex = true;
            for (char c : last.substr(2)) hex = hex && isHex(c);
            return hex;
        }
    }
    return false;
}

Result<std::string> parseIpv4(std::string_view host) {
    const std::vector<std::string_view> parts = hostLabels(host);
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint32_t> numbers;
    for (auto p : parts) {
        auto n = TRY(ipv4Number(p));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    // The last part fills all the bytes the earlier ones leave, so its bound grows as parts get
    // fewer. "127.1" has two parts, so 1 is checked against 2^24 and the result is 127.0.0.1.
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += static_cast<std::uint64_t>(numbers[i]) << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
        if (i) out += '.';
    }
    return out;
}

Result<std::string> parseIpv6(std::string_view inside) {
    // Validate the textual form; the address is kept in lower case.
    std::array<std::uint16_t, 8> pieces{};
    // index is the next piece to fill; compress is the piece that follows the "::", or -1 while
    // none has been seen.
    int index = 0;
    int compress = -1;
    std::size_t i = 0;
    const auto bad = [] { return fail("invalid IPv6 address"); };
    if (i < inside.size() && inside[i] == ':') {
        if (inside.size() < 2 || inside[1] != ':') return bad();
        i += 2;
        // Stepping index leaves one zero piece for the "::", so eight written pieces together with
        // a "::" exceed the limit and fail.
        compress = ++index;
    }
    while (i < inside.size()) {
        if (index == 8) return bad();
        if (inside[i] == ':') {
            if (compress != -1) return bad();
            ++i;
            compress = ++index;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && i < inside.size() && isHex(inside[i])) {
            value = value * 16 + static_cast<unsigned>(hexValue(inside[i]));
            ++i;
            ++length;
        }
        if (i < inside.size() && inside[i] == '.') {
            // A dotted IPv4 tail fills two pieces, so at most six may come before it.
            if (length == 0 || index > 6) return bad();
            // The digits just read as hex belong to the first IPv4 part, so go back and let
            // parseIpv4 read them afresh.
            i -= static_cast<std::size_t>(length);
            auto v4 = parseIpv4(inside.substr(i));
            if (!v4) return bad();
            int part = 0;
            unsigned octet = 0;
            for (char c : *v4) {
                if (c == '.') {
                    pieces[static_cast<std::size_t>(index)] =
                        static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 256 + octet);
                    if (++part == 2) ++index;
                    octet = 0;
                } else {
                    octet = octet * 10 + static_cast<unsigned>(c - '0');
                }
            }
            pieces[static_cast<std::size_t>(index)] =
                static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 256 + octet);
            ++index;
            i = inside.size();
            break;
        }
        if (length == 0) return bad();
        pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(value);
        if (i < inside.size()) {
            if (inside[i] != ':') return bad();
            ++i;
            // Refuses a lone colon at the end; with a trailing "::" the second colon is still
            // ahead here, so that form passes.
            if (i == inside.size()) return bad();
        }
    }
    if (compress != -1) {
        // Moves the pieces written after the "::" to the end, leaving zeros in the gap. "1::2"
        // arrives with compress 2 and index 3, so one swap takes the 2 from piece 2 to piece 7.
        int swaps = index - compress;
        index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[static_cast<std::size_t>(index)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
            --index;
            --swaps;
        }
    } else if (index != 8) {
        return bad();
    }
    // Serialise with the longest run of zeros compressed.
    int bestStart = -1, bestLen = 1;
    for (int s = 0; s < 8;) {
        if (pieces[static_cast<std::size_t>(s)] != 0) {
            ++s;
            continue;
        }
        int e = s;
        while (e < 8 && pieces[static_cast<std::size_t>(e)] == 0) ++e;
        // Starting from a length of 1 keeps a single zero written out, and the strict comparison
        // lets the first of two equal runs win.
        if (e - s > bestLen) {
            bestStart = s;
            bestLen = e - s;
        }
        s = e;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (int p = 0; p < 8; ++p) {
        if (p == bestStart) {
            // The piece before has already written one colon, so only a run at the very start
            // needs both.
            out += p == 0 ? "::" : ":";
            p += bestLen - 1;
            continue;
        }
        std::string piece;
        unsigned v = pieces[static_cast<std::size_t>(p)];
        do {
            piece.insert(piece.begin(), kHex[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (p != 7) out += ':';
    }
    out += ']';
    return out;
}

Result<std::string> parseHost(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        return parseIpv6(input.substr(1, input.size() - 2));
    }
    // Without special, the host keeps its case and its escapes. The list's length is spelled out
    // because it begins with a NUL, where a plain literal would end.
    if (!special) {
        for (char c : input)
            if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos)
                return fail("invalid domain character");
        return encode(input, EncodeSet::C0);
    }
    // Decoded before the checks, so an escaped delimiter counts as the real one: "a%2Fb" becomes
    // "a/b" and is refused, while "EX%41MPLE" ends as "example".
    std::string domain = percentDecode(input);
    std::string out;
    for (char c : domain) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return fail("invalid international domain name");
        if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return fail("invalid domain character");
        out += asciiLower(c);
    }
    if (out.empty()) return fail("empty host");
    if (endsInNumber(out)) return parseIpv4(out);
    return out;
}

}  // namespace

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A decoded character isn't read again: "%2541" gives "%41". An escape cut off by the end
        // of the text is copied as it is.
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::uint16_t> Url::defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::isSpecial() const {
    return defaultPort(scheme_).has_value() || scheme_ == "file";
}

Result<Url> Url::parse(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    Url url;
    std::size_t colon = 0;
    if (text.empty() || !isAlpha(text[0])) return fail("relative URL without a base");
    while (colon < text.size() && (isAlpha(text[colon]) || isDigit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return fail("relative URL without a base");
    for (std::size_t i = 0; i < colon; ++i) url.scheme_ += asciiLower(text[i]);
    std::string_view rest = std::string_view(text).substr(colon + 1);
    // Needs the lower-cased scheme stored just above, since the comparisons in isSpecial() are
    // exact.
    const bool special = url.isSpecial();
    const auto isSlash = [special](char c) { return c == '/' || (special && c == '\\'); };

    // Fragment and query are cut off first.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query_ = encode(rest.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, q);
    }

    bool authority = false;
    if (special && url.scheme_ != "file") {
        while (!rest.empty() && isSlash(rest.front())) rest.remove_prefix(1);
        authority = true;
    } else if (rest.size() >= 2 && isSlash(rest[0]) && isSlash(rest[1])) {
        rest.remove_prefix(2);
        authority = true;
    }

    if (authority) {
        std::size_t end = 0;
        while (end < rest.size() && !isSlash(rest[end])) ++end;
        std::string_view auth = rest.substr(0, end);
        rest = rest.substr(end);
        // The last '@' ends the user info and the first ':' in it starts the password:
        // "a@b:c:d@host" gives user "a%40b" and password "c%3Ad".
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            std::string_view info = auth.substr(0, at);
            auth = auth.substr(at + 1);
            auto sep = info.find(':');
            url.username_ = encode(info.substr(0, sep), EncodeSet::Userinfo);
            if (sep != std::string_view::npos) url.password_ = encode(info.substr(sep + 1), EncodeSet::Userinfo);
        }
        std::string_view hostText = auth;
        std::optional<std::string_view> portText;
        bool inBrackets = false;
        for (std::size_t i = 0; i < auth.size(); ++i) {
            if (auth[i] == '[')
                inBrackets = true;
            else if (auth[i] == ']')
                inBrackets = false;
            else if (auth[i] == ':' && !inBrackets) {
                hostText = auth.substr(0, i);
                portText = auth.substr(i + 1);
                break;
            }
        }
        if (hostText.empty()) {
            if (special && url.scheme_ != "file") return fail("empty host");
            if (portText || !url.username_.empty()) return fail("empty host");
        } else {
            auto host = TRY(parseHost(hostText, special && url.scheme_ != "file"));
            url.host_ = std::move(host);
            if (url.scheme_ == "file" && url.host_ == "localhost") url.host_.clear();
        }
        url.hasHost_ = true;
        if (portText && !portText->empty()) {
            std::uint32_t port = 0;
            for (char c : *portText) {
                if (!isDigit(c)) return fail("invalid port number");
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return fail("invalid port number");
            }
            if (defaultPort(url.scheme_) != port) url.port_ = static_cast<std::uint16_t>(port);
        }
    }

    // A path like that of "mailto:a@b" isn't split into segments, so dots in it are not resolved
    // and most punctuation stays unescaped.
    if (!authority && !rest.empty() && !isSlash(rest.front()) && !special) {
        url.opaquePath_ = true;
        url.path_ = encode(rest, EncodeSet::C0);
        return url;
    }

    // Hierarchical path: split into segments, resolve dot segments.
    std::vector<std::string> segments;
    std::size_t start = 0;
    if (!rest.empty() && isSlash(rest.front())) start = 1;
    bool any = !rest.empty();
    while (any) {
        std::size_t end = start;
        while (end < rest.size() && !isSlash(rest[end])) ++end;
        std::string_view seg = rest.substr(start, end - start);
        const bool last = end >= rest.size();
        if (isDoubleDot(seg)) {
            // At the root there is nothing to pop, so "/../a" becomes "/a". When the dots end the
            // path, the empty segment keeps the closing slash: "/a/b/.." gives "/a/".
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (isSingleDot(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(encode(seg, EncodeSet::Path));
        }
        if (last) break;
        start = end + 1;
    }
    if (segments.empty() && (special || !rest.empty())) segments.emplace_back();
    for (const auto& s : segments) url.path_ += "/" + s;
    return url;
}

std::string Url::origin() const {
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        std::string o = scheme_ + "://" + host_;
        if (port_) o += ":" + std::to_string(*port_);
        return o;
    }
    return "null";
}

std::string Url::toString() const {
    std::string s = scheme_ + ":";
    if (hasHost_) {
        s += "//";
        if (!username_.empty() || !password_.empty()) {
            s += username_;
            if (!password_.empty()) s += ":" + password_;
            s += "@";
        }
        s += host_;
        if (port_) s += ":" + std::to_string(*port_);
    } else if (!opaquePath_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Without a host, a path starting with "//" would be read back as one. "foo:/.//bar"
        // parses to the path "//bar", and the "/." written here lets the output parse to the same
        // path again.
        s += "/.";
    }
    s += path_;
    if (query_) s += "?" + *query_;
    if (fragment_) s += "#" + *fragment_;
    return s;
}

}  // namespace solvane
