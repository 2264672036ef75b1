#pragma once

namespace imaging {

// Every failure in the imaging layer is one of these; nothing throws across
// the layer's boundary. Values are specific so a test (or a debugger) can tell
// a truncated file from a lying header from a full disk.
enum class Status {
    Ok = 0,
    GenericError,
    InvalidParameter,
    OutOfMemory,          // allocation failed, or the picture exceeds the pixel cap
    NotInitialized,       // a call before GdiplusStartup or after GdiplusShutdown
    EmptyObject,          // the object holds no picture (its load failed)
    FileNotFound,
    AccessDenied,
    ReadFailed,
    WriteFailed,
    DiskFull,             // ENOSPC, EDQUOT or the process file-size limit
    UnknownImageFormat,   // no decoder recognises the content
    UnsupportedFeature,   // recognised, but a variant we do not decode
    CorruptData,          // the content contradicts itself (bad header, bad stream)
    TruncatedData,        // the content ends early
    EncoderNotFound,      // no encoder with that class identifier
    TooLarge,             // larger than the target format can store
    NotImplemented,
};

const char* statusText(Status status);

// The status for an errno value from a file operation, or `fallback` when
// the value has no closer match.
Status statusFromErrno(int error, Status fallback);

}  // namespace imaging
