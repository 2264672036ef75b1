// The button's command end to end inside a temporary program folder: the
// dialog run, the five files, the labels, the wait cursor, and what a
// cancel or a failing read or save leaves behind and tells the user.

#include "imaging/Flat.h"
#include "tests/support/Fixtures.h"
#include "tests/ui/DialogDriver.h"
#include "tests/ui/WindowTesting.h"
#include "ui/OpenDialog.h"
#include "ui/PathText.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::CaughtMessage;
using testing_support::DialogDriver;
using testing_support::MessageBoxCatcher;
using testing_support::qtext;
using testing_support::TempDir;
using ui::TForm1;
using ui::TForm1Seam;

const QString kOrderText = QStringLiteral(u"左から  .bmp,  .jpg,  .gif,   .png,  .tif ");

std::set<std::string> filesIn(const fs::path& folder)
{
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        names.insert(testing_support::utf8(entry.path().filename()));
    return names;
}

std::set<std::string> outputsFor(const std::string& stem)
{
    std::set<std::string> names;
    for (const char* extension : testing_support::kOutputExtensions)
        names.insert(stem + extension);
    return names;
}

// A window whose program file lies in a fresh folder holding OriginalImages
// and ChangedImages.
class ConvertCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(originals());
        fs::create_directory(changed());
        TForm1Seam::setLoadFilePath(form_, qtext(originals()) + "/");
        TForm1Seam::setSaveFilePath(form_, qtext(changed()) + "/");
    }

    fs::path originals() const { return program_ / "OriginalImages"; }
    fs::path changed() const { return program_ / "ChangedImages"; }

    void TearDown() override
    {
        for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo)
            (*undo)();
    }

    // Clicks the button and lets `steps` work the dialog; a message box
    // that follows is recorded in messages_ and closed.
    void click(DialogDriver::Steps steps)
    {
        DialogDriver driver(std::move(steps));
        MessageBoxCatcher catcher;
        form_.Button1->click();
        EXPECT_TRUE(driver.acted()) << "the dialog did not open";
        EXPECT_FALSE(driver.leftOpen()) << "the dialog stayed open";
        messages_ = catcher.caught();
    }

    void pick(const QString& typed)
    {
        click([&](QFileDialog& d) { testing_support::enterName(d, typed); });
    }

    TempDir program_;
    TForm1 form_;
    std::vector<CaughtMessage> messages_;
    // Run at the end of the test, last first: faults that outlive it.
    std::vector<std::function<void()>> undo_;
};

TEST_F(ConvertCommand, WritesTheFiveFormatsAndNamesThePickInTheLabels)
{
    testing_support::writeSolid(originals() / "cat.png", {40, 30}, QColor(200, 40, 40));
    QString openedIn;
    click([&](QFileDialog& d) {
        openedIn = d.directory().path();
        testing_support::enterName(d, "cat.png");
    });
    EXPECT_EQ(openedIn, qtext(originals()));
    EXPECT_EQ(form_.OpenDialog1->initialDir(), qtext(originals()));
    EXPECT_EQ(TForm1Seam::imageFilePath(form_), qtext(originals() / "cat.png"));
    EXPECT_EQ(filesIn(changed()), outputsFor("cat"));
    EXPECT_EQ(form_.Label1->text(), "cat.png");
    EXPECT_EQ(form_.Label2->text(), kOrderText);
    EXPECT_EQ(kOrderText.size(), 39);
    EXPECT_EQ(form_.Label2->size(), form_.Label2->sizeHint());
    EXPECT_EQ(form_.Button1->text(), "Button1");
    EXPECT_TRUE(messages_.empty()) << "a message after a run that wrote all five files";
}

TEST_F(ConvertCommand, ShowsAnAmpersandInTheNameLiterally)
{
    const QString name = QStringLiteral(u"Tom & Jerry&Co.png");
    testing_support::writeSolid(originals() / testing_support::pathOf(name), {8, 8}, Qt::blue);
    pick(name);
    EXPECT_EQ(form_.Label1->text(), name);
    EXPECT_EQ(form_.Label1->buddy(), nullptr);
    // Sized to every character, the ampersands included.
    const QFontMetrics metrics(form_.Label1->font());
    EXPECT_NEAR(form_.Label1->width(), metrics.horizontalAdvance(name), 1);
    EXPECT_EQ(filesIn(changed()), outputsFor("Tom & Jerry&Co"));
}

