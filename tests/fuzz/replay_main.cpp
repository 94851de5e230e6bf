// Runs a fuzz target once over every file of the folders and files named on
// the command line: the corpus as a regression suite, without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    // Exit code 2 means wrong usage, 1 an input that could not be read or listed, or none at all,
    // and 0 a complete replay.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus folder or file>...\n", argv[0]);
        return 2;
    }
    size_t replayed = 0;
    auto replay = [&](const std::filesystem::path& file) -> bool {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
            return false;
        }
        // Reads the whole file unformatted; an empty file gives an empty vector and still counts
        // as an input of size 0.
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        (void)LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        // The overloads that take ec report instead of throwing. A path that does not exist is no
        // directory, so it goes to replay, which fails to open it.
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            for (const auto& entry : std::filesystem::directory_iterator(path, ec))
                if (entry.is_regular_file() && !replay(entry.path())) return 1;
        } else if (!replay(path)) {
            return 1;
        }
        // A folder that cannot be opened yields an end iterator, so the loop above runs zero times
        // and only ec tells this from an empty folder.
        if (ec) {
            std::fprintf(stderr, "%s: cannot list %s: %s\n", argv[0], path.c_str(), ec.message().c_str());
            return 1;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "%s: no inputs found\n", argv[0]);
        return 1;
    }
    std::printf("replayed %zu inputs\n", replayed);
    return 0;
}
