#include "zelvo/rollcall.hpp"

#include "zelvo/words.hpp"

namespace zelvo::core {

namespace {

constexpr unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The line boundaries of str.splitlines() within ASCII (CR LF yields an extra empty line here,
// which never holds a type code, so it needs no special case).
constexpr bool is_line_break(unsigned char c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E);
}

// Case-insensitive comparison of `text` at `pos` with a lower-case ASCII word.
bool matches_folded(std::string_view text, size_t pos, std::string_view lower_word) {
    if (pos + lower_word.size() > text.size()) return false;
    for (size_t i = 0; i < lower_word.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(text[pos + i])) !=
            static_cast<unsigned char>(lower_word[i]))
            return false;
    return true;
}

// The refusal anchored at `pos` (just after the start of the text or a white-space character).
bool not_head_at(std::string_view t, size_t pos) {
    auto at = [&](size_t i) { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; };
    if (ascii_lower(at(pos)) != 'i') return false;
    size_t i = pos + 1, digits = 0;
    while (digits < 3 && is_digit(at(i))) ++i, ++digits;
    // Digits and white space are disjoint, so taking up to three digits greedily is what the
    // backtracking matcher finds too.
    if (digits == 0 || i >= t.size() || !is_py_space(at(i))) return false;
    while (i < t.size() && is_py_space(at(i))) ++i;
    if (!matches_folded(t, i, "bad")) return false;
    i += 3;
    if (i >= t.size() || !is_py_space(at(i))) return false;
    while (i < t.size() && is_py_space(at(i))) ++i;
    if (!matches_folded(t, i, "0x10")) return false;
    i += 4;
    unsigned char last = ascii_lower(at(i));
    if (i >= t.size() || (last != 'c' && last != 'd')) return false;
    ++i;
    return i == t.size() || !is_word_char(at(i));   // \b after a word character
}

}  // namespace

bool mentions_brand(std::string_view text) {
    for (size_t pos = 0; pos + 5 <= text.size(); ++pos)
        if (matches_folded(text, pos, "zelvo")) return true;
    return false;
}

bool probe_answered(std::string_view text) {
    return text.find("DONE") != std::string_view::npos ||
           text.find("I0") != std::string_view::npos || mentions_brand(text);
}

bool is_not_chain_head(std::string_view text) {
    for (size_t pos = 0; pos < text.size(); ++pos) {
        bool anchored = pos == 0 || is_py_space(static_cast<unsigned char>(text[pos - 1]));
        if (anchored && not_head_at(text, pos)) return true;
    }
    return false;
}

IntToken parse_int_token(std::string_view token, long long &value) {
    size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    if (i >= token.size() || !is_digit(static_cast<unsigned char>(token[i])))
        return IntToken::invalid;
    // 18 digits always fit in a long long; beyond that the interpreter's own limits (its cap on
    // the digits of a conversion) decide.
    constexpr size_t kMaxDigits = 18;
    size_t digits = 0;
    long long v = 0;
    bool after_underscore = false;
    for (; i < token.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(token[i]);
        if (c == '_') {
            if (after_underscore) return IntToken::invalid;
            after_underscore = true;
            continue;
        }
        if (!is_digit(c)) return IntToken::invalid;
        after_underscore = false;
        if (++digits > kMaxDigits) {
            // Still refuse what int() refuses whatever its length, so the caller only goes to
            // the interpreter for a token that really is a long number.
            for (++i; i < token.size(); ++i) {
                unsigned char d = static_cast<unsigned char>(token[i]);
                if (d == '_' ? after_underscore : !is_digit(d)) return IntToken::invalid;
                after_underscore = d == '_';
            }
            return after_underscore ? IntToken::invalid : IntToken::too_long;
        }
        v = v * 10 + (c - '0');
    }
    if (after_underscore) return IntToken::invalid;
    value = negative ? -v : v;
    return IntToken::value;
}

RollcallParse parse_rollcall(std::string_view readout) {
    RollcallParse result;
    size_t last_lf = readout.rfind('\n');
    if (last_lf == std::string_view::npos) return result;
    std::string_view body = readout.substr(0, last_lf + 1);
    for (char c : body)
        if (static_cast<unsigned char>(c) >= 0x80) {
            result.status = RollcallStatus::needs_interpreter;
            return result;
        }

    auto is_separator = [](unsigned char c) { return c == ',' || is_py_space(c); };
    size_t line_start = 0;
    for (size_t end = 0; end <= body.size(); ++end) {
        if (end < body.size() && !is_line_break(static_cast<unsigned char>(body[end]))) continue;
        std::string_view line = body.substr(line_start, end - line_start);
        line_start = end + 1;

        bool after_host_slot = false;
        std::vector<long long> codes;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_separator(static_cast<unsigned char>(line[i]))) ++i;
            size_t tok_start = i;
            while (i < line.size() && !is_separator(static_cast<unsigned char>(line[i]))) ++i;
            std::string_view token = line.substr(tok_start, i - tok_start);
            if (token.empty()) break;
            if (!after_host_slot) {
                after_host_slot = token == "I0";
                continue;
            }
            long long v = 0;
            switch (parse_int_token(token, v)) {
                case IntToken::value:
                    if (v != kProbeSentinel) codes.push_back(v);
                    break;
                case IntToken::invalid:
                    break;
                case IntToken::too_long:
                    result.status = RollcallStatus::needs_interpreter;
                    return result;
            }
        }
        if (!codes.empty()) {
            result.status = RollcallStatus::codes;
            result.codes = std::move(codes);
            return result;
        }
    }
    return result;
}

}  // namespace zelvo::core
