#include "zelvo/lines.hpp"

namespace zelvo::core {

void append_ascii(std::string &out, std::string_view bytes) {
    out.reserve(out.size() + bytes.size());
    for (char c : bytes)
        if (static_cast<unsigned char>(c) < 0x80) out.push_back(c);
}

std::string drop_non_ascii(std::string_view bytes) {
    std::string out;
    append_ascii(out, bytes);
    return out;
}

std::vector<std::string> LineCutter::feed(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view piece = text.substr(0, nl);  // up to the line end, or all of it
        if (!skipping_) {
            if (pending_.size() + piece.size() > kMaxPending) {
                // Too long: drop what is pending and skip the rest of this line.
                pending_.clear();
                pending_.shrink_to_fit();
                skipping_ = true;
                ++overflows_;
            } else {
                pending_.append(piece);
            }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping_ && !pending_.empty()) lines.push_back(std::move(pending_));
        pending_.clear();
        skipping_ = false;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace zelvo::core
