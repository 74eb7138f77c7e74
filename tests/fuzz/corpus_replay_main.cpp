// A stand-in for libFuzzer where clang is missing, and the corpus replay that CI runs: feeds
// the target every file of a corpus folder, then seeded mutations of them (bit flips, cuts,
// inserted, overwritten and repeated bytes, splices of two files).
// Usage: <target>_replay CORPUS_DIR [iterations] [seed]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/text/pcg32.h"

// Defined by the fuzz target that is linked with this driver; C linkage makes the names match.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Reads the regular files directly inside the folder, without descending into subfolders. A folder
// that cannot be opened gives an empty list through `ec` instead of an exception, and main then
// reports it.
std::vector<std::vector<uint8_t>> read_corpus(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());  // the same order, so a seed repeats a run
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// Applies one to six random edits to `f` in place. `base` must not be empty, since a splice picks
// from it by remainder, and `f` must not be one of its elements. All choices come from `rng`, so
// the same seed and corpus repeat the same edits.
void mutate(std::vector<uint8_t>& f, const std::vector<std::vector<uint8_t>>& base, talvor::Pcg32& rng) {
    const int edits = 1 + static_cast<int>(rng.next_u32() % 6);
    for (int e = 0; e < edits; ++e) {
        const uint32_t op = rng.next_u32() % 7;
        // A valid index whenever `f` has bytes, and 0 when it is empty. Cutting and inserting at 0
        // work on an empty input; the edits that index or copy existing bytes are guarded.
        const size_t at = f.empty() ? 0 : rng.next_u32() % f.size();
        static const uint8_t INTERESTING[] = {0, 1, 0x7f, 0x80, 0xff, '"', '{', '}', '[', ']', ':', ',', '-', '9', 'e', '\\'};
        if (op == 0 && !f.empty()) {
            f[at] ^= static_cast<uint8_t>(1u << (rng.next_u32() % 8));
        } else if (op == 1) {
            f.resize(at);
        } else if (op == 2) {
            f.insert(f.begin() + static_cast<long>(at), INTERESTING[rng.next_u32() % sizeof INTERESTING]);
        } else if (op == 3 && !f.empty()) {
            f[at] = static_cast<uint8_t>(rng.next_u32());
        } else if (op == 4 && !f.empty() && f.size() < 65536) {
            // The block stays within the bytes after `at`: with 10 bytes and `at` 7, the remainder
            // is taken by 3 and the length is 1 to 3. The size limit in the condition keeps
            // repeated copying from growing an input without end.
            const size_t len = 1 + rng.next_u32() % std::min<size_t>(f.size() - at, 64);
            // Copied out first, because a vector cannot insert a range of its own elements into
            // itself.
            std::vector<uint8_t> chunk(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + len));
            f.insert(f.begin() + static_cast<long>(rng.next_u32() % (f.size() + 1)), chunk.begin(), chunk.end());
        } else if (op == 5 && !f.empty()) {
            const size_t len = 1 + rng.next_u32() % std::min<size_t>(f.size() - at, 16);
            f.erase(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + len));
        } else if (op == 6) {
            const auto& other = base[rng.next_u32() % base.size()];
            // An empty partner has no position to pick, and the remainder below would divide by
            // zero.
            if (other.empty()) continue;
            const size_t from = rng.next_u32() % other.size();
            // Joins the head of `f` to the tail of the other file: `at` 4 with an 8-byte partner
            // cut at 5 gives 4 + 3 = 7 bytes.
            f.resize(at);
            f.insert(f.end(), other.begin() + static_cast<long>(from), other.end());
        }
    }
}

}  // namespace

// Runs the untouched corpus first, then the mutations. A target reports a fault by aborting, so
// the closing line is printed only if every input returned. Exit status 2 means a missing argument
// or an empty corpus.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [iterations] [seed]\n", argv[0]);
        return 2;
    }
    // atol gives 0 for text that is not a number, in which case only the corpus itself is
    // replayed.
    const long iterations = argc > 2 ? std::atol(argv[2]) : 20000;
    const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20260101;
    const auto base = read_corpus(argv[1]);
    if (base.empty()) {
        std::fprintf(stderr, "no corpus files in %s\n", argv[1]);
        return 2;
    }
    for (const auto& s : base) LLVMFuzzerTestOneInput(s.data(), s.size());
    talvor::Pcg32 rng(seed);
    std::vector<uint8_t> f;
    for (long i = 0; i < iterations; ++i) {
        // Each round starts from a fresh copy of a corpus file, so edits do not pile up from one
        // round to the next.
        f = base[rng.next_u32() % base.size()];
        mutate(f, base, rng);
        LLVMFuzzerTestOneInput(f.data(), f.size());
    }
    std::printf("fuzz replay: %zu corpus files, %ld mutations, no fault\n", base.size(), iterations);
    return 0;
}
