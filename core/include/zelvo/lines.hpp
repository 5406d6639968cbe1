// Turning the bytes a serial port delivers into reply lines: non-ASCII bytes are dropped, lines
// end at LF only (a CR stays at the end of its line), empty lines are skipped, and the text
// still waiting for its line end is bounded so a peer that never ends a line cannot grow it
// without limit. The same bytes give the same lines however they are split into reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::core {

// bytes.decode("ascii", "ignore"): every byte from 0x80 to 0xFF is removed, the rest is kept.
std::string drop_non_ascii(std::string_view bytes);

// The same, appended to `out`.
void append_ascii(std::string &out, std::string_view bytes);

// Incremental line cutter. feed() takes text in any split and returns the lines it completed.
// A line whose text grows past kMaxPending without a line end is dropped whole: what was
// pending is discarded at once and the rest of that line is skipped up to its line end, so a
// fragment of it is never taken for a line. Each such dropped line counts once in overflows().
class LineCutter {
  public:
    static constexpr std::size_t kMaxPending = 64 * 1024;

    // Cut `text` (appended to what is pending) and return the completed, non-empty lines, in
    // order, without their LF.
    std::vector<std::string> feed(std::string_view text);

    // Text received after the last line end (empty while a too-long line is being skipped).
    const std::string &pending() const noexcept { return pending_; }

    // How many too-long lines were dropped so far.
    std::size_t overflows() const noexcept { return overflows_; }

  private:
    std::string pending_;
    bool skipping_ = false;
    std::size_t overflows_ = 0;
};

}  // namespace zelvo::core
