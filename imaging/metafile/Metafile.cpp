#include "imaging/metafile/Metafile.h"

namespace imaging::metafile {

// Metafiles are not played yet: they are not recognised, so loading one
// fails with UnknownImageFormat like any other foreign file.
bool sniffEmf(Bytes) { return false; }
Status decodeEmf(Bytes, const DecodeRequest&, Picture&) { return Status::UnknownImageFormat; }
Status drawEmf(Bytes, QPainter&, const QRectF&) { return Status::UnknownImageFormat; }

bool sniffWmf(Bytes) { return false; }
Status decodeWmf(Bytes, const DecodeRequest&, Picture&) { return Status::UnknownImageFormat; }
Status drawWmf(Bytes, QPainter&, const QRectF&) { return Status::UnknownImageFormat; }

}  // namespace imaging::metafile
