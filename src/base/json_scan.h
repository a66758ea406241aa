// Reading a JSON text once without building its values: the text is checked
// as the JSON reader checks it, and the members of its object and of the
// objects directly inside it are located, so that a command can parse only
// the members it reads and hand others on as the text they already are.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

struct JsonMember {
    static constexpr std::size_t kTop = static_cast<std::size_t>(-1);
    std::size_t parent = kTop;  // the top-level member whose object holds it, or kTop
    std::string_view key;       // between the quotes, escapes as written
    bool keyEscaped = false;    // the key holds a backslash escape
    std::string_view value;     // the value's text, without surrounding blanks
};

// Whether `text` is one JSON value that parseJson accepts (RFC 8259 syntax,
// UTF-8 strings, paired surrogate escapes, finite numbers, nesting within
// kMaxJsonDepth); when it is and `members` is given, the members of a
// top-level object and of each object that is a value of one of them, in
// text order. A text this refuses may still be one that parseJson reads (a
// byte order mark, say): callers fall back to parseJson, which also says
// what is wrong.
bool scanJson(std::string_view text, std::vector<JsonMember>* members);

// An object's text, checked by scanJson, read member by member. Copies share
// the text.
class JsonObjectText {
public:
    // Nothing when `text` is not an object that scanJson accepts.
    static std::optional<JsonObjectText> read(std::string text);

    // The value text of the member named `key` (the last one, as the reader
    // keeps), if any.
    std::optional<std::string_view> member(std::string_view key) const;
    // The object that is the value of top-level member `key`, sharing this text.
    std::optional<JsonObjectText> object(std::string_view key) const;

    std::string_view text() const { return *text_; }

private:
    std::optional<std::size_t> find(std::string_view key) const;

    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const std::vector<JsonMember>> members_;
    std::size_t parent_ = JsonMember::kTop;  // whose members this object's are
    std::string_view span_;                  // this object's own text
};

}  // namespace solvane
