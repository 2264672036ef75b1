#pragma once

#include "imaging/core/Codec.h"

namespace imaging::codecs::gif {

bool sniff(Bytes head);
Status decode(Bytes data, const DecodeRequest& request, Picture& out);
Status encode(const Picture& picture, ByteSink& sink);

}  // namespace imaging::codecs::gif
