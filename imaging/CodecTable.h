#pragma once

#include "imaging/core/Codec.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace imaging {

namespace metafile {
struct RasterDecoders;
}

// A 16-byte class identifier, laid out like a Windows GUID.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    friend bool operator==(const Guid&, const Guid&) = default;
};
static_assert(sizeof(Guid) == 16);

namespace detail {
// The status for the exception being handled: OutOfMemory for bad_alloc,
// GenericError for anything else.
Status statusOfCaughtException() noexcept;
}  // namespace detail

// A codec function as the table holds it. Calling it is the one way from
// the table into a codec, and whatever the codec throws stops here: a
// decode, encode or draw returns the status for it, a sniff says "not
// mine". Calling a function the codec does not have gives NotImplemented.
template <typename Fn>
class CodecCall;

template <typename R, typename... Args>
class CodecCall<R (*)(Args...)> {
public:
    using Fn = R (*)(Args...);
    constexpr CodecCall(Fn fn = nullptr) : fn_(fn) {}

    explicit operator bool() const { return fn_ != nullptr; }
    friend bool operator==(const CodecCall& call, std::nullptr_t) { return call.fn_ == nullptr; }

    R operator()(Args... args) const noexcept
    {
        if (!fn_)
            return failed(Status::NotImplemented);
        try {
            return fn_(args...);
        } catch (...) {
            return failed(detail::statusOfCaughtException());
        }
    }

private:
    static R failed(Status status)
    {
        if constexpr (std::is_same_v<R, bool>)
            return false;
        else
            return status;
    }

    Fn fn_;
};

// One row of the codec table. A codec without encode is a decoder only.
struct CodecInfo {
    Guid clsid;
    Guid formatId;
    const char* codecName;
    const char* formatDescription;
    const char* filenameExtension;  // "*.JPG;*.JPEG;..."
    const char* mimeType;
    CodecCall<SniffFn> sniff;
    CodecCall<DecodeFn> decode;
    CodecCall<EncodeFn> encode;
    CodecCall<DrawFn> draw;
    // A decoder that can also hand its rows over band by band.
    CodecCall<DecodeRowsFn> decodeRows;
};

// Every codec we know, in the order the encoder list reports them.
std::span<const CodecInfo> codecTable();

// The decoder whose sniff function accepts these leading bytes, or nullptr.
// The content decides, never the file name.
const CodecInfo* findDecoder(Bytes data);

// The codec with this class identifier that can encode, or nullptr.
const CodecInfo* findEncoder(const Guid& clsid);

// What the metafile player decodes the pictures inside a metafile with: the
// raster decoders of this table, behind the same guard. For callers that
// play a metafile themselves.
const metafile::RasterDecoders& metafileDecoders();

}  // namespace imaging
