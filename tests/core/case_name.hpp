// GoogleTest parameter names from the cases' notes, so a failing case is named by its note
// rather than by the bytes of its struct.
#pragma once

#include <cctype>
#include <string>

namespace zelvo::test {

template <class Info>
std::string case_name(const Info &info) {
    std::string out;
    for (const char *p = info.param.note; *p; ++p)
        out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out + "_" + std::to_string(info.index);
}

}  // namespace zelvo::test
