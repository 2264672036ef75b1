// The real program in a real X server (Xvfb): started from a fresh folder
// holding OriginalImages and ChangedImages, its button clicked (or pressed
// with Enter) and a path typed into its dialog with xdotool, the five files
// awaited, the screen read back and the cells' colours and the window's X
// properties checked, then the window closed like a window manager closes
// it. A failed save brings up a message box as a second window; its text is
// copied out through the clipboard, as a user can copy it. Pictures also
// reach it from a drag source of the test's own (the XDND protocol, as a
// file manager drags) and from its command line; a double-click on a cell
// starts a stand-in for the desktop's opener.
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
#include <QUrl>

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
#include <ostream>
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
        // The answers to pings come to the root window, sent to the
        // clients that take its structure events.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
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

    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }

    // Waits for an event that `wanted` takes, handing every other one to
    // `meanwhile`; false when none came within `limit`.
    bool waitForEvent(const std::function<bool(const xcb_generic_event_t&)>& wanted, std::chrono::milliseconds limit,
                      const std::function<void(const xcb_generic_event_t&)>& meanwhile = {})
    {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(connection_),
                                                                             &std::free);
            if (!event) {
                QThread::msleep(5);
                continue;
            }
            if (wanted(*event))
                return true;
            if (meanwhile)
                meanwhile(*event);
        }
        return false;
    }

    // A window manager's ping (_NET_WM_PING): the program answers it once it
    // has read every event that reached it before, and has acted on those it
    // acts on as it reads them (a drag's messages, a close request). Input
    // (clicks, keys) it only queues as it reads, to act on a moment later.
    bool ping(xcb_window_t window, std::chrono::milliseconds limit)
    {
        static std::uint32_t stamp = 1;
        const std::uint32_t mine = ++stamp;
        const xcb_atom_t protocols = atom("WM_PROTOCOLS"), ping = atom("_NET_WM_PING");
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols;
        event.data.data32[0] = ping;
        event.data.data32[1] = mine;
        event.data.data32[2] = window;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
        return waitForEvent([&](const xcb_generic_event_t& e) {
            if ((e.response_type & ~0x80) != XCB_CLIENT_MESSAGE)
                return false;
            const auto& answer = reinterpret_cast<const xcb_client_message_event_t&>(e);
            return answer.window == root_ && answer.data.data32[0] == ping && answer.data.data32[1] == mine;
        }, limit);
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

// --- A drag source -------------------------------------------------------------

// A drag as a file manager makes one, by the XDND protocol (version 5): it
// enters the target, moves over it and hears whether a drop would be
// taken there (the answer a source shows with its pointer), then drops or
// leaves. Meanwhile it hands over its data when the target asks for it.
class DragSource {
public:
    struct Offer {
        std::string type;  // a MIME type: "text/uri-list", "text/plain"
        std::string data;
    };

    DragSource(XConnection& x, std::vector<Offer> offers) : x_(x), offers_(std::move(offers))
    {
        window_ = xcb_generate_id(x_.connection());
        xcb_create_window(x_.connection(), XCB_COPY_FROM_PARENT, window_, x_.root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_set_selection_owner(x_.connection(), window_, x_.atom("XdndSelection"), XCB_CURRENT_TIME);
        xcb_flush(x_.connection());
    }
    ~DragSource()
    {
        xcb_destroy_window(x_.connection(), window_);
        xcb_flush(x_.connection());
    }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

    // Enters `target` and moves to `at` (screen coordinates): whether the
    // target would take a drop there, or nullopt when it does not answer.
    std::optional<bool> moveOver(xcb_window_t target, QPoint at)
    {
        target_ = target;
        constexpr std::uint32_t kVersion = 5, kMoreThanThreeTypes = 1;
        std::array<std::uint32_t, 5> enter{window_, kVersion << 24, 0, 0, 0};
        if (offers_.size() > 3)
            enter[1] |= kMoreThanThreeTypes;
        std::vector<xcb_atom_t> types;
        for (const Offer& offer : offers_)
            types.push_back(x_.atom(offer.type.c_str()));
        for (std::size_t i = 0; i < types.size() && i < 3; ++i)
            enter[2 + i] = types[i];
        xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, window_, x_.atom("XdndTypeList"), XCB_ATOM_ATOM,
                            32, std::uint32_t(types.size()), types.data());
        send("XdndEnter", enter);
        send("XdndPosition", {window_, 0, std::uint32_t(at.x()) << 16 | std::uint32_t(at.y()), XCB_CURRENT_TIME,
                              x_.atom("XdndActionCopy")});
        std::optional<bool> accepted;
        awaitMessage("XdndStatus", [&](const xcb_client_message_event_t& status) {
            accepted = (status.data.data32[1] & 1) != 0;
        });
        return accepted;
    }

    // Drops where the last move was: whether the target took it, or
    // nullopt when it never said it was finished.
    std::optional<bool> drop()
    {
        send("XdndDrop", {window_, 0, XCB_CURRENT_TIME, 0, 0});
        std::optional<bool> taken;
        awaitMessage("XdndFinished", [&](const xcb_client_message_event_t& finished) {
            taken = (finished.data.data32[1] & 1) != 0;
        });
        return taken;
    }

    void leave() { send("XdndLeave", {window_, 0, 0, 0, 0}); }

private:
    void send(const char* type, const std::array<std::uint32_t, 5>& data)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = target_;
        event.type = x_.atom(type);
        std::copy(data.begin(), data.end(), event.data.data32);
        xcb_send_event(x_.connection(), 0, target_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(x_.connection());
    }

    // Waits for the target's message `type` to the source, answering its
    // requests for the data meanwhile.
    void awaitMessage(const char* type, const std::function<void(const xcb_client_message_event_t&)>& take)
    {
        const xcb_atom_t wanted = x_.atom(type);
        x_.waitForEvent(
            [&](const xcb_generic_event_t& event) {
                if ((event.response_type & ~0x80) != XCB_CLIENT_MESSAGE)
                    return false;
                const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
                if (message.window != window_ || message.type != wanted)
                    return false;
                take(message);
                return true;
            },
            20s,
            [&](const xcb_generic_event_t& event) {
                if ((event.response_type & ~0x80) == XCB_SELECTION_REQUEST)
                    answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
            });
    }

    void answer(const xcb_selection_request_event_t& request)
    {
        xcb_atom_t property = XCB_NONE;
        if (request.target == x_.atom("TARGETS")) {
            std::vector<xcb_atom_t> types;
            for (const Offer& offer : offers_)
                types.push_back(x_.atom(offer.type.c_str()));
            xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                XCB_ATOM_ATOM, 32, std::uint32_t(types.size()), types.data());
            property = request.property;
        }
        for (const Offer& offer : offers_)
            if (request.target == x_.atom(offer.type.c_str())) {
                xcb_change_property(x_.connection(), XCB_PROP_MODE_REPLACE, request.requestor, request.property,
                                    request.target, 8, std::uint32_t(offer.data.size()), offer.data.data());
                property = request.property;
            }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = property;
        xcb_send_event(x_.connection(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(x_.connection());
    }

    XConnection& x_;
    std::vector<Offer> offers_;
    xcb_window_t window_ = 0;
    xcb_window_t target_ = 0;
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
constexpr int kCellSize = 110;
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

// The outputs of a picture named `stem` written (a folder in a target's
// place is not one).
std::vector<std::string> outputsIn(const fs::path& folder, const std::string& stem = "quadrants")
{
    std::vector<std::string> names;
    for (const char* extension : {".bmp", ".jpg", ".gif", ".png", ".tif"})
        if (fs::is_regular_file(folder / (stem + extension)))
            names.push_back(stem + extension);
    return names;
}

// A BMP of deterministic noise: large enough that converting it takes a
// while, quick to write, and incompressible, so no encoder is quick on it.
void writeNoiseBmp(const fs::path& file, int width, int height)
{
    const std::uint32_t row = (std::uint32_t(width) * 3 + 3) / 4 * 4;
    const std::uint32_t pixels = row * std::uint32_t(height);
    constexpr std::uint32_t kHeaders = 14 + 40;
    std::vector<std::uint8_t> bytes(kHeaders + pixels);
    const auto put = [&](std::size_t at, std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes[at + std::size_t(i)] = std::uint8_t(value >> (8 * i));
    };
    bytes[0] = 'B';
    bytes[1] = 'M';
    put(2, kHeaders + pixels, 4);
    put(10, kHeaders, 4);
    put(14, 40, 4);
    put(18, std::uint32_t(width), 4);
    put(22, std::uint32_t(height), 4);
    put(26, 1, 2);   // planes
    put(28, 24, 2);  // bits per pixel
    std::uint32_t state = 12345;
    for (std::size_t i = kHeaders; i < bytes.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = std::uint8_t(state >> 24);
    }
    testing_support::writeFile(file, bytes);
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

    // How the program is started beyond its language.
    struct Start {
        fs::path link;  // a symbolic link to start it through, when given
        QStringList arguments;
        fs::path workingFolder = "/";
        // Whether the window first shows no pictures, as before any pick.
        bool emptyAtFirst = true;
    };

    // Starts the program, through `how.link` when given (for a program
    // folder whose name Qt cannot pass on), on a desktop in `language`, and
    // waits until its window is painted (with empty cells, unless told).
    void start(const QString& language) { start(language, Start{}); }
    void start(const QString& language, const Start& how)
    {
        QProcessEnvironment env = displayEnvironment();
        for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "XDG_CURRENT_DESKTOP"})
            env.remove(QString::fromLatin1(variable));
        env.insert(QStringLiteral("LANG"), language);
        // The desktop's opener is looked for on the PATH: the stand-in comes first.
        env.insert(QStringLiteral("PATH"), text(standIns()) + ":" + env.value(QStringLiteral("PATH")));
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.setWorkingDirectory(text(how.workingFolder));
        program_.start(text(how.link.empty() ? programFolder_ / "picformats" : how.link), how.arguments);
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
        if (how.emptyAtFirst) {
            EXPECT_TRUE(cellsAreEmpty(screen, geometry_, background_)) << "pictures before the first pick";
        }
    }

    // Where the stand-in for the desktop's opener (xdg-open) lies, and the
    // file it writes each URL it is asked to open into, a line each.
    fs::path standIns() const { return folder_.path() / "stand-ins"; }
    fs::path opened() const { return folder_.path() / "opened.txt"; }

    void makeStandInOpener()
    {
        fs::create_directories(standIns());
        const fs::path opener = standIns() / "xdg-open";
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + opened().native() + "'\n";
        testing_support::writeFile(opener, std::vector<std::uint8_t>(script.begin(), script.end()));
        fs::permissions(opener, fs::perms::owner_all);
    }

    std::vector<std::string> urlsOpened() const
    {
        std::vector<std::string> lines;
        if (!fs::exists(opened()))
            return lines;
        const std::vector<std::uint8_t> bytes = testing_support::readFile(opened());
        std::string line;
        for (const std::uint8_t byte : bytes) {
            if (byte != '\n') {
                line.push_back(char(byte));
                continue;
            }
            lines.push_back(line);
            line.clear();
        }
        return lines;
    }

    enum class Opening { Click, Enter };

    // Opens the dialog, by a click on the button or by Enter on the window
    // (whose focus is the button), and waits for it; nullopt when it does
    // not open.
    std::optional<xcb_window_t> openDialog(Opening how)
    {
        if (how == Opening::Click) {
            if (!xdotool({"mousemove", "--window", QString::number(window_), "45", "16", "click", "1"}))
                return std::nullopt;
        } else {
            xdotool({"windowfocus", "--sync", QString::number(window_)});
            if (!xdotool({"key", "Return"}))
                return std::nullopt;
        }
        std::optional<xcb_window_t> dialog;
        if (!waitFor([&] { return (dialog = x_->windowNotTitled(pid_, kTitle)).has_value(); }, 20s))
            return std::nullopt;
        return dialog;
    }

    // Opens the dialog, types `path` into it and waits for `expectWritten`
    // files named after `stem`; returns the dialog's title.
    QString pick(const fs::path& path, std::size_t expectWritten, Opening how = Opening::Click,
                 const std::string& stem = "quadrants")
    {
        const std::optional<xcb_window_t> dialog = openDialog(how);
        if (!dialog) {
            ADD_FAILURE() << "the file dialog did not open";
            return {};
        }
        const QString title = x_->utf8Property(*dialog, "_NET_WM_NAME");
        typeIntoDialog(*dialog, path);
        EXPECT_FALSE(isOpen(*dialog)) << "the file dialog stayed open";
        EXPECT_TRUE(waitFor([&] { return outputsIn(changed(), stem).size() == expectWritten; }, 30s))
            << outputsIn(changed(), stem).size() << " files written, not " << expectWritten;
        return title;
    }

    // Types `path` into an open dialog and presses Enter until it closes.
    void typeIntoDialog(xcb_window_t dialog, const fs::path& path)
    {
        xdotool({"windowfocus", QString::number(dialog)});
        // Over the name the dialog offers again, if any.
        xdotool({"key", "ctrl+a"});
        xdotool({"type", "--delay", "4", "--", text(path)});
        xdotool({"key", "Return"});
        // While the name box shows its completion list, that list may take
        // the first Enter.
        for (int retry = 0; retry < 2 && !waitFor([&] { return !isOpen(dialog); }, 5s); ++retry)
            xdotool({"key", "Return"});
    }

    bool isOpen(xcb_window_t window)
    {
        const std::vector<xcb_window_t> open = x_->windowsOf(pid_);
        return std::find(open.begin(), open.end(), window) != open.end();
    }

    // Waits until the program has read everything sent to it so far, then
    // tells whether its window is its only one.
    void expectNoOtherWindow(const char* after)
    {
        ASSERT_TRUE(x_->ping(window_, 60s)) << "the program did not answer a ping";
        EXPECT_EQ(x_->windowsOf(pid_).size(), 1u) << "a second window " << after;
    }

    // Double-clicks the cell, whose file the stand-in opener then records:
    // once it has, the program has acted on every click and key that came
    // before, since they are handled in turn.
    bool openThroughCell(std::size_t cell)
    {
        const std::size_t before = urlsOpened().size();
        doubleClick(cell);
        return waitFor([&] { return urlsOpened().size() > before; }, 20s);
    }

    void doubleClick(std::size_t cell)
    {
        const QPoint at = kCellOrigins[cell] + QPoint(kCellSize / 2, kCellSize / 2);
        xdotool({"mousemove", "--window", QString::number(window_), QString::number(at.x()), QString::number(at.y()),
                 "click", "--repeat", "2", "--delay", "80", "1"});
    }

    // Copies the message box's text out as a user would: click into its
    // text, select all, copy; waits until the copy holds `awaited`. Saves
    // the box as `artifact`.
    QString messageText(xcb_window_t box, const QString& awaited, const char* artifact)
    {
        const Geometry boxGeometry = x_->geometry(box);
        QImage screen;
        std::optional<QPoint> inText;
        // Mapped is not yet painted.
        waitFor([&] {
            screen = x_->screenshot();
            return (inText = textPixel(screen, boxGeometry)).has_value();
        }, 20s);
        saveArtifact(screen, boxGeometry, artifact);
        if (!inText) {
            ADD_FAILURE() << "no text in the message box";
            return {};
        }
        // A busy machine may lose the focus change or the keys sent right
        // after it, so the user's steps are repeated until the copy holds
        // the text.
        constexpr int kCopyAttempts = 6;
        QString message;
        for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
            xdotool({"windowfocus", QString::number(box)});
            xdotool({"mousemove", "--window", QString::number(box), QString::number(inText->x()),
                     QString::number(inText->y()), "click", "1"});
            xdotool({"key", "ctrl+a", "ctrl+c"});
            if (waitFor([&] { return (message = x_->clipboardText()).contains(awaited); }, 10s))
                break;
        }
        return message;
    }

    std::optional<xcb_window_t> awaitMessageBox()
    {
        std::optional<xcb_window_t> box;
        waitFor([&] { return (box = x_->windowTitled(pid_, kMessageTitle)).has_value(); }, 20s);
        return box;
    }

    void closeMessageBox(xcb_window_t box)
    {
        x_->requestClose(box);
        EXPECT_TRUE(waitFor([&] { return x_->windowsOf(pid_).size() == 1; }, 10s)) << "the message box stayed";
    }

    QPoint onScreen(QPoint inWindow) const { return QPoint(geometry_.x, geometry_.y) + inWindow; }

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
    expectNoOtherWindow("after a successful conversion");

    closeCleanly();
}

