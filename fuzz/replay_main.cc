// Stand-in for libFuzzer's driver so every fuzz target builds with any compiler and runs as an
// ordinary test: each file named on the command line is fed once; with no files, a fixed
// pseudo-random stream of inputs (short, with the grammar's own bytes over-represented) is fed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        }
        return 0;
    }
    static const char alphabet[] = "I0123456789 \t\r\n<>-,xXabcdefABCDEFOKBADNOTOKDONEPOS$$$M102v.zZ";
    std::mt19937_64 rng(20261214);
    std::vector<uint8_t> buf;
    for (int round = 0; round < 20000; ++round) {
        size_t n = rng() % 96;
        buf.resize(n);
        for (auto &b : buf) {
            uint64_t r = rng();
            b = (r % 8 == 0) ? static_cast<uint8_t>(r >> 8)
                             : static_cast<uint8_t>(alphabet[(r >> 8) % (sizeof alphabet - 1)]);
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::puts("replayed 20000 generated inputs");
    return 0;
}
