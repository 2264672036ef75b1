#include "ui/ProgramFolders.h"

#include <QCoreApplication>
#include <QDir>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <vector>

namespace ui {

namespace {

#ifndef _WIN32
// readlink says nothing about truncation, so the buffer grows until the
// answer fits with room to spare.
std::string linkTarget(const char* link)
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(link, buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (std::size_t(n) < buffer.size())
            return std::string(buffer.data(), std::size_t(n));
        buffer.resize(buffer.size() * 2);
    }
}
#endif

}  // namespace

std::string runningProgramFile()
{
#ifndef _WIN32
    if (std::string path = linkTarget("/proc/self/exe"); !path.empty())
        return path;
#endif
    const QString path = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const QByteArray utf8 = path.toUtf8();
    return std::string(utf8.constData(), std::size_t(utf8.size()));
}

std::string folderBesideProgram(std::string_view programFile, std::string_view folderName,
                                conversion::PathStyle style)
{
    std::string folder = conversion::folderPart(programFile, style);
    folder.append(folderName);
    return conversion::withTrailingDelimiter(folder, style);
}

}  // namespace ui