TEST_F(ConvertCommand, CancelLeavesEverythingAsItWas)
{
    testing_support::writeSolid(originals() / "cat.png", {8, 8}, Qt::green);
    pick("cat.png");
    fs::remove_all(changed());
    fs::create_directory(changed());

    click([](QFileDialog& d) { testing_support::cancel(d); });
    EXPECT_EQ(TForm1Seam::imageFilePath(form_), qtext(originals() / "cat.png"));
    EXPECT_TRUE(filesIn(changed()).empty());
    EXPECT_EQ(form_.Label1->text(), "cat.png");
    EXPECT_EQ(form_.OpenDialog1->initialDir(), qtext(originals()));
}

TEST_F(ConvertCommand, CancelOnTheFirstRunStillSetsTheDialogUp)
{
    click([](QFileDialog& d) { testing_support::cancel(d); });
    EXPECT_TRUE(TForm1Seam::imageFilePath(form_).isEmpty());
    EXPECT_EQ(form_.Label1->text(), "Label1");
    EXPECT_EQ(form_.Label2->text(), "Label2");
    EXPECT_EQ(form_.OpenDialog1->initialDir(), qtext(originals()));
    EXPECT_EQ(ui::parseFilter(form_.OpenDialog1->filter()).size(), 9);
}

// --- Failures: what the message box says, and what is left on disk --------

// Where a case puts its fault; returns why it cannot be made here, or "".
struct Arrangement {
    fs::path originals;
    fs::path changed;
    std::vector<std::function<void()>>& undo;
};

struct FailedRun {
    const char* name;
    const char* picked;
    std::string (*arrange)(Arrangement&);
    // The reason given for the picture, or nullptr when it decodes.
    const char16_t* readReason;
    // Per output, in table order: the reason given, or nullptr when written.
    std::array<const char16_t*, 5> saveReasons;
    // Whether the message tells which folder to make so the files can be
    // saved.
    bool namesTheFolderToMake = false;
};

std::ostream& operator<<(std::ostream& os, const FailedRun& c) { return os << c.name; }

const char16_t* const kNotFound = u"ファイルが見つかりません。";
const char16_t* const kNotAPicture = u"対応している形式の画像ではありません。";
const char16_t* const kDamaged = u"画像が壊れています。";
const char16_t* const kCutShort = u"画像が途中で切れています（壊れています）。";
const char16_t* const kNoFolder = u"保存先のフォルダーがありません。";
const char16_t* const kNoPermission = u"保存先に書き込む権限がありません。";
const char16_t* const kFolderInTheWay = u"同じ名前のフォルダーがあるため、保存できません。";
const char16_t* const kDiskFull = u"ディスクがいっぱいか、ファイルの大きさの上限を超えました。";
constexpr std::array<const char16_t*, 5> kAllWritten{};

std::array<const char16_t*, 5> allRows(const char16_t* reason) { return {reason, reason, reason, reason, reason}; }

