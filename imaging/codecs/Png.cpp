#include "imaging/codecs/Png.h"

namespace imaging::codecs::png {

bool sniff(Bytes) { return false; }

Status decode(Bytes, const DecodeRequest&, Picture&) { return Status::NotImplemented; }

Status encode(const Picture&, ByteSink&) { return Status::NotImplemented; }

}  // namespace imaging::codecs::png
