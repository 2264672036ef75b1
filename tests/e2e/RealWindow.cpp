// The real program in a real X server (Xvfb): started from a fresh folder
// holding OriginalImages and ChangedImages, its button clicked and a path
// typed into its dialog with xdotool, the five files awaited, the screen
// read back and the cells' colours and the window's X properties checked,
// then the window closed like a window manager closes it. A failed save
// brings up a message box as a second window; its text is copied out
// through the clipboard, as a user can copy it.
//
// Skips only when Xvfb is not installed.

#include "tests/support/Fixtures.h"

#include <QCoreApplication>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const QString kTitle = QStringLiteral(u"GDI+  各種画像形式に変換して保存");

// --- Waiting -----------------------------------------------------------------

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (Clock::now() > deadline)
            return false;
        QThread::msleep(50);
    }
}

// --- The X server ------------------------------------------------------------

// An Xvfb of our own on a display number it picks itself (-displayfd), so
// parallel runs never collide.
class VirtualScreen {
public:
    static constexpr int kWidth = 1024;
    static constexpr int kHeight = 768;

    VirtualScreen()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            return;
        available_ = true;
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        const std::string program = xvfb.toStdString();
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
        std::vector<const char*> argv = {program.c_str(), "-displayfd", fd.c_str(), "-screen", "0",
                                         screen.c_str(), "-nolisten", "tcp", "-noreset", nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execv(argv[0], const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ > 0)
            display_ = readDisplay(fds[0]);
        ::close(fds[0]);
    }

    ~VirtualScreen()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    bool available() const { return available_; }
    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    static std::string readDisplay(int fd)
    {
        std::string number;
        const auto deadline = Clock::now() + 20s;
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char c;
            if (::read(fd, &c, 1) != 1)
                return {};
            if (c == '\n')
                return number.empty() ? std::string() : ":" + number;
            number.push_back(c);
        }
        return {};
    }

    bool available_ = false;
    pid_t pid_ = -1;
    std::string display_;
};

VirtualScreen* g_screen = nullptr;

// --- Reading the X server ----------------------------------------------------

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

