#include "tests/support/Processes.h"

#include <cerrno>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

ChildResult runInChild(const std::function<void(int)>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {"problem pipe failed\n", 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildResult result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        result.output.append(buffer, std::size_t(n));
    }
    ::close(fds[0]);
    ::waitpid(pid, &result.waitStatus, 0);
    return result;
}

void say(int fd, const std::string& line)
{
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(fd, text.data(), text.size());
}

bool becomeNobodyOwning(const std::filesystem::path& tree)
{
    if (::geteuid() != 0)
        return false;
    std::error_code ec;
    bool owned = ::chown(tree.c_str(), kNobody, kNoGroup) == 0;
    for (auto it = std::filesystem::recursive_directory_iterator(tree, ec);
         owned && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        owned = ::lchown(it->path().c_str(), kNobody, kNoGroup) == 0;
    return owned && ::setgroups(0, nullptr) == 0 && ::setgid(kNoGroup) == 0 && ::setuid(kNobody) == 0;
}

}  // namespace testing_support