void writeBytes(const fs::path& file, std::string_view bytes)
{
    testing_support::writeFile(file, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

void writeCat(const Arrangement& a) { testing_support::writeSolid(a.originals / "cat.png", {8, 8}, Qt::red); }

std::string nothing(Arrangement&) { return {}; }

std::string noPicture(Arrangement& a)
{
    writeBytes(a.originals / "garbage.png", "this is no picture");
    return {};
}

std::string cutShort(Arrangement& a)
{
    writeCat(a);
    std::vector<std::uint8_t> bytes = testing_support::readFile(a.originals / "cat.png");
    bytes.resize(bytes.size() / 2);
    testing_support::writeFile(a.originals / "half.png", bytes);
    return {};
}

// A BMP whose header promises pixel data past the end of the file.
std::string damagedBmp(Arrangement& a)
{
    testing_support::ByteWriter bmp;
    bmp.u8('B').u8('M').u32(70).u32(0).u32(0xFFFFFF00);
    bmp.u32(40).i32(4).i32(4).u16(1).u16(24).u32(0).u32(0).i32(0).i32(0).u32(0).u32(0);
    bmp.zeros(16);
    testing_support::writeFile(a.originals / "damaged.bmp", bmp.take());
    return {};
}

std::string folderMissing(Arrangement& a)
{
    writeCat(a);
    fs::remove_all(a.changed);
    return {};
}

std::string folderReadOnly(Arrangement& a)
{
    writeCat(a);
    if (!testing_support::setImmutable(a.changed, true))
        return "the immutable attribute is not available here";
    a.undo.push_back([folder = a.changed] { testing_support::setImmutable(folder, false); });
    return {};
}

std::string folderInPlaceOfTheGif(Arrangement& a)
{
    writeCat(a);
    fs::create_directory(a.changed / "cat.gif");
    return {};
}

// The soft limit only, so it can be lifted again; the source is noise, so
// every output is larger than the limit.
std::string fileSizeLimit(Arrangement& a)
{
    testing_support::writeQtImage(a.originals / "cat.png", testing_support::noise({64, 64}));
    rlimit old{};
    if (::getrlimit(RLIMIT_FSIZE, &old) != 0)
        return "getrlimit failed";
    rlimit limit = old;
    limit.rlim_cur = 1024;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return "setrlimit failed";
    a.undo.push_back([old] { ::setrlimit(RLIMIT_FSIZE, &old); });
    return {};
}

class FailedConversion : public ConvertCommand, public ::testing::WithParamInterface<FailedRun> {
protected:
    // Lifts a fault as soon as the run is over, so the checks can read.
    void liftFaults()
    {
        TearDown();
        undo_.clear();
    }
};

TEST_P(FailedConversion, ShowsOneWarningNamingThePictureAndEachFailedOutputWithItsReason)
{
    const FailedRun& c = GetParam();
    Arrangement arrangement{originals(), changed(), undo_};
    if (const std::string why = c.arrange(arrangement); !why.empty())
        GTEST_SKIP() << why;
    const bool changedExisted = fs::exists(changed());
    pick(c.picked);
    liftFaults();

    EXPECT_EQ(TForm1Seam::imageFilePath(form_), qtext(originals() / c.picked));
    EXPECT_EQ(form_.Label1->text(), c.picked);
    EXPECT_EQ(form_.Label2->text(), kOrderText);
    EXPECT_EQ(fs::exists(changed()), changedExisted) << "the command must not make ChangedImages";

    ASSERT_EQ(messages_.size(), 1u);
    const CaughtMessage& message = messages_.front();
    EXPECT_EQ(message.icon, QMessageBox::Warning);
    EXPECT_EQ(message.buttonCount, 1);
    EXPECT_TRUE(message.hasOkButton);
    EXPECT_EQ(message.parent, &form_);
    EXPECT_TRUE(message.modal);
    EXPECT_EQ(message.title, QStringLiteral(u"変換エラー"));
    EXPECT_EQ(message.textFormat, Qt::PlainText);
    EXPECT_FALSE(message.parentShowsWaitCursor);

    const QStringList lines = message.text.split('\n');
    const std::string stem = fs::path(c.picked).stem().string();
    if (c.readReason) {
        EXPECT_EQ(lines.value(0), QStringLiteral(u"「%1」を読み込めませんでした。").arg(c.picked));
        EXPECT_EQ(lines.value(1), QStringLiteral(u"理由：") + QString::fromUtf16(c.readReason));
        EXPECT_EQ(lines.last(), QString::fromStdString(stem + ".bmp、" + stem + ".jpg、" + stem + ".gif、" + stem +
                                                       ".png、" + stem + ".tif"));
        return;
    }
    EXPECT_EQ(lines.value(0), QStringLiteral(u"「%1」の変換で、次のファイルを保存できませんでした。").arg(c.picked));
    EXPECT_EQ(lines.value(1), QStringLiteral(u"保存先のフォルダー：") + qtext(changed()) + "/");
    int written = 0;
    for (std::size_t row = 0; row < c.saveReasons.size(); ++row) {
        const QString name = QString::fromStdString(stem + testing_support::kOutputExtensions[row]);
        if (c.saveReasons[row]) {
            EXPECT_TRUE(lines.contains(QStringLiteral(u"・%1：%2").arg(name, QString::fromUtf16(c.saveReasons[row]))))
                << name.toStdString() << " in\n" << message.text.toStdString();
        } else {
            ++written;
            EXPECT_FALSE(lines.mid(1).join('\n').contains(name)) << "a written file is named: " << name.toStdString();
            EXPECT_TRUE(fs::is_regular_file(changed() / name.toStdString())) << name.toStdString();
        }
    }
    if (written > 0)
        EXPECT_EQ(lines.last(), QStringLiteral(u"ほかの%1つのファイルは保存しました。").arg(written));
    else
        EXPECT_FALSE(message.text.contains(QStringLiteral(u"ほかの")));
    // Right under the folder's full path.
    const QString makeTheFolder =
        QStringLiteral(u"このフォルダーがありません。作成すると、変換したファイルを保存できるようになります。");
    EXPECT_EQ(lines.value(2) == makeTheFolder, c.namesTheFolderToMake) << message.text.toStdString();
    if (!c.namesTheFolderToMake) {
        EXPECT_FALSE(message.text.contains(QStringLiteral(u"作成すると"))) << message.text.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedConversion,
    ::testing::Values(FailedRun{"typed_missing_name", "nothere.png", nothing, kNotFound, {}},
                      FailedRun{"not_a_picture", "garbage.png", noPicture, kNotAPicture, {}},
                      FailedRun{"cut_short", "half.png", cutShort, kCutShort, {}},
                      FailedRun{"damaged_header", "damaged.bmp", damagedBmp, kDamaged, {}},
                      FailedRun{"changed_images_missing", "cat.png", folderMissing, nullptr, allRows(kNoFolder), true},
                      FailedRun{"changed_images_read_only", "cat.png", folderReadOnly, nullptr,
                                allRows(kNoPermission)},
                      FailedRun{"a_folder_in_place_of_one_target", "cat.png", folderInPlaceOfTheGif, nullptr,
                                {nullptr, nullptr, kFolderInTheWay, nullptr, nullptr}},
                      FailedRun{"file_size_limit", "cat.png", fileSizeLimit, nullptr, allRows(kDiskFull)}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(ConvertCommand, AFailedReadWritesNothing)
{
    writeBytes(originals() / "garbage.png", "this is no picture");
    pick("garbage.png");
    EXPECT_TRUE(filesIn(changed()).empty());
    EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(ConvertCommand, LeavesAFailedOutputsCellEmptyWhileAnOlderFileOfThatNameExists)
{
    const QColor earlier(200, 30, 30), now(30, 30, 200);
    testing_support::writeSolid(originals() / "cat.png", {20, 20}, earlier);
    pick("cat.png");
    ASSERT_EQ(filesIn(changed()), outputsFor("cat"));
    const std::vector<std::uint8_t> olderGif = testing_support::readFile(changed() / "cat.gif");
    if (!testing_support::setImmutable(changed() / "cat.gif", true))
        GTEST_SKIP() << "the immutable attribute is not available here";
    undo_.push_back([gif = changed() / "cat.gif"] { testing_support::setImmutable(gif, false); });

    testing_support::writeSolid(originals() / "cat.png", {20, 20}, now);
    pick("cat.png");
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_.front().text.contains(QStringLiteral(u"・cat.gif：") + QString::fromUtf16(kNoPermission)));
    EXPECT_EQ(testing_support::readFile(changed() / "cat.gif"), olderGif);

    const QColor background = testing_support::background(form_);
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < testing_support::kCells.size(); ++cell) {
        const QRect area = testing_support::kCells[cell];
        if (cell == 3)
            EXPECT_TRUE(testing_support::allPixels(painted, area, background)) << "the older .gif is drawn";
        else
            EXPECT_TRUE(testing_support::allPixels(painted, area, now, cell == std::size_t(testing_support::kJpegCell) ? 6 : 0))
                << testing_support::kCellNames[cell];
    }

    // The next run that writes it shows it again.
    testing_support::setImmutable(changed() / "cat.gif", false);
    pick("cat.png");
    EXPECT_TRUE(messages_.empty());
    EXPECT_TRUE(testing_support::allPixels(testing_support::paintedWindow(form_), testing_support::kCells[3], now));
}

// A program folder whose name is not UTF-8 (here Latin-1 "café"): Qt maps
// it to text with U+FFFD, which names another folder; the window keeps the
// bytes, so the five files land in the real ChangedImages and are drawn.
TEST_F(ConvertCommand, WritesAndPaintsIntoASaveFolderWhoseNameIsNotUtf8)
{
    const fs::path folder = program_ / "caf\xE9" / "ChangedImages";
    fs::create_directories(folder);
    TForm1Seam::setSaveFilePath(form_, ui::pathText(folder.native() + "/"));
    const QColor colour(20, 160, 90);
    testing_support::writeSolid(originals() / "cat.png", {16, 16}, colour);
    pick("cat.png");
    EXPECT_TRUE(messages_.empty()) << (messages_.empty() ? "" : messages_.front().text.toStdString());
    EXPECT_EQ(filesIn(folder), outputsFor("cat"));
    const QImage painted = testing_support::paintedWindow(form_);
    for (std::size_t cell = 0; cell < testing_support::kCells.size(); ++cell)
        EXPECT_TRUE(testing_support::allPixels(painted, testing_support::kCells[cell], colour,
                                               cell == std::size_t(testing_support::kJpegCell) ? 6 : 0))
            << testing_support::kCellNames[cell];
}

// --- The wait cursor ---------------------------------------------------------

// Records each change of the window's cursor between the wait cursor and
// any other (Qt may tell of one change twice), and each paint of the window,
// with what lay on disk and whether the wait cursor showed then.
class WindowWatch : public QObject {
public:
    struct Moment {
        bool wait;
        std::size_t filesThen;
    };

    WindowWatch(QWidget& window, fs::path folder) : window_(window), folder_(std::move(folder))
    {
        window_.installEventFilter(this);
    }
    ~WindowWatch() override { window_.removeEventFilter(this); }

    std::vector<Moment> changes;
    std::vector<Moment> paints;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &window_)
            return false;
        const auto now = [&] {
            return Moment{window_.testAttribute(Qt::WA_SetCursor) && window_.cursor().shape() == Qt::WaitCursor,
                          filesIn(folder_).size()};
        };
        if (event->type() == QEvent::Paint)
            paints.push_back(now());
        if (event->type() == QEvent::CursorChange) {
            const Moment moment = now();
            if (changes.empty() ? moment.wait : changes.back().wait != moment.wait)
                changes.push_back(moment);
        }
        return false;
    }

private:
    QWidget& window_;
    fs::path folder_;
};

TEST_F(ConvertCommand, ShowsTheWaitCursorWhileConvertingAndNotAfter)
{
    testing_support::writeSolid(originals() / "cat.png", {300, 200}, Qt::darkCyan);
    WindowWatch watch(form_, changed());
    pick("cat.png");
    ASSERT_EQ(watch.changes.size(), 2u);
    EXPECT_TRUE(watch.changes[0].wait);
    EXPECT_EQ(watch.changes[0].filesThen, 0u) << "set only once the conversion had begun";
    EXPECT_FALSE(watch.changes[1].wait);
    EXPECT_EQ(watch.changes[1].filesThen, 5u) << "restored before the conversion was done";
    EXPECT_NE(form_.cursor().shape(), Qt::WaitCursor);
}

TEST_F(ConvertCommand, RestoresTheCursorBeforeTellingOfAFailedRead)
{
    writeBytes(originals() / "garbage.png", "this is no picture");
    WindowWatch watch(form_, changed());
    pick("garbage.png");
    ASSERT_EQ(watch.changes.size(), 2u);
    EXPECT_TRUE(watch.changes[0].wait);
    EXPECT_FALSE(watch.changes[1].wait);
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_FALSE(messages_.front().parentShowsWaitCursor);
    EXPECT_NE(form_.cursor().shape(), Qt::WaitCursor);
}

TEST_F(ConvertCommand, ACancelShowsNoWaitCursor)
{
    WindowWatch watch(form_, changed());
    click([](QFileDialog& d) { testing_support::cancel(d); });
    EXPECT_TRUE(watch.changes.empty());
    EXPECT_TRUE(messages_.empty());
}

// --- Keys ----------------------------------------------------------------------

class KeyOnTheButton : public ConvertCommand, public ::testing::WithParamInterface<Qt::Key> {};

TEST_P(KeyOnTheButton, PressesItWhenItHasTheFocus)
{
    form_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
    form_.activateWindow();
    form_.Button1->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_.Button1->hasFocus(); }, 2000));
    DialogDriver driver([](QFileDialog& d) { testing_support::cancel(d); });
    QTest::keyClick(form_.Button1, GetParam());
    EXPECT_TRUE(driver.acted()) << "the dialog did not open";
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyOnTheButton, ::testing::Values(Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space),
                         [](const auto& instance) {
                             return instance.param == Qt::Key_Space ? std::string("space")
                                    : instance.param == Qt::Key_Enter ? std::string("keypad_enter")
                                                                  : std::string("return");
                         });

