#include "zelvo/productname.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "zelvo/words.hpp"

namespace zelvo::core {

namespace {

using enum DriverClass;

bool has_token(std::span<const std::string_view> tokens, std::string_view word) {
    return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
}

// str.split() with no argument on ASCII text: runs of white space separate, and leading or
// trailing white space gives no empty tokens.
std::vector<std::string_view> split_ascii(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_py_space(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < text.size() && !is_py_space(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Every occurrence of `from`, scanning left to right without overlap, replaced by one blank.
std::string replace_with_blank(std::string_view text, std::string_view from) {
    std::string out;
    size_t pos = 0;
    for (size_t hit = text.find(from); hit != std::string_view::npos;
         hit = text.find(from, pos)) {
        out.append(text, pos, hit - pos);
        out += ' ';
        pos = hit + from.size();
    }
    out.append(text, pos);
    return out;
}

}  // namespace

std::optional<DriverCall> match_name_text(const NameText &text) {
    auto has = [&](std::string_view keyword) {
        return text.lowered.find(keyword) != std::string_view::npos;
    };

    // Selector valves first: "xl" in a selector valve's name means the 0.052 model, never an
    // XL pump or array.
    if ((has("rotary") || has("multi")) && has("val")) {
        if (has("0.096")) return DriverCall{Portwheel096};
        if (has("0.052") || has("xl")) return DriverCall{Portwheel052};
        return DriverCall{Portwheel032};
    }
    // An "xl" that names neither a pump nor a solenoid array is matched like any other name.
    if (has("xl")) {
        if (has("peri") || has("pump")) return DriverCall{RollerdriveXL};
        if (has("sol") && has("val")) return DriverCall{SolValXL};
    }
    // The T and P models are told apart by a standalone letter, so "peri-t" is the S model.
    if (has("peri")) {
        if (has_token(text.tokens, "t"))
            return DriverCall{(has("3-roller") || has("3 roller")) ? PeriT3Roller : PeriT};
        if (has_token(text.tokens, "p")) return DriverCall{PeriP};
        return DriverCall{PeriS};
    }
    if (has("sol") && has("val")) return DriverCall{SolVal};
    // 100 uL needs "100" as a whole size token; any 5 in the text means the 5 mL syringe.
    if (has("piston")) {
        if (has_token(text.size_tokens, "100")) return DriverCall{Plungerdrive, 100.0};
        if (has("5")) return DriverCall{Plungerdrive, 5000.0};
        return DriverCall{Plungerdrive, 1000.0};
    }
    if (has("gantry")) return DriverCall{Gantry};
    if (has("z") && has("stage")) return DriverCall{Liftrail};
    if (has("process")) return DriverCall{Process};
    if (has("gasreg") || has("mfc") || has("mass flow")) return DriverCall{Gasreg};
    return std::nullopt;
}

std::optional<DriverCall> match_ascii_name(std::string_view name) {
    std::string lowered(name);
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // ASCII text holds no micro sign, so only "ul" is replaced.
    std::string sized = replace_with_blank(lowered, "ul");
    std::vector<std::string_view> tokens = split_ascii(lowered);
    std::vector<std::string_view> size_tokens = split_ascii(sized);
    return match_name_text({lowered, tokens, size_tokens});
}

}  // namespace zelvo::core