class XConnection {
public:
    explicit XConnection(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr))
    {
        if (xcb_connection_has_error(connection_))
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XConnection() { xcb_disconnect(connection_); }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool ok() const { return root_ != 0; }

    xcb_atom_t atom(const char* name)
    {
        auto cookie = xcb_intern_atom(connection_, 0, std::uint16_t(std::strlen(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection_, cookie, nullptr), &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    std::vector<std::uint8_t> property(xcb_window_t window, const char* name)
    {
        auto cookie = xcb_get_property(connection_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(connection_, cookie, nullptr), &std::free);
        if (!reply)
            return {};
        const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
        return std::vector<std::uint8_t>(data, data + xcb_get_property_value_length(reply.get()));
    }

    QString utf8Property(xcb_window_t window, const char* name)
    {
        const std::vector<std::uint8_t> bytes = property(window, name);
        return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t window, const char* name)
    {
        const std::vector<std::uint8_t> bytes = property(window, name);
        std::vector<std::uint32_t> values(bytes.size() / 4);
        std::memcpy(values.data(), bytes.data(), values.size() * 4);
        return values;
    }

    // The mapped top-level windows of the process `pid`.
    std::vector<xcb_window_t> windowsOf(qint64 pid)
    {
        std::vector<xcb_window_t> found;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr), &std::free);
        if (!tree)
            return found;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
                xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, children[i]),
                                                nullptr),
                &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            const std::vector<std::uint32_t> owner = cardinals(children[i], "_NET_WM_PID");
            if (!owner.empty() && owner[0] == std::uint32_t(pid))
                found.push_back(children[i]);
        }
        return found;
    }

    std::optional<xcb_window_t> windowTitled(qint64 pid, const QString& title)
    {
        for (xcb_window_t window : windowsOf(pid))
            if (utf8Property(window, "_NET_WM_NAME") == title)
                return window;
        return std::nullopt;
    }

    std::optional<xcb_window_t> windowNotTitled(qint64 pid, const QString& title)
    {
        for (xcb_window_t window : windowsOf(pid))
            if (utf8Property(window, "_NET_WM_NAME") != title && !utf8Property(window, "_NET_WM_NAME").isEmpty())
                return window;
        return std::nullopt;
    }

    Geometry geometry(xcb_window_t window)
    {
        Geometry g;
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> size(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr), &std::free);
        std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> place(
            xcb_translate_coordinates_reply(connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0),
                                            nullptr),
            &std::free);
        if (size && place)
            g = {place->dst_x, place->dst_y, size->width, size->height};
        return g;
    }

    // The whole screen as it is shown (24-bit depth: BGRX words).
    QImage screenshot()
    {
        auto cookie = xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, VirtualScreen::kWidth,
                                    VirtualScreen::kHeight, ~0u);
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
            xcb_get_image_reply(connection_, cookie, nullptr), &std::free);
        if (!reply || xcb_get_image_data_length(reply.get()) < VirtualScreen::kWidth * VirtualScreen::kHeight * 4)
            return {};
        const QImage view(xcb_get_image_data(reply.get()), VirtualScreen::kWidth, VirtualScreen::kHeight,
                          VirtualScreen::kWidth * 4, QImage::Format_RGB32);
        return view.copy();
    }

    xcb_window_t transientFor(xcb_window_t window)
    {
        const std::vector<std::uint32_t> owner = cardinals(window, "WM_TRANSIENT_FOR");
        return owner.empty() ? 0 : owner[0];
    }

    // The CLIPBOARD selection as UTF-8 text, asked of its owner as any
    // program pastes it; empty when nobody answers in time.
    QString clipboardText()
    {
        const xcb_window_t requestor = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, requestor, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        const xcb_atom_t into = atom("PICFORMATS_PASTE");
        xcb_convert_selection(connection_, requestor, atom("CLIPBOARD"), atom("UTF8_STRING"), into, XCB_CURRENT_TIME);
        xcb_flush(connection_);
        QString text;
        const auto deadline = Clock::now() + 5s;
        bool answered = false;
        while (!answered && Clock::now() < deadline) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(connection_),
                                                                             &std::free);
            if (!event) {
                QThread::msleep(10);
                continue;
            }
            if ((event->response_type & ~0x80) != XCB_SELECTION_NOTIFY)
                continue;
            answered = true;
            if (reinterpret_cast<xcb_selection_notify_event_t*>(event.get())->property != XCB_ATOM_NONE)
                text = utf8Property(requestor, "PICFORMATS_PASTE");
        }
        xcb_destroy_window(connection_, requestor);
        xcb_flush(connection_);
        return text;
    }

    // What a window manager sends when the user clicks the close box.
    void requestClose(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
};

// --- Driving it ----------------------------------------------------------------

