#include "imaging/core/Process.h"

#include "imaging/core/Files.h"

#include <csignal>
#include <mutex>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace imaging {

namespace {

#ifdef __GLIBC__
// Blocks from this size up come straight from the system and go back to it
// when freed: pictures, and the encoders' larger buffers.
constexpr int kSystemBlockBytes = 4 << 20;
#endif

}  // namespace

void makeProcessWideChoices()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A file-size limit should fail a save with a status, not kill the
        // program with SIGXFSZ halfway through a write.
        std::signal(SIGXFSZ, SIG_IGN);
#ifdef __GLIBC__
        // glibc would raise that size after the first large block is freed,
        // up to 32 MB, and the five encoders of a conversion, running side by
        // side, would leave their freed buffers in their threads' heaps.
        // Converting a 5120x2880 photo measured a peak of 210 MB so, 125 to
        // 135 MB with a fixed size of 128 KB to 16 MB, in the same time.
        mallopt(M_MMAP_THRESHOLD, kSystemBlockBytes);
#endif
        // Before a file is read, a read lease is taken on it for an instant
        // to learn whether another program is writing it (Files.cpp). If
        // that program opens it in that instant, the kernel tells the lease
        // holder with SIGIO, whose default would end the process; the lease
        // is given back at once, so the signal says nothing we need.
        std::signal(SIGIO, SIG_IGN);
        // Large files are mapped, and another program truncating one while
        // it is read would end the process with SIGBUS: the handler turns
        // that into a status (Files.cpp).
        detail::installMappingGuard();
    });
}

}  // namespace imaging
