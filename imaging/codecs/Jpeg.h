#pragma once

#include "imaging/core/Codec.h"

namespace imaging::codecs::jpeg {

bool sniff(Bytes head);
Status decode(Bytes data, const DecodeRequest& request, Picture& out);
Status decodeRows(Bytes data, RowSink& sink);
Status encode(const EncodeSource& source, ByteSink& sink);

// The encoder, open to the tests.
namespace detail {

// encode() with this many threads at most; the file does not depend on it.
Status encode(const EncodeSource& source, ByteSink& sink, unsigned threads);

}  // namespace detail

}  // namespace imaging::codecs::jpeg
