#include "imaging/codecs/Tiff.h"

namespace imaging::codecs::tiff {

bool sniff(Bytes) { return false; }

Status decode(Bytes, const DecodeRequest&, Picture&) { return Status::NotImplemented; }

Status encode(const Picture&, ByteSink&) { return Status::NotImplemented; }

}  // namespace imaging::codecs::tiff
