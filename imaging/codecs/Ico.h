#pragma once

#include "imaging/core/Codec.h"

namespace imaging::codecs::ico {

bool sniff(Bytes head);
Status decode(Bytes data, const DecodeRequest& request, Picture& out);

}  // namespace imaging::codecs::ico
