/*
 * Scans device reply text for the first signed integer, for per-axis homed flags written as a
 * letter, "HOMED:" and 0 or 1, and for a v<digits>.<digits>.<digits> version tag. The helpers each
 * return the index where a run ends, so the scanners chain them without copying text.
 */
#include "zelvo/queries.hpp"

#include "zelvo/words.hpp"

namespace zelvo::core {

namespace {

constexpr char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// End of the digit run starting at i (i itself when there is none).
size_t digits_end(std::string_view text, size_t i) {
    while (i < text.size() && is_digit(text[i])) ++i;
    return i;
}

size_t spaces_end(std::string_view text, size_t i) {
    while (i < text.size() && is_py_space(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// Case-insensitive "HOMED:" at i; returns the position after it, or npos.
size_t homed_word_end(std::string_view text, size_t i) {
    static constexpr std::string_view word = "HOMED:";
    if (text.size() - i < word.size()) return std::string_view::npos;
    for (size_t k = 0; k < word.size(); ++k)
        if (to_upper(text[i + k]) != word[k]) return std::string_view::npos;
    return i + word.size();
}

}  // namespace

std::optional<std::string_view> first_integer(std::string_view text) noexcept {
    for (size_t i = 0; i < text.size(); ++i) {
        size_t start = i;
        if (text[i] == '-') {
            // A minus counts only when a digit follows it, so in "a--3" the first minus is skipped
            // and the match is "-3". Digits inside a word count too, so "M102" yields "102".
            if (i + 1 >= text.size() || !is_digit(text[i + 1])) continue;
            ++i;
        } else if (!is_digit(text[i])) {
            continue;
        }
        return text.substr(start, digits_end(text, i) - start);
    }
    return std::nullopt;
}

std::vector<HomedFlag> homed_flags(std::string_view text) {
    std::vector<HomedFlag> out;
    size_t i = 0;
    while (i < text.size()) {
        char letter = to_upper(text[i]);
        if (letter >= 'A' && letter <= 'Z') {
            // Any ASCII letter of either case names the axis, with white space allowed before the
            // word and after the colon. "x homed: 1 Y HOMED:0" gives {X, true}, {Y, false}.
            size_t p = homed_word_end(text, spaces_end(text, i + 1));
            if (p != std::string_view::npos) {
                p = spaces_end(text, p);
                if (p < text.size() && (text[p] == '0' || text[p] == '1')) {
                    out.push_back({letter, text[p] == '1'});
                    i = p + 1;  // the next field is looked for after this one
                    continue;
                }
            }
        }
        ++i;
    }
    return out;
}

bool has_version(std::string_view text) noexcept {
    for (size_t pos = text.find('v'); pos != std::string_view::npos; pos = text.find('v', pos + 1)) {
        // The v must be lower case and must not follow a word character. So "rev1.2.3" is skipped
        // and "fw v1.2.3" matches, and nothing after the third group is checked.
        if (pos > 0 && is_word_char(static_cast<unsigned char>(text[pos - 1]))) continue;
        size_t i = pos + 1;
        bool ok = true;
        for (int group = 0; ok && group < 3; ++group) {
            if (group > 0) {
                if (i >= text.size() || text[i] != '.') ok = false;
                else ++i;
            }
            size_t end = ok ? digits_end(text, i) : i;
            if (end == i) ok = false;
            i = end;
        }
        if (ok) return true;
    }
    return false;
}

}  // namespace zelvo::core