QProcessEnvironment displayEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(g_screen->display()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

// Runs xdotool with `arguments`; true when it succeeded.
bool xdotool(const QStringList& arguments)
{
    QProcess process;
    process.setProcessEnvironment(displayEnvironment());
    process.start(QStringLiteral("xdotool"), arguments);
    if (!process.waitForFinished(30000)) {
        ADD_FAILURE() << "xdotool " << arguments.join(' ').toStdString() << " did not finish";
        process.kill();
        process.waitForFinished();
        return false;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "xdotool " << arguments.join(' ').toStdString() << ": "
                      << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

QString text(const fs::path& path)
{
    const std::u8string utf8 = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), qsizetype(utf8.size()));
}

int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

struct Quadrant {
    QPoint inCell;  // where its middle lands in a 110 x 110 cell
    QColor colour;
};

// The source: four flat quadrants, so every cell can be checked at four
// points whatever the format's losses at the edges.
const std::array<Quadrant, 4> kQuadrants = {{
    {{27, 27}, QColor(220, 40, 40)},
    {{82, 27}, QColor(40, 180, 60)},
    {{27, 82}, QColor(40, 70, 220)},
    {{82, 82}, QColor(240, 210, 40)},
}};

QImage quadrants()
{
    QImage image(200, 160, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, 100, 80, kQuadrants[0].colour);
    p.fillRect(100, 0, 100, 80, kQuadrants[1].colour);
    p.fillRect(0, 80, 100, 80, kQuadrants[2].colour);
    p.fillRect(100, 80, 100, 80, kQuadrants[3].colour);
    return image;
}

const std::array<QPoint, 6> kCellOrigins = {{{10, 40}, {10, 160}, {130, 160}, {250, 160}, {370, 160}, {490, 160}}};
const std::array<const char*, 6> kCellNames = {"source", ".bmp", ".jpg", ".gif", ".png", ".tif"};
constexpr int kTolerance = 24;

// Every cell shows the source, except `empty`, which shows the background.
bool cellsShowTheSource(const QImage& screen, const Geometry& window, std::string* why,
                        std::optional<std::size_t> empty = std::nullopt, QColor background = {})
{
    for (std::size_t cell = 0; cell < kCellOrigins.size(); ++cell)
        for (const Quadrant& q : kQuadrants) {
            const QPoint at = QPoint(window.x, window.y) + kCellOrigins[cell] + q.inCell;
            const QColor found = screen.pixelColor(at);
            const QColor expected = cell == empty ? background : q.colour;
            if (distance(found, expected) > (cell == empty ? 0 : kTolerance)) {
                if (why)
                    *why = std::string(kCellNames[cell]) + " cell at " + std::to_string(at.x()) + "," +
                           std::to_string(at.y()) + " shows " + found.name().toStdString() + " instead of " +
                           expected.name().toStdString();
                return false;
            }
        }
    return true;
}

bool cellsAreEmpty(const QImage& screen, const Geometry& window, QColor background)
{
    for (const QPoint& origin : kCellOrigins)
        for (const Quadrant& q : kQuadrants)
            if (screen.pixelColor(QPoint(window.x, window.y) + origin + q.inCell) != background)
                return false;
    return true;
}

// The outputs written (a folder in a target's place is not one).
std::vector<std::string> outputsIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const char* extension : {".bmp", ".jpg", ".gif", ".png", ".tif"})
        if (fs::is_regular_file(folder / (std::string("quadrants") + extension)))
            names.push_back(std::string("quadrants") + extension);
    return names;
}

void saveArtifact(const QImage& screen, const Geometry& window, const char* name)
{
    const QString folder = QString::fromUtf8(PICFORMATS_E2E_ARTIFACTS);
    screen.copy(window.x, window.y, window.width, window.height).save(folder + "/" + name + ".png");
}

// Where a dark pixel of text lies in the window, right of the message
// box's icon and above its button: a point inside the text label.
std::optional<QPoint> textPixel(const QImage& screen, const Geometry& window)
{
    constexpr int kIconColumns = 60, kButtonRows = 50, kDark = 80;
    for (int y = window.y + 4; y < window.y + window.height - kButtonRows; ++y)
        for (int x = window.x + kIconColumns; x < window.x + window.width - 4; ++x)
            if (qGray(screen.pixel(x, y)) < kDark)
                return QPoint(x - window.x, y - window.y);
    return std::nullopt;
}

const QString kMessageTitle = QStringLiteral(u"変換エラー");

class RealProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_screen->available())
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(g_screen->running()) << "Xvfb did not start";
        x_ = std::make_unique<XConnection>(g_screen->display());
        ASSERT_TRUE(x_->ok()) << "cannot connect to " << g_screen->display();

        // A long folder name with a space: the program finds its folders
        // from its own path, whatever it is.
        std::string nested = "program folder";
        for (int i = 0; nested.size() < 280; ++i)
            nested += "/level-" + std::to_string(i);
        makeProgramFolder(folder_.path() / nested);
        source_ = programFolder_ / "OriginalImages" / "quadrants.png";
        ASSERT_TRUE(quadrants().save(text(source_), "PNG"));
    }

    void TearDown() override
    {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
        if (HasFailure() && program_.bytesAvailable() > 0)
            std::fprintf(stderr, "program output:\n%s\n", program_.readAll().constData());
    }

    void makeProgramFolder(const fs::path& folder)
    {
        programFolder_ = folder;
        fs::create_directories(programFolder_ / "OriginalImages");
        fs::create_directories(programFolder_ / "ChangedImages");
        fs::copy_file(fs::path(PICFORMATS_BIN_DIR) / "picformats", programFolder_ / "picformats");
    }

    fs::path changed() const { return programFolder_ / "ChangedImages"; }

    // Starts the program, through `link` when given (a symbolic link to it,
    // for a program folder whose name Qt cannot pass on), on a desktop in
    // `language`, and waits until its window is painted with empty cells.
    void start(const QString& language, const fs::path& link = {})
    {
        QProcessEnvironment env = displayEnvironment();
        for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            env.remove(QString::fromLatin1(variable));
        env.insert(QStringLiteral("LANG"), language);
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.setWorkingDirectory(QStringLiteral("/"));
        program_.start(text(link.empty() ? programFolder_ / "picformats" : link), {});
        ASSERT_TRUE(program_.waitForStarted(10000));
        pid_ = program_.processId();

        std::optional<xcb_window_t> window;
        ASSERT_TRUE(waitFor([&] { return (window = x_->windowTitled(pid_, kTitle)).has_value(); }, 30s))
            << "no window titled with the program's title";
        window_ = *window;
        geometry_ = x_->geometry(window_);
        QImage screen;
        ASSERT_TRUE(waitFor([&] {
            screen = x_->screenshot();
            background_ = screen.pixelColor(geometry_.x + 300, geometry_.y + 100);
            return !screen.isNull() && background_ != QColor(Qt::black);
        }, 20s)) << "the window was never painted";
        EXPECT_TRUE(cellsAreEmpty(screen, geometry_, background_)) << "pictures before the first pick";
    }

    // Clicks the button, waits for the file dialog and types `path` into it;
    // returns the dialog's title.
    QString pick(const fs::path& path, std::size_t expectWritten)
    {
        if (!xdotool({"mousemove", "--window", QString::number(window_), "45", "16", "click", "1"}))
            return {};
        std::optional<xcb_window_t> dialog;
        if (!waitFor([&] { return (dialog = x_->windowNotTitled(pid_, kTitle)).has_value(); }, 20s)) {
            ADD_FAILURE() << "the file dialog did not open";
            return {};
        }
        const QString title = x_->utf8Property(*dialog, "_NET_WM_NAME");
        xdotool({"windowfocus", QString::number(*dialog)});
        xdotool({"type", "--delay", "4", "--", text(path)});
        xdotool({"key", "Return"});
        // While the name box shows its completion list, that list may take
        // the first Enter.
        const auto dialogOpen = [&] {
            const std::vector<xcb_window_t> open = x_->windowsOf(pid_);
            return std::find(open.begin(), open.end(), *dialog) != open.end();
        };
        for (int retry = 0; retry < 2 && !waitFor([&] { return !dialogOpen(); }, 5s); ++retry)
            xdotool({"key", "Return"});
        EXPECT_FALSE(dialogOpen()) << "the file dialog stayed open";
        EXPECT_TRUE(waitFor([&] { return outputsIn(changed()).size() == expectWritten; }, 30s))
            << outputsIn(changed()).size() << " files written, not " << expectWritten;
        return title;
    }

    // Waits until every cell but `empty` shows the source, and `empty`
    // (when given) shows the background; saves the screen as `artifact`.
    bool cellsShow(std::optional<std::size_t> empty, const char* artifact)
    {
        QImage screen;
        std::string why;
        const bool shown = waitFor([&] {
            screen = x_->screenshot();
            return cellsShowTheSource(screen, geometry_, &why, empty, background_);
        }, 20s);
        saveArtifact(screen, geometry_, artifact);
        EXPECT_TRUE(shown) << why;
        return shown;
    }

    void closeCleanly()
    {
        x_->requestClose(window_);
        ASSERT_TRUE(program_.waitForFinished(20000)) << "the program did not end when its window was closed";
        EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program_.exitCode(), 0) << program_.readAll().toStdString();
    }

    testing_support::TempDir folder_;
    fs::path programFolder_;
    fs::path source_;
    std::unique_ptr<XConnection> x_;
    QProcess program_;
    qint64 pid_ = 0;
    xcb_window_t window_ = 0;
    Geometry geometry_;
    QColor background_;
};

