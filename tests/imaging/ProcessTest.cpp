// The process-wide choices, as every test program makes them at start-up
// the way the program does: in place, made once however often asked for,
// and the SIGBUS handler still hands on every bus error that is not a
// guarded mapping's, so a real fault ends the process as it would have.

#include "imaging/core/Process.h"
#include "tests/support/Fixtures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's handler was there before ours: handed the bus error, it
// reports it and exits with its own exit code.
constexpr bool kSanitizerHandlesBusErrors = true;
constexpr int kSanitizerExitCode = 1;
#else
constexpr bool kSanitizerHandlesBusErrors = false;
constexpr int kSanitizerExitCode = 0;
#endif

struct sigaction actionFor(int signal)
{
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    return action;
}

TEST(ProcessWideChoices, AreInPlaceAndMadeOnce)
{
    EXPECT_EQ(actionFor(SIGXFSZ).sa_handler, SIG_IGN) << "a file-size limit would end the process";
    EXPECT_EQ(actionFor(SIGIO).sa_handler, SIG_IGN) << "a read lease broken by a writer would end the process";
    const struct sigaction bus = actionFor(SIGBUS);
    ASSERT_TRUE(bus.sa_flags & SA_SIGINFO) << "no handler for mappings whose file shrinks";
    ASSERT_NE(bus.sa_sigaction, nullptr);
    imaging::makeProcessWideChoices();
    // Installed again, the handler would take itself for the one before it
    // and hand a foreign bus error on to itself for ever.
    EXPECT_EQ(actionFor(SIGBUS).sa_sigaction, bus.sa_sigaction);
}

struct ForeignBusError {
    const char* name;
    void (*raise)(const fs::path& folder);
};

void PrintTo(const ForeignBusError& c, std::ostream* os) { *os << c.name; }

void sendIt(const fs::path&) { ::raise(SIGBUS); }

// A mapping of our own, not FileBytes', whose file is cut short under it.
void faultOutsideTheGuard(const fs::path& folder)
{
    const fs::path file = folder / "mapped";
    testing_support::writeFile(file, std::vector<std::uint8_t>(1 << 16, 'm'));
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    void* mapping = ::mmap(nullptr, 1 << 16, PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd < 0 || mapping == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        ::_exit(1);
    [[maybe_unused]] volatile std::uint8_t byte = *static_cast<const volatile std::uint8_t*>(mapping);
    ::_exit(2);
}

class ForeignBusErrors : public ::testing::TestWithParam<ForeignBusError> {};

TEST_P(ForeignBusErrors, EndTheProcessAsWithoutTheGuard)
{
    testing_support::TempDir dir;
    const pid_t pid = ::fork();
    if (pid == 0) {
        imaging::makeProcessWideChoices();
        GetParam().raise(dir.path());
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (kSanitizerHandlesBusErrors) {
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), kSanitizerExitCode) << "went on past the bus error";
        return;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "went on past the bus error, exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignBusErrors,
                         ::testing::Values(ForeignBusError{"Sent", sendIt},
                                           ForeignBusError{"FaultInAnotherMapping", faultOutsideTheGuard}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
