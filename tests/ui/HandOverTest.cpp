// Pictures handed to the window from outside its dialog: the file named at
// start and the file dropped on the window. Each is converted exactly as a
// pick in the dialog is (the same path kept, labels, files, message and
// paint), and the next dialog opens in its folder; a drag of anything but
// one file is refused.

#include "tests/support/Fixtures.h"
#include "tests/ui/DialogDriver.h"
#include "tests/ui/WindowTesting.h"
#include "ui/HandOver.h"
#include "ui/OpenDialog.h"
#include "ui/PathText.h"

#include <QDragEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QSysInfo>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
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

// Runs the test body with `folder` as the working folder, then goes back.
class WorkingFolder {
public:
    explicit WorkingFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~WorkingFolder() { fs::current_path(previous_); }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    fs::path previous_;
};

// --- The full path of a handed name -------------------------------------------

struct HandedName {
    const char* name;
    std::string given;
    // Relative to the working folder unless it starts with "/".
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const HandedName& c) { return os << c.name; }

class HandedPath : public ::testing::TestWithParam<HandedName> {};

TEST_P(HandedPath, IsTheFullPathTheNameMeansFromTheWorkingFolder)
{
    const HandedName& c = GetParam();
    TempDir folder;
    // A real path: the working folder is reported with links resolved.
    const fs::path here = fs::canonical(folder.path());
    const WorkingFolder cd(here);
    const std::string expected = c.expected.starts_with('/') ? c.expected : here.native() + "/" + c.expected;
    EXPECT_EQ(ui::pathBytes(ui::handedFilePath(c.given)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HandedPath,
    ::testing::Values(HandedName{"bare_name", "cat.png", "cat.png"},
                      HandedName{"in_a_subfolder", "pics/cat.png", "pics/cat.png"},
                      HandedName{"dot_parts_dropped", "./pics/./cat.png", "pics/cat.png"},
                      // A link before ".." would make the shortened text name another file.
                      HandedName{"dot_dot_kept", "../cat.png", "../cat.png"},
                      HandedName{"full_path_as_given", "/srv/pics/cat.png", "/srv/pics/cat.png"},
                      HandedName{"doubled_slashes_joined", "/srv//pics/cat.png", "/srv/pics/cat.png"},
                      HandedName{"latin1_bytes_kept", "caf\xE9.png", "caf\xE9.png"},
                      HandedName{"japanese_name", "写真.png", "写真.png"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// --- The command line -----------------------------------------------------------

TEST(StartArguments, NamesNoFileOneFileOrRefusesMore)
{
    TempDir folder;
    const fs::path here = fs::canonical(folder.path());
    const WorkingFolder cd(here);
    struct Case {
        std::vector<const char*> argv;
        std::string file;  // relative to the working folder; empty: none
        bool usageError;
    };
    for (const Case& c : {Case{{"picformats"}, "", false}, Case{{"picformats", "cat.png"}, "cat.png", false},
                          Case{{"picformats", "a.png", "b.png"}, "", true}}) {
        const ui::StartArguments start = ui::startArguments(int(c.argv.size()), c.argv.data());
        EXPECT_EQ(ui::pathBytes(start.file), c.file.empty() ? std::string() : here.native() + "/" + c.file)
            << c.argv.size();
        EXPECT_EQ(start.usageError.isEmpty(), !c.usageError) << c.argv.size();
    }
    EXPECT_TRUE(ui::startArguments(3, std::vector<const char*>{"picformats", "a", "b"}.data())
                    .usageError.contains(QStringLiteral("2 were named")));
}

// --- What a drag carries ----------------------------------------------------------

struct DragCase {
    const char* name;
    // Builds what the drag carries, with `folder` holding a picture
    // "cat.png", a second "dog.png" and a folder "pics".
    std::function<void(QMimeData&, const fs::path& folder)> carry;
    Qt::DropActions offered;
    // The one file it carries (relative to the folder), or nullopt.
    std::optional<std::string> file;
    // How it is accepted; IgnoreAction when it is refused.
    Qt::DropAction action = Qt::IgnoreAction;
};

std::ostream& operator<<(std::ostream& os, const DragCase& c) { return os << c.name; }

QUrl urlOf(const fs::path& file) { return ui::fileUrl(file.native()); }

void carryFiles(QMimeData& data, std::vector<fs::path> files)
{
    QList<QUrl> urls;
    for (const fs::path& file : files)
        urls.append(urlOf(file));
    data.setUrls(urls);
}

// As a drag reaches a window: it enters, and is dropped when it was
// accepted. True when the drop was taken.
bool dropOn(TForm1& form, const QMimeData& data)
{
    QDragEnterEvent enter(QPoint(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(300, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&form, &drop);
    return drop.isAccepted();
}

const DragCase kDrags[] = {
    {"one_picture", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "cat.png"}); }, Qt::CopyAction,
     "cat.png", Qt::CopyAction},
    {"one_missing_file", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "gone.png"}); },
     Qt::CopyAction, "gone.png", Qt::CopyAction},
    {"a_name_that_is_not_utf8", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "caf\xE9.png"}); },
     Qt::CopyAction, "caf\xE9.png", Qt::CopyAction},
    {"localhost_named", [](QMimeData& d, const fs::path& f) {
         d.setUrls({QUrl(QStringLiteral("file://localhost") + qtext(f / "cat.png"))});
     }, Qt::CopyAction, "cat.png", Qt::CopyAction},
    {"copy_preferred_to_a_move", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "cat.png"}); },
     Qt::CopyAction | Qt::MoveAction, "cat.png", Qt::CopyAction},
    {"a_link_when_no_copy_is_offered", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "cat.png"}); },
     Qt::LinkAction | Qt::MoveAction, "cat.png", Qt::LinkAction},
    // The source would delete the picture once it is dropped.
    {"a_move_only", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "cat.png"}); }, Qt::MoveAction,
     "cat.png", Qt::IgnoreAction},
    {"two_files", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "cat.png", f / "dog.png"}); },
     Qt::CopyAction, std::nullopt},
    {"a_folder", [](QMimeData& d, const fs::path& f) { carryFiles(d, {f / "pics"}); }, Qt::CopyAction,
     std::nullopt},
    {"no_file_only_text", [](QMimeData& d, const fs::path&) { d.setText(QStringLiteral("cat.png")); },
     Qt::CopyAction, std::nullopt},
    {"nothing_at_all", [](QMimeData&, const fs::path&) {}, Qt::CopyAction, std::nullopt},
    {"a_web_address", [](QMimeData& d, const fs::path&) {
         d.setUrls({QUrl(QStringLiteral("https://example.org/cat.png"))});
     }, Qt::CopyAction, std::nullopt},
    {"a_file_of_another_computer", [](QMimeData& d, const fs::path& f) {
         d.setUrls({QUrl(QStringLiteral("file://other-computer.invalid") + qtext(f / "cat.png"))});
     }, Qt::CopyAction, std::nullopt},
};

