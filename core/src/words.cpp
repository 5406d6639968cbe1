/*
 * Word-bounded substring search and whitespace trimming, using is_word_char and is_py_space.
 */
#include "zelvo/words.hpp"

namespace zelvo::core {

bool contains_word(std::string_view text, std::string_view word) {
    // An empty word would be found at every position.
    if (word.empty()) return false;
    // The search restarts one past each hit, so "ab" in "xab ab" fails at 1 and then matches at 4.
    for (size_t pos = text.find(word); pos != std::string_view::npos;
         pos = text.find(word, pos + 1)) {
        bool left = pos == 0 || !is_word_char(static_cast<unsigned char>(text[pos - 1]));
        size_t end = pos + word.size();
        bool right = end == text.size() || !is_word_char(static_cast<unsigned char>(text[end]));
        if (left && right) return true;
    }
    return false;
}

std::string_view py_strip(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_py_space(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && is_py_space(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

}  // namespace zelvo::core
