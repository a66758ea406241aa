#include "base/json_scan.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/json.h"

namespace solvane {
namespace {

class Scanner {
public:
    Scanner(std::string_view text, std::vector<JsonMember>* members) : text_(text), members_(members) {}

    bool run() {
        skipBlanks();
        if (!value(0, JsonMember::kTop)) return false;
        skipBlanks();
        return pos_ == text_.size();
    }

private:
    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skipBlanks() {
        while (!atEnd()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++pos_;
        }
    }

    // `depth`: how many arrays and objects hold this value. `recordIn`: the
    // parent under which the members of this value, if it is an object, are
    // recorded (kTop for the text's own object, a top-level member's index
    // for that member's object); nothing when they are not recorded.
    bool value(std::size_t depth, std::optional<std::size_t> recordIn) {
        if (atEnd()) return false;
        switch (peek()) {
            case '{':
                return object(depth + 1, recordIn);
            case '[':
                return array(depth + 1);
            case '"':
                return string(nullptr);
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }

    bool word(std::string_view w) {
        if (text_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    bool object(std::size_t depth, std::optional<std::size_t> recordIn) {
        if (depth > kMaxJsonDepth) return false;
        const bool record = members_ && recordIn;
        ++pos_;
        skipBlanks();
        if (!atEnd() && peek() == '}') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipBlanks();
            if (atEnd() || peek() != '"') return false;
            const std::size_t keyStart = pos_ + 1;
            bool escaped = false;
            if (!string(&escaped)) return false;
            const std::string_view key = text_.substr(keyStart, pos_ - 1 - keyStart);
            skipBlanks();
            if (atEnd() || peek() != ':') return false;
            ++pos_;
            skipBlanks();
            const std::size_t valueStart = pos_, index = record ? members_->size() : 0;
            if (record) members_->push_back({*recordIn, key, escaped, {}});
            // A top-level member's own object has its members recorded too.
            const bool top = record && *recordIn == JsonMember::kTop;
            if (!value(depth, top ? std::optional<std::size_t>(index) : std::nullopt)) return false;
            if (record) (*members_)[index].value = text_.substr(valueStart, pos_ - valueStart);
            skipBlanks();
            if (atEnd()) return false;
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != '}') return false;
            ++pos_;
            return true;
        }
    }

    bool array(std::size_t depth) {
        if (depth > kMaxJsonDepth) return false;
        ++pos_;
        skipBlanks();
        if (!atEnd() && peek() == ']') {
            ++pos_;
            return true;
        }
        for (;;) {
            skipBlanks();
            if (!value(depth, std::nullopt)) return false;  // objects in arrays are members of nothing
            skipBlanks();
            if (atEnd()) return false;
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() != ']') return false;
            ++pos_;
            return true;
        }
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 when they are not.
    long hex4() {
        if (text_.size() - pos_ < 4) return -1;
        long v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hexDigit(text_[pos_ + i]);
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        pos_ += 4;
        return v;
    }

    bool escape(bool* escaped) {
        if (escaped) *escaped = true;
        ++pos_;  // the backslash
        if (atEnd()) return false;
        const char c = text_[pos_++];
        switch (c) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u': {
                const long unit = hex4();
                if (unit < 0) return false;
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
                if (unit < 0xD800 || unit > 0xDBFF) return true;
                if (text_.substr(pos_, 2) != "\\u") return false;  // a high one must be followed by a low one
                pos_ += 2;
                const long low = hex4();
                return low >= 0xDC00 && low <= 0xDFFF;
            }
            default:
                return false;
        }
    }

    // One UTF-8 sequence of two to four bytes, as RFC 3629 allows it.
    bool utf8() {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[pos_ + i]); };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text_.size() - pos_ < length) return false;
        if (byte(1) < low || byte(1) > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
        pos_ += length;
        return true;
    }

    bool string(bool* escaped) {
        ++pos_;  // the opening quote
        for (;;) {
            // Plain ASCII runs are the common case: one comparison each.
            while (!atEnd()) {
                const auto c = static_cast<unsigned char>(peek());
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++pos_;
            }
            if (atEnd()) return false;
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(escaped)) return false;
            } else if (c >= 0x80) {
                if (!utf8()) return false;
            } else {
                return false;  // a control character
            }
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool number() {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (atEnd()) return false;
        if (peek() == '0') {
            ++pos_;
        } else if (isDigit(peek())) {
            while (!atEnd() && isDigit(peek())) ++pos_;
        } else {
            return false;
        }
        bool exponent = false;
        if (!atEnd() && peek() == '.') {
            ++pos_;
            if (atEnd() || !isDigit(peek())) return false;
            while (!atEnd() && isDigit(peek())) ++pos_;
        }
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            exponent = true;
            ++pos_;
            if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
            if (atEnd() || !isDigit(peek())) return false;
            while (!atEnd() && isDigit(peek())) ++pos_;
        }
        // The reader refuses a number that overflows a double; without an
        // exponent that takes more than 300 digits. Underflow is left to the
        // reader too (it reads it as a tiny number or zero).
        if (exponent || pos_ - start > 300) {
            double v = 0;
            const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, v);
            if (error != std::errc() || end != text_.data() + pos_ || !std::isfinite(v)) return false;
        }
        return true;
    }

    std::string_view text_;
    std::vector<JsonMember>* members_;
    std::size_t pos_ = 0;
};

}  // namespace

bool scanJson(std::string_view text, std::vector<JsonMember>* members) {
    if (members) members->clear();
    return Scanner(text, members).run();
}

std::optional<JsonObjectText> JsonObjectText::read(std::string text) {
    auto members = std::make_shared<std::vector<JsonMember>>();
    auto owned = std::make_shared<const std::string>(std::move(text));
    std::string_view view = *owned;
    if (!scanJson(view, members.get())) return std::nullopt;
    const auto start = view.find_first_not_of(" \t\n\r");
    if (view[start] != '{') return std::nullopt;
    JsonObjectText out;
    out.text_ = std::move(owned);
    out.members_ = std::move(members);
    out.span_ = view.substr(start, view.find_last_not_of(" \t\n\r") + 1 - start);
    return out;
}

std::optional<std::size_t> JsonObjectText::find(std::string_view key) const {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < members_->size(); ++i) {
        const JsonMember& m = (*members_)[i];
        if (m.parent != parent_) continue;
        bool same = false;
        if (!m.keyEscaped) {
            same = m.key == key;
        } else {
            // An escaped key is compared by what it says.
            auto decoded = parseJson("\"" + std::string(m.key) + "\"");
            same = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
        }
        if (same) found = i;  // the last one wins, as when the reader builds the object
    }
    return found;
}

std::optional<std::string_view> JsonObjectText::member(std::string_view key) const {
    auto i = find(key);
    if (!i) return std::nullopt;
    return (*members_)[*i].value;
}

std::optional<JsonObjectText> JsonObjectText::object(std::string_view key) const {
    if (parent_ != JsonMember::kTop) return std::nullopt;  // only the top-level object's members' objects are located
    auto i = find(key);
    if (!i || (*members_)[*i].value.front() != '{') return std::nullopt;
    JsonObjectText out = *this;
    out.parent_ = *i;
    out.span_ = (*members_)[*i].value;
    return out;
}

}  // namespace solvane