// --- During the conversion ---------------------------------------------------------

TEST_F(ConvertCommand, RepaintsUnderTheWaitCursorOnceTheDialogHasClosedBeforeConverting)
{
    testing_support::writeSolid(originals() / "cat.png", {300, 200}, Qt::darkCyan);
    form_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
    QCoreApplication::processEvents();
    WindowWatch watch(form_, changed());
    pick("cat.png");
    ASSERT_FALSE(watch.paints.empty()) << "no paint before the files were written";
    EXPECT_EQ(watch.paints.front().filesThen, 0u);
    EXPECT_TRUE(watch.paints.front().wait);
}

// Answers every file dialog that opens: the first with `first`, any later
// one by cancelling it, so a dialog nobody expected cannot hang the test.
class EveryDialog {
public:
    explicit EveryDialog(DialogDriver::Steps first) : first_(std::move(first))
    {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this] { answer(); });
        poll_.start();
    }
    int opened() const { return opened_; }

private:
    void answer()
    {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog == answered_)
            return;
        answered_ = dialog;
        if (++opened_ == 1)
            first_(*dialog);
        else
            testing_support::cancel(*dialog);
    }

    DialogDriver::Steps first_;
    QTimer poll_;
    QPointer<QFileDialog> answered_;
    int opened_ = 0;
};

