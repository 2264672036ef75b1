#pragma once

#include "imaging/Codec.h"

#include <span>

namespace imaging {

// Every codec we know, in the order the encoder list reports them.
std::span<const CodecInfo> codecTable();

// The decoder whose sniff function accepts these leading bytes, or nullptr.
// The content decides, never the file name.
const CodecInfo* findDecoder(Bytes data);

// The codec with this class identifier that can encode, or nullptr.
const CodecInfo* findEncoder(const Guid& clsid);

}  // namespace imaging
