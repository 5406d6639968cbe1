// Stand-in for libFuzzer's driver so every fuzz target builds with any compiler and runs as an
// ordinary test: each file named on the command line, and each file inside a directory named
// there (a seed corpus), is fed once; then a fixed pseudo-random stream of inputs (short, with
// the grammar's own bytes over-represented) is fed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void feed_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

}  // namespace

int main(int argc, char **argv) {
    size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        if (!std::filesystem::is_directory(arg)) {
            feed_file(arg);
            ++files;
            continue;
        }
        std::vector<std::filesystem::path> paths;
        for (const auto &entry : std::filesystem::directory_iterator(arg))
            if (entry.is_regular_file()) paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const auto &p : paths) feed_file(p);
        files += paths.size();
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
    std::printf("replayed %zu corpus files and 20000 generated inputs\n", files);
    return 0;
}
