#include "imaging/codecs/Jpeg.h"

namespace imaging::codecs::jpeg {

bool sniff(Bytes) { return false; }

Status decode(Bytes, const DecodeRequest&, Picture&) { return Status::NotImplemented; }

Status encode(const Picture&, ByteSink&) { return Status::NotImplemented; }

}  // namespace imaging::codecs::jpeg
