#pragma once

#include "imaging/core/Codec.h"

namespace imaging::codecs::jpeg {

bool sniff(Bytes head);
Status decode(Bytes data, const DecodeRequest& request, Picture& out);
Status decodeRows(Bytes data, RowSink& sink);
Status encode(const EncodeSource& source, ByteSink& sink);

}  // namespace imaging::codecs::jpeg
