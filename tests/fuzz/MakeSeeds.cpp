// Writes the seed corpora into OUTDIR/load and OUTDIR/encode, one file per
// variant, for the fuzz targets to start from.

#include "tests/fuzz/Seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

bool writeSeeds(const std::filesystem::path& folder, const std::vector<fuzz_support::Seed>& seeds)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const fuzz_support::Seed& seed : seeds) {
        std::ofstream out(folder / seed.name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(seed.bytes.data()), std::streamsize(seed.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "make-seeds: cannot write %s\n", (folder / seed.name).c_str());
            return false;
        }
    }
    std::printf("make-seeds: %zu seeds in %s\n", seeds.size(), folder.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-seeds OUTDIR\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const bool ok = writeSeeds(out / "load", fuzz_support::loadSeeds()) &&
                    writeSeeds(out / "encode", fuzz_support::encodeSeeds());
    return ok ? 0 : 1;
}
