// The command envelope: every command leaves as "<I{address} {gcode}>", the address being the
// instrument's 1-based position on its chain. The envelope carries no line end and no checksum:
// the link's write/read thread appends the newline when it writes it.
#pragma once

#include <string>
#include <string_view>

namespace zelvo::core {

// "<I" + address digits + " " + gcode + ">". The G-code is neither trimmed, validated nor
// escaped: whatever the driver passes goes on the wire as it is.
std::string frame_envelope(long long address, std::string_view gcode);

// The same with the address already written as text (an address that is not a plain integer
// keeps the text the caller gave it).
std::string frame_envelope(std::string_view address_text, std::string_view gcode);

}  // namespace zelvo::core
