/*
 * Wraps a G-code line in an addressed envelope: "<I", the address, a blank, the code and ">", so
 * address 3 and "G4 X" give "<I3 G4 X>".
 */
#include "zelvo/envelope.hpp"

namespace zelvo::core {

std::string frame_envelope(std::string_view address_text, std::string_view gcode) {
    std::string out;
    out.reserve(address_text.size() + gcode.size() + 4);
    out += "<I";
    out += address_text;
    out += ' ';
    out += gcode;
    out += '>';
    return out;
}

std::string frame_envelope(long long address, std::string_view gcode) {
    return frame_envelope(std::to_string(address), gcode);
}

}  // namespace zelvo::core
