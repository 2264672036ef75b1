#pragma once

// Small valid files of every variant the decoders handle, made in code: what
// our own encoders write, what the reference libraries write with settings
// our encoders never use, and hand-built BMP, ICO, WMF and EMF files. They
// start the fuzzers off deep inside each format and are replayed by the
// normal tests.

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz_support {

struct Seed {
    std::string name;  // "<format>-<variant>", usable as a file name
    std::vector<std::uint8_t> bytes;
};

// Inputs for the load target: encoded files.
std::vector<Seed> loadSeeds();
// Inputs for the encode target, in the layout Harness.h describes.
std::vector<Seed> encodeSeeds();

}  // namespace fuzz_support
