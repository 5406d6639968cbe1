// Property: the line cutter gives the same lines and the same pending text whether the bytes
// arrive whole, one at a time or split at arbitrary points, and those lines are exactly the
// non-empty, not too long LF-separated parts of the input with its non-ASCII bytes removed.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "zelvo/lines.hpp"

using zelvo::core::LineCutter;

namespace {

struct Result {
    std::vector<std::string> lines;
    std::string pending;
    size_t overflows;
    bool operator==(const Result &o) const {
        return lines == o.lines && pending == o.pending && overflows == o.overflows;
    }
};

// Feeds `bytes` cut at the given lengths (cycled); a length of 0 means "the rest".
Result run(std::string_view bytes, const std::vector<size_t> &cuts) {
    LineCutter cutter;
    Result r;
    size_t k = 0;
    while (!bytes.empty()) {
        size_t n = cuts.empty() ? bytes.size() : cuts[k++ % cuts.size()];
        if (n == 0 || n > bytes.size()) n = bytes.size();
        std::string text;
        zelvo::core::append_ascii(text, bytes.substr(0, n));
        for (auto &l : cutter.feed(text)) r.lines.push_back(std::move(l));
        bytes.remove_prefix(n);
    }
    r.pending = cutter.pending();
    r.overflows = cutter.overflows();
    return r;
}

// The same result written the plain way: split at every LF, keep the non-empty parts that fit.
Result reference(std::string_view bytes) {
    std::string text = zelvo::core::drop_non_ascii(bytes);
    Result r{{}, "", 0};
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string part = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        bool too_long = part.size() > LineCutter::kMaxPending;
        if (too_long) ++r.overflows;
        if (nl == std::string::npos) {
            if (!too_long) r.pending = part;
            return r;
        }
        if (!too_long && !part.empty()) r.lines.push_back(part);
        start = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the split lengths; a long run of one byte from the second byte
    // reaches the bound now and then without needing huge inputs.
    std::vector<size_t> cuts;
    for (int i = 0; i < 4; ++i) cuts.push_back(((data[0] >> (2 * i)) & 3) * 3 + 1);
    std::string bytes(reinterpret_cast<const char *>(data + 2), size - 2);
    if (data[1] > 0xF0) bytes.insert(bytes.size() / 2, LineCutter::kMaxPending - 8 + (data[1] & 15), 'x');

    Result expected = reference(bytes);
    if (!(run(bytes, {}) == expected)) std::abort();
    if (!(run(bytes, {1}) == expected)) std::abort();
    if (!(run(bytes, cuts) == expected)) std::abort();
    return 0;
}
