#pragma once

// The choices this program makes for its whole process rather than for one
// object or one call: what three signals do and how the allocator hands out
// large blocks. They are made in this one place, by one call at the top of
// every main() that uses the imaging layer (the program, the bench, the test
// programs, the tools), before any thread starts. Each is explained where it
// is made, in Process.cpp.
//
// Two things besides live as long as the process, both in Files.cpp: the
// slots in which the mapping guard publishes the ranges its SIGBUS handler
// may zero, and the folders whose stale temporary files this run has
// already removed (once per folder and run).

namespace imaging {

// Makes every choice; calls after the first change nothing. Code that runs
// without it still works, but large files are then read instead of mapped,
// a file being written by another program is not waited for, a file-size
// limit ends the process at the first write past it, and the encoders'
// freed buffers stay in the process.
void makeProcessWideChoices();

}  // namespace imaging