TEST_F(RealProgram, AFailedSaveIsToldInAMessageBoxAndItsCellStaysEmpty)
{
    constexpr std::size_t kGifCell = 3;
    fs::create_directory(changed() / "quadrants.gif");
    start(QStringLiteral("en_US.UTF-8"));
    EXPECT_EQ(pick(source_, 4), QStringLiteral("Open"));

    const std::optional<xcb_window_t> box = awaitMessageBox();
    ASSERT_TRUE(box) << "no message box";
    EXPECT_EQ(x_->windowsOf(pid_).size(), 2u);
    EXPECT_EQ(x_->transientFor(*box), window_) << "the message box does not belong to the window";

    const QString message = messageText(*box, QStringLiteral("quadrants.gif"), "failure-message");
    EXPECT_TRUE(message.contains(QStringLiteral(u"「quadrants.png」の変換で"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral(u"・quadrants.gif："))) << message.toStdString();
    for (const char* written : {"quadrants.bmp", "quadrants.jpg", "quadrants.tif"})
        EXPECT_FALSE(message.contains(QString::fromLatin1(written))) << written;

    closeMessageBox(*box);
    cellsShow(kGifCell, "window-after-failed-save");
    closeCleanly();
}

TEST_F(RealProgram, AMissingSaveFolderIsNamedInFullWithHowToGetTheFilesSaved)
{
    fs::remove_all(changed());
    start(QStringLiteral("ja_JP.UTF-8"));
    pick(source_, 0);
    const std::optional<xcb_window_t> box = awaitMessageBox();
    ASSERT_TRUE(box) << "no message box";
    const QString folder = text(changed()) + "/";
    const QString message = messageText(*box, folder, "missing-folder-message");
    EXPECT_TRUE(message.contains(QStringLiteral(u"保存先のフォルダー：%1\nこのフォルダーがありません。作成すると、"
                                                u"変換したファイルを保存できるようになります。")
                                     .arg(folder)))
        << message.toStdString();
    closeMessageBox(*box);
    EXPECT_FALSE(fs::exists(changed())) << "the program made ChangedImages";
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
    Start how;
    how.link = link;
    start(QStringLiteral("C.UTF-8"), how);
    pick(source_, 5);
    cellsShow(std::nullopt, "window-from-latin1-folder");
    closeCleanly();
}

// --- Keys ---------------------------------------------------------------------

// The button has the focus when the window opens: Enter presses it.
TEST_F(RealProgram, EnterOnTheFocusedButtonOpensTheDialog)
{
    start(QStringLiteral("C.UTF-8"));
    pick(source_, 5, Opening::Enter);
    cellsShow(std::nullopt, "window-after-enter");
    closeCleanly();
}

// --- Pictures handed over -------------------------------------------------------

// Named as a file manager's "open with" names it: the window converts it at
// once, and its dialog then opens in that file's folder, so a bare name
// typed there is a file of that folder.
TEST_F(RealProgram, ConvertsAFileNamedOnTheCommandLineAndOpensTheDialogInItsFolder)
{
    const fs::path elsewhere = folder_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(quadrants().save(text(elsewhere / "quadrants.png"), "PNG"));
    ASSERT_TRUE(quadrants().save(text(elsewhere / "only-here.png"), "PNG"));
    // Relative to the folder it is started in, as a shell passes it.
    Start how;
    how.arguments = {QStringLiteral("quadrants.png")};
    how.workingFolder = elsewhere;
    how.emptyAtFirst = false;
    start(QStringLiteral("C.UTF-8"), how);
    EXPECT_TRUE(waitFor([&] { return outputsIn(changed()).size() == 5; }, 30s))
        << outputsIn(changed()).size() << " files written";
    cellsShow(std::nullopt, "window-after-command-line");
    expectNoOtherWindow("after converting the named file");

    pick("only-here.png", 5, Opening::Click, "only-here");
    closeCleanly();
}

struct DropCase {
    const char* name;
    // What the drag carries, given the folder holding quadrants.png, a
    // second picture other.png and a folder pics.
    std::vector<DragSource::Offer> (*offers)(const fs::path& folder);
    bool accepted;
};

std::ostream& operator<<(std::ostream& os, const DropCase& c) { return os << c.name; }

std::string uriOf(const fs::path& file)
{
    return QUrl::fromLocalFile(text(file)).toEncoded().toStdString() + "\r\n";
}

const DropCase kDrops[] = {
    {"one_picture", [](const fs::path& f) { return std::vector<DragSource::Offer>{{"text/uri-list", uriOf(f / "quadrants.png")}}; },
     true},
    {"two_pictures",
     [](const fs::path& f) {
         return std::vector<DragSource::Offer>{{"text/uri-list", uriOf(f / "quadrants.png") + uriOf(f / "other.png")}};
     },
     false},
    {"a_folder", [](const fs::path& f) { return std::vector<DragSource::Offer>{{"text/uri-list", uriOf(f / "pics")}}; },
     false},
    {"no_file_only_text",
     [](const fs::path&) { return std::vector<DragSource::Offer>{{"text/plain;charset=utf-8", "quadrants.png"}}; },
     false},
};

class DroppedOnTheWindow : public RealProgram, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DroppedOnTheWindow, IsConvertedOnlyWhenItIsOneFile)
{
    const DropCase& c = GetParam();
    const fs::path elsewhere = folder_.path() / "elsewhere";
    fs::create_directories(elsewhere / "pics");
    ASSERT_TRUE(quadrants().save(text(elsewhere / "quadrants.png"), "PNG"));
    ASSERT_TRUE(quadrants().save(text(elsewhere / "other.png"), "PNG"));
    start(QStringLiteral("C.UTF-8"));

