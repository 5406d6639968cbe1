/*
 * Builds the gas regulator's channel commands and scans its ASCII replies for labelled fields: a
 * version code, hex status digits, a serial, a gas number and the X, Y, Z and W readings, each
 * returned as a view into the reply. The scans share run_end and labelled_run over the character
 * classes of words.hpp, and scaled_wire_value turns an integer field into a double divided by a
 * scale.
 */
#include "zelvo/gasreg.hpp"

#include "zelvo/decimal.hpp"
#include "zelvo/words.hpp"

namespace zelvo::core {

namespace {

constexpr bool is_decimal(char c) { return is_digit(static_cast<unsigned char>(c)); }
constexpr bool is_space(char c) { return is_py_space(static_cast<unsigned char>(c)); }
constexpr bool is_hex(char c) { return is_hex_digit(static_cast<unsigned char>(c)); }
constexpr bool is_non_space(char c) { return !is_space(c); }
// Reading values are runs of word characters and points, so "12.5" is taken whole; a leading minus
// is handled by reading_fields.
constexpr bool is_value_char(char c) {
    return is_word_char(static_cast<unsigned char>(c)) || c == '.';
}

size_t run_end(std::string_view text, size_t i, bool (*in_class)(char)) {
    while (i < text.size() && in_class(text[i])) ++i;
    return i;
}

// The leftmost `label`, blanks, `prefix`, then a non-empty run of `in_class`: the run. A greedy
// \s* never gives back a blank here, since neither the prefix nor the run starts with one.
std::optional<std::string_view> labelled_run(std::string_view text, std::string_view label,
                                             std::string_view prefix, bool (*in_class)(char),
                                             bool word_start = false) {
    // Each occurrence of the label is tried in turn, so one whose prefix or run fails does not end
    // the search.
    for (size_t pos = text.find(label); pos != std::string_view::npos;
         pos = text.find(label, pos + 1)) {
        // With word_start the label must not follow a word character, as a leading \b requires, so
        // "G:" inside "MG:" is skipped.
        if (word_start && pos > 0 && is_word_char(static_cast<unsigned char>(text[pos - 1])))
            continue;
        size_t i = run_end(text, pos + label.size(), is_space);
        if (text.substr(i, prefix.size()) != prefix) continue;
        i += prefix.size();
        size_t end = run_end(text, i, in_class);
        // An empty run rejects this occurrence; for "STATUS: 0x1F" the blank and "0x" are passed
        // and "1F" is returned.
        if (end > i) return text.substr(i, end - i);
    }
    return std::nullopt;
}

std::string channel_command(std::string_view head, std::string_view channel,
                            std::string_view tail) {
    std::string out(head);
    out += " C";
    out += channel;
    out += tail;
    return out;
}

}  // namespace

std::string reading_command(std::string_view channel) {
    return channel_command("M300", channel, " X Y Z W");
}

std::string gas_query_command(std::string_view channel) {
    return channel_command("M300", channel, " G");
}

std::string serial_query_command(std::string_view channel) {
    return channel_command("M311", channel, "");
}

std::string gas_select_command(std::string_view channel, std::string_view gas) {
    return channel_command("G10", channel, " X" + std::string(gas));
}

std::optional<std::string_view> version_code(std::string_view text) noexcept {
    return labelled_run(text, "code:", "", is_decimal);
}

std::optional<std::string_view> status_digits(std::string_view text) noexcept {
    return labelled_run(text, "STATUS:", "0x", is_hex);
}

std::optional<std::string_view> serial_field(std::string_view text) noexcept {
    return labelled_run(text, "SERIAL:", "", is_non_space);
}

std::optional<std::string_view> gas_digits(std::string_view text) noexcept {
    return labelled_run(text, "G:", "", is_decimal, true);
}

ReadingFields reading_fields(std::string_view text) noexcept {
    ReadingFields out;
    size_t i = 0;
    // Two characters must remain for a letter and its colon; anything that is not a field with a
    // value is stepped over one character at a time.
    while (i + 1 < text.size()) {
        char letter = text[i];
        bool field = (letter == 'X' || letter == 'Y' || letter == 'Z' || letter == 'W') &&
                     text[i + 1] == ':';
        if (field) {
            size_t start = run_end(text, i + 2, is_space);
            // The minus is kept in the value but not counted as its run, so "X: -" alone gives no
            // field; a repeated letter overwrites the earlier value.
            size_t body = start < text.size() && text[start] == '-' ? start + 1 : start;
            size_t end = run_end(text, body, is_value_char);
            if (end > body) {
                std::string_view value = text.substr(start, end - start);
                switch (letter) {
                    case 'X': out.x = value; break;
                    case 'Y': out.y = value; break;
                    case 'Z': out.z = value; break;
                    default: out.w = value; break;
                }
                i = end;  // the next field is looked for after this one
                continue;
            }
        }
        ++i;
    }
    return out;
}

WireValue scaled_wire_value(std::string_view text, double divisor) noexcept {
    size_t body = !text.empty() && text[0] == '-' ? 1 : 0;
    // An empty string, a lone "-" or any non-digit after the optional minus is not_integer.
    if (body == text.size() || run_end(text, body, is_decimal) != text.size())
        return {WireValue::Status::not_integer, 0.0};
    // The whole digit string is rounded once, as the interpreter turns an int into a float;
    // past the largest double the interpreter refuses, and so does this.
    DecimalRead read = read_decimal(text);
    if (read.status == DecimalRead::Status::too_large) return {WireValue::Status::too_large, 0.0};
    if (read.status != DecimalRead::Status::ok || read.length != text.size())
        return {WireValue::Status::not_integer, 0.0};
    double whole = read.value;
    if (whole == 0.0) whole = 0.0;  // an integer has no sign of its own at zero: -0 is 0
    // For example "-1250" with divisor 100 gives -12.5.
    return {WireValue::Status::ok, whole / divisor};
}

}  // namespace zelvo::core
