#pragma once

#include "imaging/core/Codec.h"

#include <cstdint>
#include <span>

namespace imaging {

// A 16-byte class identifier, laid out like a Windows GUID.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

// One row of the codec table. A codec without encode is a decoder only.
struct CodecInfo {
    Guid clsid;
    Guid formatId;
    const char* codecName;
    const char* formatDescription;
    const char* filenameExtension;  // "*.JPG;*.JPEG;..."
    const char* mimeType;
    SniffFn sniff;
    DecodeFn decode;
    EncodeFn encode;
    DrawFn draw;
};

// Every codec we know, in the order the encoder list reports them.
std::span<const CodecInfo> codecTable();

// The decoder whose sniff function accepts these leading bytes, or nullptr.
// The content decides, never the file name.
const CodecInfo* findDecoder(Bytes data);

// The codec with this class identifier that can encode, or nullptr.
const CodecInfo* findEncoder(const Guid& clsid);

}  // namespace imaging