    DragSource drag(*x_, c.offers(elsewhere));
    // Over the middle of the window.
    const std::optional<bool> wouldTake = drag.moveOver(window_, onScreen(QPoint(300, 100)));
    ASSERT_TRUE(wouldTake.has_value()) << "the window did not answer the drag";
    EXPECT_EQ(*wouldTake, c.accepted);
    if (!c.accepted) {
        drag.leave();
        expectNoOtherWindow("after a refused drag");
        EXPECT_TRUE(outputsIn(changed()).empty()) << "a refused drag was converted";
        EXPECT_TRUE(outputsIn(changed(), "other").empty()) << "a refused drag was converted";
        closeCleanly();
        return;
    }
    EXPECT_EQ(drag.drop(), std::optional<bool>(true)) << "the drop was not taken";
    EXPECT_TRUE(waitFor([&] { return outputsIn(changed()).size() == 5; }, 30s))
        << outputsIn(changed()).size() << " files written";
    cellsShow(std::nullopt, "window-after-drop");
    expectNoOtherWindow("after converting a dropped file");
    closeCleanly();
}

INSTANTIATE_TEST_SUITE_P(Drags, DroppedOnTheWindow, ::testing::ValuesIn(kDrops),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- Results the user opens -------------------------------------------------------

TEST_F(RealProgram, ADoubleClickOpensTheCellsFileInTheDesktopsApplication)
{
    constexpr std::size_t kSourceCell = 0, kGifCell = 3;
    makeStandInOpener();
    start(QStringLiteral("C.UTF-8"));
    // Empty before the first pick: nothing to open (told below, since the
    // later double-click is handled after this one).
    doubleClick(kSourceCell);
    pick(source_, 5);
    cellsShow(std::nullopt, "window-before-double-click");
    ASSERT_TRUE(openThroughCell(kGifCell)) << "the opener was not started";
    const std::vector<std::string> urls = urlsOpened();
    ASSERT_EQ(urls.size(), 1u) << "opened more than the GIF: " << urls.front();
    const QUrl url = QUrl::fromEncoded(QByteArray::fromStdString(urls.front()));
    EXPECT_TRUE(url.isLocalFile()) << urls.front();
    EXPECT_EQ(url.toLocalFile(), text(changed() / "quadrants.gif")) << urls.front();
    closeCleanly();
}

// --- During a conversion ------------------------------------------------------------

// A picture that takes a while to convert: once its dialog has closed, the
// window is drawn again at once (no leftover of the dialog), and a click on
// the button and Enter meanwhile open nothing once it is done.
TEST_F(RealProgram, WhileConvertingShowsNoLeftoverOfTheDialogAndDropsClicksAndKeys)
{
    constexpr int kWidth = 6000, kHeight = 4000;
    constexpr std::size_t kGifCell = 3;
    writeNoiseBmp(programFolder_ / "OriginalImages" / "noise.bmp", kWidth, kHeight);
    makeStandInOpener();
    start(QStringLiteral("C.UTF-8"));
    const std::optional<xcb_window_t> dialog = openDialog(Opening::Click);
    ASSERT_TRUE(dialog) << "the file dialog did not open";
    typeIntoDialog(*dialog, programFolder_ / "OriginalImages" / "noise.bmp");
    ASSERT_FALSE(isOpen(*dialog)) << "the file dialog stayed open";
    const auto converting = [&] { return outputsIn(changed(), "noise").size() < 5; };

    // The cells are empty before the first conversion: everything below
    // the button and above the bottom label is the window's background.
    const QRect belowTheButton(0, 36, 609, 230);
    QImage screen;
    bool clean = false, checkedInTime = false;
    waitFor([&] {
        screen = x_->screenshot();
        clean = true;
        for (int y = belowTheButton.top(); y <= belowTheButton.bottom() && clean; y += 3)
            for (int x = belowTheButton.left(); x <= belowTheButton.right() && clean; x += 3)
                clean = screen.pixelColor(onScreen(QPoint(x, y))) == background_;
        checkedInTime = converting();
        return clean || !checkedInTime;
    }, 30s);
    saveArtifact(screen, geometry_, "window-while-converting");
    ASSERT_TRUE(checkedInTime) << "the conversion ended before the window could be looked at";
    EXPECT_TRUE(clean) << "the closed dialog still shows on the window";

    xdotool({"mousemove", "--window", QString::number(window_), "45", "16", "click", "1"});
    xdotool({"windowfocus", QString::number(window_)});
    xdotool({"key", "Return"});
    ASSERT_TRUE(converting()) << "the conversion ended before the click and the key reached the window";
    EXPECT_TRUE(waitFor([&] { return !converting(); }, 120s)) << "the conversion did not end";
    // The cells are painted once the command is over, not before.
    const QPoint inTheGifCell = onScreen(kCellOrigins[kGifCell] + QPoint(kCellSize / 2, kCellSize / 2));
    EXPECT_TRUE(waitFor([&] { return x_->screenshot().pixelColor(inTheGifCell) != background_; }, 30s))
        << "the cells were not painted after the conversion";
    // Acted on after the click and the key, had they been kept; a dialog
    // they opened would have taken the double-click itself.
    EXPECT_TRUE(openThroughCell(kGifCell)) << "the window did not take a double-click after the conversion";
    EXPECT_EQ(x_->windowsOf(pid_).size(), 1u) << "a second window from a click or a key made during the conversion";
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
