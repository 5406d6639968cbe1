/*
 * Checks frame_envelope, which writes "<I", the address, one space, the command and ">". The
 * command passes through unchanged, and the address may be a number (negatives included) or text.
 */
#include <gtest/gtest.h>

#include "zelvo/envelope.hpp"

using zelvo::core::frame_envelope;

namespace {

TEST(Envelope, FramesAddressAndCommandWithoutLineEnd) {
    EXPECT_EQ(frame_envelope(1, "G4 X"), "<I1 G4 X>");
    EXPECT_EQ(frame_envelope(3, "M115"), "<I3 M115>");
    EXPECT_EQ(frame_envelope(12, "G0 X30 W1"), "<I12 G0 X30 W1>");
    EXPECT_EQ(frame_envelope(-4, "x"), "<I-4 x>");
}

TEST(Envelope, CommandIsNeitherTrimmedNorEscaped) {
    EXPECT_EQ(frame_envelope(1, ""), "<I1 >");
    EXPECT_EQ(frame_envelope(1, " G4 X\r\n"), "<I1  G4 X\r\n>");
    EXPECT_EQ(frame_envelope(1, "<I2 G3>"), "<I1 <I2 G3>>");
    EXPECT_EQ(frame_envelope(2, "\xc2\xb5L"), "<I2 \xc2\xb5L>");
}

TEST(Envelope, AddressGivenAsText) { EXPECT_EQ(frame_envelope("2.0", "G4 X"), "<I2.0 G4 X>"); }

}  // namespace
