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
    size_t overflows = 0;
    bool operator==(const Result &o) const {
        return lines == o.lines && pending == o.pending && overflows == o.overflows;
    }
};

// The bytes of one input: `head`, then `run` letters x, then `tail`. The run takes a line to
// the bound without a huge input; it is ASCII, so it is fed to the cutter as it is, while head
// and tail go through the ASCII filter as the link's bytes do.
struct Input {
    std::string_view head, tail;
    size_t run = 0;
};

std::string_view run_of(size_t n) {
    static const std::string letters(LineCutter::kMaxPending + 64, 'x');
    return std::string_view(letters).substr(0, n);
}

// Feeds the input cut at the given lengths (cycled; none means whole). The run is fed whole,
// or, with `across_bound`, in one piece up to 32 characters short of the bound, then one byte
// at a time for 64 bytes, then the rest.
Result run(const Input &in, const std::vector<size_t> &cuts, bool across_bound = false) {
    LineCutter cutter;
    Result r;
    auto take = [&](std::vector<std::string> lines) {
        for (auto &l : lines) r.lines.push_back(std::move(l));
    };
    auto filtered = [&](std::string_view bytes) {
        size_t k = 0;
        while (!bytes.empty()) {
            size_t n = cuts.empty() ? bytes.size() : cuts[k++ % cuts.size()];
            if (n == 0 || n > bytes.size()) n = bytes.size();
            std::string text;
            zelvo::core::append_ascii(text, bytes.substr(0, n));
            take(cutter.feed(text));
            bytes.remove_prefix(n);
        }
    };
    filtered(in.head);
    std::string_view letters = run_of(in.run);
    if (across_bound) {
        size_t before = cutter.pending().size();
        size_t first = before + 32 < LineCutter::kMaxPending ? LineCutter::kMaxPending - 32 - before : 0;
        if (first > letters.size()) first = letters.size();
        take(cutter.feed(letters.substr(0, first)));
        letters.remove_prefix(first);
        for (int i = 0; i < 64 && !letters.empty(); ++i) {
            take(cutter.feed(letters.substr(0, 1)));
            letters.remove_prefix(1);
        }
    }
    take(cutter.feed(letters));
    filtered(in.tail);
    r.pending = cutter.pending();
    r.overflows = cutter.overflows();
    return r;
}

// The same result written the plain way: split at every LF, keep the non-empty parts that fit.
Result reference(const Input &in) {
    std::string text = zelvo::core::drop_non_ascii(in.head);
    text += run_of(in.run);
    text += zelvo::core::drop_non_ascii(in.tail);
    Result r;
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
    // The first byte picks the split lengths. A second byte above 0xF0 puts a run of letters in
    // the middle that takes its line to a few characters short of the bound or past it.
    std::vector<size_t> cuts;
    for (int i = 0; i < 4; ++i) cuts.push_back(((data[0] >> (2 * i)) & 3) * 3 + 1);
    std::string_view bytes(reinterpret_cast<const char *>(data + 2), size - 2);
    Input in{bytes, {}, 0};
    if (data[1] > 0xF0) {
        in = Input{bytes.substr(0, bytes.size() / 2), bytes.substr(bytes.size() / 2),
                   LineCutter::kMaxPending - 8 + (data[1] & 15)};
    }

    Result expected = reference(in);
    if (!(run(in, {}) == expected)) std::abort();
    if (!(run(in, {1}, true) == expected)) std::abort();
    if (!(run(in, cuts, true) == expected)) std::abort();
    return 0;
}
