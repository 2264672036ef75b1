#pragma once

#include "imaging/Codec.h"

namespace imaging::metafile {

bool sniffEmf(Bytes head);
Status decodeEmf(Bytes data, const DecodeRequest& request, Picture& out);
Status drawEmf(Bytes data, QPainter& painter, const QRectF& target);

bool sniffWmf(Bytes head);
Status decodeWmf(Bytes data, const DecodeRequest& request, Picture& out);
Status drawWmf(Bytes data, QPainter& painter, const QRectF& target);

}  // namespace imaging::metafile