class Drag : public ::testing::TestWithParam<DragCase> {
protected:
    void SetUp() override
    {
        testing_support::writeSolid(folder_ / "cat.png", {8, 8}, Qt::red);
        testing_support::writeSolid(folder_ / "dog.png", {8, 8}, Qt::blue);
        fs::create_directory(folder_ / "pics");
    }
    TempDir folder_;
};

TEST_P(Drag, IsAcceptedAsACopyOrALinkOnlyWhenItCarriesOneFile)
{
    const DragCase& c = GetParam();
    QMimeData data;
    c.carry(data, folder_.path());
    const std::optional<QString> carried =
        c.file ? std::optional<QString>(ui::pathText((folder_.path() / *c.file).native())) : std::nullopt;
    EXPECT_EQ(ui::droppedFile(data), carried);
    const std::optional<QString> expected = c.action == Qt::IgnoreAction ? std::nullopt : carried;

    QDragEnterEvent enter(QPoint(300, 100), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
    QDragMoveEvent move(QPoint(300, 100), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
    QDropEvent drop(QPointF(300, 100), c.offered, &data, Qt::LeftButton, Qt::NoModifier);
    for (QDropEvent* event : {static_cast<QDropEvent*>(&enter), static_cast<QDropEvent*>(&move), &drop}) {
        EXPECT_EQ(ui::answerDrag(*event), expected) << event->type();
        EXPECT_EQ(event->isAccepted(), expected.has_value()) << event->type();
        if (expected) {
            EXPECT_EQ(event->dropAction(), c.action) << event->type();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Carried, Drag, ::testing::ValuesIn(kDrags),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST(FileUrl, CarriesAnyBytesOfAPathThereAndBack)
{
    for (const std::string path : {"/srv/pics/cat.png", "/srv/caf\xE9/a b#c?.png", "/srv/写真/100%.png"}) {
        const QUrl url = ui::fileUrl(path);
        EXPECT_TRUE(url.isValid()) << path;
        EXPECT_TRUE(url.isLocalFile()) << path;
        EXPECT_EQ(ui::localFileBytes(url), path) << url.toEncoded().toStdString();
        // As another program reads it back from the text it is handed.
        EXPECT_EQ(ui::localFileBytes(QUrl::fromEncoded(url.toEncoded())), path) << url.toEncoded().toStdString();
    }
}

// --- The same conversion as a pick in the dialog ------------------------------------

// What one conversion left: the window's state, the files written with their
// bytes, the message shown, and the window as painted.
struct Outcome {
    QString imageFilePath;
    QString label1, label2, label1Name;
    std::map<std::string, std::vector<std::uint8_t>> written;
    std::vector<QString> messages;
    QImage painted;
};

struct HandOverCase {
    const char* name;
    const char* picked;
    // Puts the case's files (and faults) in place; run before each of the
    // two conversions compared.
    void (*arrange)(const fs::path& originals, const fs::path& changed);
};

std::ostream& operator<<(std::ostream& os, const HandOverCase& c) { return os << c.name; }

void aPicture(const fs::path& originals, const fs::path&)
{
    testing_support::writeQtImage(originals / "cat.png", testing_support::noise({48, 32}));
}
void noFile(const fs::path&, const fs::path&) {}
void noPicture(const fs::path& originals, const fs::path&)
{
    testing_support::writeFile(originals / "garbage.png", {'n', 'o', 'p', 'e'});
}
void noSaveFolder(const fs::path& originals, const fs::path& changed)
{
    aPicture(originals, changed);
    fs::remove_all(changed);
}
void aFolderInPlaceOfTheGif(const fs::path& originals, const fs::path& changed)
{
    aPicture(originals, changed);
    fs::create_directory(changed / "cat.gif");
}

class HandOver : public ::testing::TestWithParam<HandOverCase> {
protected:
    fs::path originals() const { return program_ / "OriginalImages"; }
    fs::path changed() const { return program_ / "ChangedImages"; }

    void prepare(TForm1& form)
    {
        fs::remove_all(originals());
        fs::remove_all(changed());
        fs::create_directory(originals());
        fs::create_directory(changed());
        TForm1Seam::setLoadFilePath(form, qtext(originals()) + "/");
        TForm1Seam::setSaveFilePath(form, qtext(changed()) + "/");
        GetParam().arrange(originals(), changed());
    }

    Outcome outcome(TForm1& form, const std::vector<CaughtMessage>& messages)
    {
        Outcome o;
        o.imageFilePath = TForm1Seam::imageFilePath(form);
        o.label1 = form.Label1->text();
        o.label2 = form.Label2->text();
        o.label1Name = form.Label1->accessibleName();
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(changed(), ignored))
            o.written[entry.path().filename().string()] =
                entry.is_regular_file() ? testing_support::readFile(entry.path()) : std::vector<std::uint8_t>{};
        for (const CaughtMessage& message : messages)
            o.messages.push_back(message.text);
        o.painted = testing_support::paintedWindow(form);
        return o;
    }

    Outcome pickedInTheDialog()
    {
        TForm1 form;
        prepare(form);
        DialogDriver driver([](QFileDialog& d) { testing_support::enterName(d, QString::fromLatin1(GetParam().picked)); });
        MessageBoxCatcher catcher;
        form.Button1->click();
        EXPECT_TRUE(driver.acted());
        return outcome(form, catcher.caught());
    }

    Outcome handedOver(const std::function<void(TForm1&, const QString&)>& hand)
    {
        TForm1 form;
        prepare(form);
        MessageBoxCatcher catcher;
        hand(form, qtext(originals() / GetParam().picked));
        return outcome(form, catcher.caught());
    }

    void expectTheSame(const Outcome& dialog, const Outcome& handed)
    {
        EXPECT_EQ(handed.imageFilePath, dialog.imageFilePath);
        EXPECT_EQ(handed.imageFilePath, qtext(originals() / GetParam().picked));
        EXPECT_EQ(handed.label1, dialog.label1);
        EXPECT_EQ(handed.label2, dialog.label2);
        EXPECT_EQ(handed.label1Name, dialog.label1Name);
        EXPECT_EQ(handed.written, dialog.written);
        EXPECT_EQ(handed.messages, dialog.messages);
        EXPECT_TRUE(handed.painted == dialog.painted) << "the windows are painted differently";
    }

    TempDir program_;
};

TEST_P(HandOver, FromTheCommandLineConvertsAsAPickInTheDialog)
{
    const Outcome dialog = pickedInTheDialog();
    const Outcome handed = handedOver([](TForm1& form, const QString& path) {
        form.show();
        form.handOverWhenShown(path);
        // Nothing until the window has painted; then the conversion.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !TForm1Seam::imageFilePath(form).isEmpty(); }, 10000));
        form.hide();
    });
    expectTheSame(dialog, handed);
}

TEST_P(HandOver, FromADropConvertsAsAPickInTheDialog)
{
    const Outcome dialog = pickedInTheDialog();
    const Outcome handed = handedOver([](TForm1& form, const QString& path) {
        QMimeData data;
        data.setUrls({ui::fileUrl(ui::pathBytes(path))});
        EXPECT_TRUE(dropOn(form, data));
        // Converted once the drop has returned.
        EXPECT_TRUE(TForm1Seam::imageFilePath(form).isEmpty());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !TForm1Seam::imageFilePath(form).isEmpty(); }, 10000));
    });
    expectTheSame(dialog, handed);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOver,
                         ::testing::Values(HandOverCase{"a_picture", "cat.png", aPicture},
                                           HandOverCase{"a_missing_file", "nothere.png", noFile},
                                           HandOverCase{"not_a_picture", "garbage.png", noPicture},
                                           HandOverCase{"no_save_folder", "cat.png", noSaveFolder},
                                           HandOverCase{"a_folder_in_place_of_one_output", "cat.png",
                                                        aFolderInPlaceOfTheGif}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- After a hand-over --------------------------------------------------------------

class AfterAHandOver : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(program_ / "OriginalImages");
        fs::create_directories(program_ / "ChangedImages");
        fs::create_directories(elsewhere());
        TForm1Seam::setLoadFilePath(form_, qtext(program_ / "OriginalImages") + "/");
        TForm1Seam::setSaveFilePath(form_, qtext(program_ / "ChangedImages") + "/");
    }
    fs::path elsewhere() const { return program_ / "elsewhere"; }

    TempDir program_;
    TForm1 form_;
};

TEST_F(AfterAHandOver, TheDialogOpensInTheFilesFolderAndOffersItsName)
{
    testing_support::writeSolid(elsewhere() / "dog.png", {8, 8}, Qt::blue);
    for (const char* name : {"dog.png", "missing.png"}) {
        MessageBoxCatcher catcher;
        form_.handOver(qtext(elsewhere() / name));
        QString openedIn, offered;
        DialogDriver driver([&](QFileDialog& d) {
            openedIn = d.directory().path();
            offered = testing_support::fileNameBox(d)->text();
            testing_support::cancel(d);
        });
        form_.Button1->click();
        ASSERT_TRUE(driver.acted()) << name;
        EXPECT_EQ(openedIn, qtext(elsewhere())) << name;
        EXPECT_EQ(offered, QString::fromLatin1(name));
    }
}

// A refused drag queues nothing: handed a second, accepted drop afterwards,
// the window converts that one alone.
TEST_F(AfterAHandOver, ARefusedDropConvertsNothing)
{
    testing_support::writeSolid(elsewhere() / "cat.png", {8, 8}, Qt::red);
    testing_support::writeSolid(elsewhere() / "dog.png", {8, 8}, Qt::blue);
    QMimeData two;
    two.setUrls({urlOf(elsewhere() / "cat.png"), urlOf(elsewhere() / "dog.png")});
    EXPECT_FALSE(dropOn(form_, two));

    QMimeData one;
    one.setUrls({urlOf(elsewhere() / "dog.png")});
    ASSERT_TRUE(dropOn(form_, one));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !TForm1Seam::imageFilePath(form_).isEmpty(); }, 10000));
    EXPECT_EQ(TForm1Seam::imageFilePath(form_), qtext(elsewhere() / "dog.png"));
    EXPECT_FALSE(fs::exists(program_ / "ChangedImages" / "cat.bmp"));
    EXPECT_TRUE(fs::exists(program_ / "ChangedImages" / "dog.bmp"));
}

}  // namespace