TEST_F(RealProgram, ConvertsAPickAndShowsItInTheSixCellsThenClosesCleanly)
{
    start(QStringLiteral("ja_JP.UTF-8"));

    // The title bar offers closing only, and the border resizes.
    const std::vector<std::uint32_t> motif = x_->cardinals(window_, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    constexpr std::uint32_t kFunctionResize = 2, kFunctionMinimize = 8, kFunctionMaximize = 16, kFunctionClose = 32;
    EXPECT_EQ(motif[1] & (kFunctionResize | kFunctionMinimize | kFunctionMaximize | kFunctionClose),
              kFunctionResize | kFunctionClose);

    EXPECT_EQ(geometry_.width, 609);
    EXPECT_EQ(geometry_.height, 305);
    // No window manager here: the program's own centring is what shows.
    EXPECT_EQ(geometry_.x, (VirtualScreen::kWidth - 609) / 2);
    EXPECT_EQ(geometry_.y, (VirtualScreen::kHeight - 305) / 2);

    // Qt's dialog speaks the desktop's language.
    EXPECT_EQ(pick(source_, 5), QStringLiteral(u"開く"));
    cellsShow(std::nullopt, "window-after-conversion");
    EXPECT_EQ(x_->utf8Property(window_, "_NET_WM_NAME"), kTitle);
    // A run that wrote all five files says nothing.
    QThread::msleep(500);
    EXPECT_EQ(x_->windowsOf(pid_).size(), 1u) << "a second window after a successful conversion";

    closeCleanly();
}

TEST_F(RealProgram, AFailedSaveIsToldInAMessageBoxAndItsCellStaysEmpty)
{
    constexpr std::size_t kGifCell = 3;
    fs::create_directory(changed() / "quadrants.gif");
    start(QStringLiteral("en_US.UTF-8"));
    EXPECT_EQ(pick(source_, 4), QStringLiteral("Open"));

    std::optional<xcb_window_t> box;
    ASSERT_TRUE(waitFor([&] { return (box = x_->windowTitled(pid_, kMessageTitle)).has_value(); }, 20s))
        << "no message box";
    EXPECT_EQ(x_->windowsOf(pid_).size(), 2u);
    EXPECT_EQ(x_->transientFor(*box), window_) << "the message box does not belong to the window";

    // Copies the message out as a user would: click into its text, select
    // all, copy.
    const Geometry boxGeometry = x_->geometry(*box);
    QImage screen;
    std::optional<QPoint> inText;
    // Mapped is not yet painted.
    waitFor([&] {
        screen = x_->screenshot();
        return (inText = textPixel(screen, boxGeometry)).has_value();
    }, 20s);
    saveArtifact(screen, boxGeometry, "failure-message");
    ASSERT_TRUE(inText.has_value()) << "no text in the message box";
    xdotool({"windowfocus", QString::number(*box)});
    xdotool({"mousemove", "--window", QString::number(*box), QString::number(inText->x()),
             QString::number(inText->y()), "click", "1"});
    xdotool({"key", "ctrl+a", "ctrl+c"});
    QString message;
    waitFor([&] { return (message = x_->clipboardText()).contains(QStringLiteral("quadrants.gif")); }, 10s);
    EXPECT_TRUE(message.contains(QStringLiteral(u"「quadrants.png」の変換で"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral(u"・quadrants.gif："))) << message.toStdString();
    for (const char* written : {"quadrants.bmp", "quadrants.jpg", "quadrants.tif"})
        EXPECT_FALSE(message.contains(QString::fromLatin1(written))) << written;

    x_->requestClose(*box);
    ASSERT_TRUE(waitFor([&] { return x_->windowsOf(pid_).size() == 1; }, 10s)) << "the message box stayed";
    cellsShow(kGifCell, "window-after-failed-save");
    closeCleanly();
}

// Installed in a folder whose name is not UTF-8 (Latin-1 "café"), started
// through a link as bin/picformats is: the files land in its ChangedImages
// and are drawn. The source lies elsewhere, since xdotool types text.
TEST_F(RealProgram, WorksFromAFolderWhoseNameIsNotUtf8)
{
    makeProgramFolder(folder_.path() / "caf\xE9" / "picformats");
    const fs::path link = folder_.path() / "picformats-link";
    fs::create_symlink(programFolder_ / "picformats", link);
    start(QStringLiteral("C.UTF-8"), link);
    pick(source_, 5);
    cellsShow(std::nullopt, "window-from-latin1-folder");
    closeCleanly();
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Xvfb starts before any thread of ours exists, since it is forked.
    VirtualScreen screen;
    g_screen = &screen;
    QCoreApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
