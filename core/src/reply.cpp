#include "zelvo/reply.hpp"

#include "zelvo/words.hpp"

namespace zelvo::core {

bool is_refusal(std::string_view reply) noexcept { return contains_word(reply, "BAD"); }

bool is_acknowledgement(std::string_view reply) noexcept { return contains_word(reply, "OK"); }

bool is_completion(std::string_view reply) noexcept {
    return reply.find("DONE") != std::string_view::npos;
}

bool is_position_report(std::string_view reply) noexcept {
    return reply.find("POS") != std::string_view::npos &&
           reply.find("$$$") != std::string_view::npos;
}

std::optional<std::string> refusal_code(std::string_view reply) {
    // Every place where BAD starts is a candidate; the first one followed by white space and a
    // 0x code wins. No word boundary is asked for around BAD.
    for (size_t pos = reply.find("BAD"); pos != std::string_view::npos;
         pos = reply.find("BAD", pos + 1)) {
        size_t i = pos + 3;
        size_t blanks = i;
        while (i < reply.size() && is_py_space(static_cast<unsigned char>(reply[i]))) ++i;
        if (i == blanks) continue;
        if (i + 2 >= reply.size() || reply[i] != '0' || (reply[i + 1] != 'x' && reply[i + 1] != 'X'))
            continue;
        size_t digits = i + 2;
        size_t end = digits;
        while (end < reply.size() && is_hex_digit(static_cast<unsigned char>(reply[end]))) ++end;
        if (end == digits) continue;
        std::string code = "0x";
        for (size_t k = digits; k < end; ++k) {
            char c = reply[k];
            code += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        return code;
    }
    return std::nullopt;
}

}  // namespace zelvo::core
