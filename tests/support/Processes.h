#pragma once

// Running part of a test in a forked child: faults that must not outlive
// the case (a dropped identity, a mount namespace, a resource limit) are
// arranged there, and the child reports back in lines of text.

#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace testing_support {

// The unprivileged user and group Debian names "nobody" and "nogroup".
inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

inline bool runningAsRoot() { return ::geteuid() == 0; }

struct ChildResult {
    std::string output;
    int waitStatus = 0;
};

// Runs `body` in a forked child that writes its report to the descriptor it
// is given; the child never returns into the test framework.
ChildResult runInChild(const std::function<void(int)>& body);

// Writes one line of a child's report.
void say(int fd, const std::string& line);

// Tests run as root here and in CI, where permission bits stop nothing. For
// the rest of this (child) process: hands `tree` and everything in it to the
// unprivileged user "nobody" and becomes that user, so that permission bits
// mean what they mean for every user of the program. False when that cannot
// be done (not root, or no such change allowed here).
bool becomeNobodyOwning(const std::filesystem::path& tree);

}  // namespace testing_support
