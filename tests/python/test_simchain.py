"""The simulated chain answers real pyserial the way the tests rely on."""
import serial


def test_roll_call_and_addressed_commands_over_real_pyserial(simchain):
    chain = simchain([1, 4], responder=lambda a, c: [f"I{a} OK", b"I", b"1 DO", 0.01, b"NE\r\n"])
    with serial.Serial(chain.port, 115200, timeout=2) as port:
        port.write(b"<I-99>\n")
        assert port.readline() == b"I0 1 4\r\n"
        port.write(b"<I2 G4 X>\n")
        assert port.readline() == b"I2 OK\r\n"
        assert port.readline() == b"I1 DONE\r\n"
    assert chain.received == ["<I-99>", "<I2 G4 X>"]


def test_vanished_chain_makes_the_port_fail(simchain):
    chain = simchain()
    port = serial.Serial(chain.port, 115200, timeout=0.5)
    try:
        chain.vanish()
        try:
            data = port.read(1)
        except serial.SerialException:
            data = None
        assert not data
    finally:
        port.close()
