// Character classes and word tests with the interpreter's regular-expression semantics on
// ASCII text (str patterns, no flags): \w is [0-9A-Za-z_], \s is 09-0D, 1C-1F and 20, and \b
// is the boundary between a word character and anything else (or either end of the text).
// Exact for ASCII input only: callers holding non-ASCII text use the compiled Python pattern.
#pragma once

#include <string_view>

namespace zelvo::core {

// \d on ASCII text: the ten decimal digits.
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr bool is_word_char(unsigned char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

constexpr bool is_py_space(unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20;
}

constexpr bool is_hex_digit(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// re.search(r"\b" + word + r"\b", text) for a word made of word characters.
bool contains_word(std::string_view text, std::string_view word);

// text.strip() with no argument, on ASCII text.
std::string_view py_strip(std::string_view text);

}  // namespace zelvo::core