// What the user does to the window while it converts waits in the queue:
// posted here while the dialog closes, so it is delivered, if at all, once
// the conversion is under way or over.
TEST_F(ConvertCommand, DropsClicksAndKeysThatArriveDuringTheConversion)
{
    testing_support::writeSolid(originals() / "cat.png", {8, 8}, Qt::red);
    form_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form_));
    const QPoint onTheButton = form_.Button1->rect().center();
    const QPoint onTheScreen = form_.Button1->mapToGlobal(onTheButton);
    EveryDialog dialogs([&](QFileDialog& d) {
        testing_support::enterName(d, "cat.png");
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(form_.Button1, new QMouseEvent(type, onTheButton, onTheScreen, Qt::LeftButton,
                                                                        Qt::LeftButton, Qt::NoModifier));
        for (const QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease})
            QCoreApplication::postEvent(form_.Button1, new QKeyEvent(type, Qt::Key_Space, Qt::NoModifier));
    });
    MessageBoxCatcher messages;
    form_.Button1->click();
    ASSERT_EQ(filesIn(changed()), outputsFor("cat"));
    QCoreApplication::processEvents();
    // Had any of them come through, the dialog would have opened again.
    EXPECT_EQ(dialogs.opened(), 1) << "a click or key made during the conversion acted afterwards";
    EXPECT_TRUE(messages.caught().empty());
    // The user's own click, now, opens it.
    form_.Button1->click();
    EXPECT_EQ(dialogs.opened(), 2);
}

TEST_F(ConvertCommand, APickFromChangedImagesReplacesItsOwnTarget)
{
    testing_support::writeSolid(changed() / "self.png", {16, 16}, QColor(10, 200, 30));
    pick(qtext(changed() / "self.png"));
    EXPECT_EQ(filesIn(changed()), outputsFor("self"));
    imaging::Picture reread;
    ASSERT_EQ(imaging::decodeFile(changed() / "self.png", {}, reread), imaging::Status::Ok);
    EXPECT_EQ(reread.width(), 16);
}

}  // namespace
