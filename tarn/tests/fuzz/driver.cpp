// A small fuzz driver for LLVMFuzzerTestOneInput harnesses built with g++ and the address and
// undefined-behaviour sanitizers. It replays every file of the seed corpus, then feeds mutated inputs
// (bit flips, byte changes, splices, truncation, growth, interesting values) for the given time.
//
//   fuzz_x [-seconds=N] [-seed=S] [-max_len=L] [corpus dir or file]...
//
// A crash stops the process through the sanitizers; the input is first written to ./crash-<hash>
// so that `fuzz_x crash-<hash>` reproduces it.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes* g_current = nullptr;

void save_current(int) {
    if (g_current == nullptr) return;
    std::uint64_t h = 1469598103934665603ULL;
    for (auto b : *g_current) h = (h ^ b) * 1099511628211ULL;
    char name[64];
    std::snprintf(name, sizeof(name), "crash-%016llx", static_cast<unsigned long long>(h));
    if (FILE* f = std::fopen(name, "wb")) {
        std::fwrite(g_current->data(), 1, g_current->size(), f);
        std::fclose(f);
        std::fprintf(stderr, "fuzz: input written to %s\n", name);
    }
}

void run_one(const Bytes& input) {
    g_current = &input;
    // A copy of exactly the input's size, so reading past it is seen by the sanitizer.
    auto* copy = new std::uint8_t[input.size() ? input.size() : 1];
    if (!input.empty()) std::memcpy(copy, input.data(), input.size());
    LLVMFuzzerTestOneInput(copy, input.size());
    delete[] copy;
    g_current = nullptr;
}

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void mutate(Bytes& b, std::mt19937_64& rng, const std::vector<Bytes>& corpus, std::size_t max_len) {
    static const std::uint8_t interesting[] = {0, 1, 2, 3, 4, 0x7f, 0x80, 0xff, 0xfe, '\n', '\r', '#', '=', ',', ':', '[', ']', ' '};
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 8) {
            case 0:
                if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!b.empty()) b[rng() % b.size()] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                if (!b.empty()) b[rng() % b.size()] = interesting[rng() % sizeof(interesting)];
                break;
            case 3:
                if (!b.empty()) b.resize(rng() % b.size());
                break;
            case 4:
                if (b.size() < max_len) b.insert(b.begin() + static_cast<std::ptrdiff_t>(b.empty() ? 0 : rng() % (b.size() + 1)), interesting[rng() % sizeof(interesting)]);
                break;
            case 5:
                if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()));
                break;
            case 6:
                if (!corpus.empty()) {
                    const Bytes& other = corpus[rng() % corpus.size()];
                    if (!other.empty()) {
                        std::size_t from = rng() % other.size();
                        std::size_t len = 1 + rng() % (other.size() - from);
                        std::size_t at = b.empty() ? 0 : rng() % (b.size() + 1);
                        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                                 other.begin() + static_cast<std::ptrdiff_t>(from + len));
                    }
                }
                break;
            default: {
                std::size_t n = 1 + rng() % 16;
                for (std::size_t i = 0; i < n && b.size() < max_len; ++i) b.push_back(static_cast<std::uint8_t>(rng()));
            }
        }
        if (b.size() > max_len) b.resize(max_len);
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::uint64_t seed = std::random_device{}();
    std::size_t max_len = 4096;
    std::vector<Bytes> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("-seconds=", 0) == 0) {
            seconds = std::stod(a.substr(9));
        } else if (a.rfind("-seed=", 0) == 0) {
            seed = std::stoull(a.substr(6));
        } else if (a.rfind("-max_len=", 0) == 0) {
            max_len = std::stoul(a.substr(9));
        } else if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::directory_iterator(a)) {
                if (e.is_regular_file()) corpus.push_back(read_file(e.path()));
            }
        } else if (std::filesystem::is_regular_file(a)) {
            corpus.push_back(read_file(a));
        }
    }
    std::fprintf(stderr, "fuzz: seed %llu, %zu corpus inputs, %.1f s\n", static_cast<unsigned long long>(seed),
                 corpus.size(), seconds);
    std::atexit([] { save_current(0); });
    // The sanitizers end a failing run with abort(): keep the input first, then die as before.
    std::signal(SIGABRT, [](int sig) {
        save_current(sig);
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    });

    run_one({});
    for (const auto& c : corpus) run_one(c);

    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    Bytes input;
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 64; ++k) {
            if (corpus.empty() || rng() % 8 == 0) {
                input.clear();
            } else {
                input = corpus[rng() % corpus.size()];
            }
            mutate(input, rng, corpus, max_len);
            run_one(input);
            ++runs;
            // Inputs that grew are kept as seeds now and then, so mutations can build on each other.
            if (rng() % 256 == 0 && corpus.size() < 4096) corpus.push_back(input);
        }
    }
    std::fprintf(stderr, "fuzz: %llu runs, no failure\n", static_cast<unsigned long long>(runs));
    return 0;
}
