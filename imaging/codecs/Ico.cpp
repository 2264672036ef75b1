#include "imaging/codecs/Ico.h"

namespace imaging::codecs::ico {

bool sniff(Bytes) { return false; }

Status decode(Bytes, const DecodeRequest&, Picture&) { return Status::NotImplemented; }


}  // namespace imaging::codecs::ico
