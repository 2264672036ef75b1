// The dialog component: its filter entries as shown and as matched, the
// state it keeps between runs, and what it returns for a choice, a typed
// name and a cancel. Each run is driven through Qt's own dialog with the
// keyboard.

#include "tests/support/Fixtures.h"
#include "tests/ui/DialogDriver.h"
#include "ui/OpenDialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

namespace {

namespace fs = std::filesystem;
using testing_support::DialogDriver;
using testing_support::TempDir;
using ui::FilterEntry;
using ui::OpenDialog;

// Drives Qt's file dialog through callbacks and then checks what ui::OpenDialog reports.
// parseFilter is tested directly; the tests built on OpenDialogRun get a temporary folder and the
// filter below, and hand their steps to run(). The steps act while execute() is still running, so
// what they see is mostly copied into locals and compared after the dialog has closed. Two
// numberings meet here: filterIndex counts entries from 1, the combo box and chooseFilterEntry
// from 0. Reordering the nine pairs of this filter therefore shifts the numbers that several tests
// expect.
const QString kProgramFilter = QStringLiteral(
    u"画像ファイル|*.png;*.jpg;*.gif;*.bmp;*.tif;*.emf;*.wmf;*.ico|*.png|*.png|*.jpg|*.jpg|*.gif|*.gif|"
    u"*.bmp|*.bmp|*.tif|*.tif|*.emf|*.emf|*.wmf|*.wmf|*.ico|*.ico");

QString text(const fs::path& path)
{
    // u8string() gives char8_t, which fromUtf8 is handed as plain char bytes, hence the cast; the
    // bytes themselves are UTF-8 already.
    const std::u8string utf8 = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), qsizetype(utf8.size()));
}

// Resolves symbolic links, so two spellings of one folder compare equal. QDir returns an empty
// string for a folder that does not exist, so compare only folders known to be there.
QString canonical(const QString& folder) { return QDir(folder).canonicalPath(); }

void touch(const fs::path& file)
{
    // Opening for writing creates the file or empties an existing one, and the destructor closes
    // it. The ASSERT below returns from this helper alone: a failure is recorded, but the calling
    // test runs on.
    QFile out(text(file));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly)) << file;
    out.write("x");
}

// Readable form for a failed comparison: a description *.png with one pattern prints as "[*.png |
// *.png] ", and an empty list as nothing.
std::string show(const QList<FilterEntry>& entries)
{
    std::string out;
    for (const FilterEntry& e : entries)
        out.append("[").append(e.description.toStdString()).append(" | ").append(e.patterns.join(';').toStdString())
            .append("] ");
    return out;
}

// One run of the dialog with `steps` acting on it; fails the test when the
// dialog never opened or the steps left it open.
bool run(OpenDialog& dialog, DialogDriver::Steps steps)
{
    // The driver must exist before execute(), which does not return until the dialog is done.
    DialogDriver driver(std::move(steps));
    const bool chosen = dialog.execute();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(driver.acted()) << "the dialog did not open";
    EXPECT_FALSE(driver.leftOpen()) << "the dialog stayed open";
    return chosen;
}

// --- The filter text -------------------------------------------------------

struct FilterCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    QString filter;
    QList<FilterEntry> expected;
};

std::ostream& operator<<(std::ostream& os, const FilterCase& c) { return os << c.name; }

class FilterText : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterText, SplitsIntoDescriptionAndPatternPairs)
{
    const QList<FilterEntry> entries = ui::parseFilter(GetParam().filter);
    EXPECT_EQ(entries, GetParam().expected) << show(entries);
}

// The text splits at "|" and is read in pairs, so the program's 18 parts make nine entries.
// "Pictures|*.png|Orphan" has three parts, and the third, lacking patterns, yields no entry. In
// "*.a;;*.b" the empty pattern between the semicolons is dropped, while the spaces of a
// description stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterText,
    ::testing::Values(
        FilterCase{"program_filter",
                   kProgramFilter,
                   {{QStringLiteral(u"画像ファイル"),
                     {"*.png", "*.jpg", "*.gif", "*.bmp", "*.tif", "*.emf", "*.wmf", "*.ico"}},
                    {"*.png", {"*.png"}},
                    {"*.jpg", {"*.jpg"}},
                    {"*.gif", {"*.gif"}},
                    {"*.bmp", {"*.bmp"}},
                    {"*.tif", {"*.tif"}},
                    {"*.emf", {"*.emf"}},
                    {"*.wmf", {"*.wmf"}},
                    {"*.ico", {"*.ico"}}}},
        FilterCase{"empty", QString(), {}},
        FilterCase{"description_without_patterns_dropped", "Pictures|*.png|Orphan", {{"Pictures", {"*.png"}}}},
        FilterCase{"spaces_kept_in_description", " Two  words |*.a;;*.b", {{" Two  words ", {"*.a", "*.b"}}}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// --- What the dialog shows ------------------------------------------------

class OpenDialogRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder has to exist before a run, or the dialog would start in the program's folder,
        // as StartingFolder shows. No filter index is set here; tests that do not set one rely on
        // its starting value of 1.
        fs::create_directory(folder_ / "OriginalImages");
        dialog_.setFilter(kProgramFilter);
        dialog_.setInitialDir(text(folder_ / "OriginalImages"));
    }

    QString originals() const { return text(folder_ / "OriginalImages"); }

    TempDir folder_;
    QWidget owner_;
    // Declared after owner_, so it is built once the owner exists and destroyed before it.
    OpenDialog dialog_{&owner_};
};

TEST_F(OpenDialogRun, ListsTheDescriptionsExactlyAsGivenWithTheFirstChosen)
{
    QStringList shown;
    int current = -1;
    run(dialog_, [&](QFileDialog& d) {
        QComboBox* list = testing_support::filterList(d);
        for (int i = 0; i < list->count(); ++i)
            shown.append(list->itemText(i));
        current = list->currentIndex();
        testing_support::cancel(d);
    });
    const QStringList expected = {QStringLiteral(u"画像ファイル"), "*.png", "*.jpg", "*.gif", "*.bmp",
                                  "*.tif", "*.emf", "*.wmf", "*.ico"};
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(current, 0);
}

TEST_F(OpenDialogRun, IsResizableModalOverItsOwnerAndHasNoCheckBox)
{
    run(dialog_, [&](QFileDialog& d) {
        // Non-fatal checks matter inside the steps: an ASSERT would return from the lambda before
        // cancel() and leave the dialog open.
        EXPECT_TRUE(d.isSizeGripEnabled());
        EXPECT_NE(d.minimumSize(), d.maximumSize());
        EXPECT_TRUE(d.isModal());
        EXPECT_EQ(d.parentWidget(), &owner_);
        EXPECT_TRUE(d.findChildren<QCheckBox*>().isEmpty());
        testing_support::cancel(d);
    });
}

struct MatchCase {
    const char* name;
    // Counted from 1, so 3 means the *.jpg entry.
    int filterIndex;
    QStringList shown;
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) { return os << c.name; }

class PatternMatch : public OpenDialogRun, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(PatternMatch, IgnoresTheCaseOfFileNames)
{
    // The last two names match no entry: archive.jpg.zip has .jpg only in the middle, so it shows
    // that a pattern must fit the end of the name.
    for (const char* name : {"IMG_0001.JPG", "photo.jpg", "Scan.PNG", "clip.Gif", "notes.txt", "archive.jpg.zip"})
        touch(folder_ / "OriginalImages" / name);
    dialog_.setFilterIndex(GetParam().filterIndex);
    QStringList shown;
    run(dialog_, [&](QFileDialog& d) {
        shown = testing_support::shownNames(d, int(GetParam().shown.size()));
        testing_support::cancel(d);
    });
    EXPECT_EQ(shown, GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Entries, PatternMatch,
                         ::testing::Values(MatchCase{"all_pictures", 1, {"IMG_0001.JPG", "Scan.PNG", "clip.Gif", "photo.jpg"}},
                                           MatchCase{"png", 2, {"Scan.PNG"}},
                                           MatchCase{"jpg", 3, {"IMG_0001.JPG", "photo.jpg"}},
                                           MatchCase{"gif", 4, {"clip.Gif"}},
                                           MatchCase{"bmp_none", 5, {}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// --- What it returns and keeps -------------------------------------------

TEST_F(OpenDialogRun, CancelReturnsFalseAndChangesNothing)
{
    const bool chosen = run(dialog_, [](QFileDialog& d) {
        // Entry 4 from 0 is *.bmp; had the cancelled run kept it, filterIndex() would be 5 instead
        // of 1.
        testing_support::chooseFilterEntry(d, 4);
        testing_support::cancel(d);
    });
    EXPECT_FALSE(chosen);
    EXPECT_TRUE(dialog_.fileName().isEmpty());
    EXPECT_EQ(dialog_.filterIndex(), 1);
    EXPECT_EQ(dialog_.initialDir(), originals());
}

TEST_F(OpenDialogRun, ReturnsATypedNameOfAMissingFileAsAFullPath)
{
    // The file is not created first: a bare name is joined to the starting folder without having
    // to exist.
    const bool chosen = run(dialog_, [](QFileDialog& d) { testing_support::enterName(d, "not here.png"); });
    EXPECT_TRUE(chosen);
    EXPECT_EQ(dialog_.fileName(), originals() + "/not here.png");
}

TEST_F(OpenDialogRun, ReturnsATypedFullPathOfAnotherFolder)
{
    fs::create_directory(folder_ / "elsewhere");
    touch(folder_ / "elsewhere" / "cat.png");
    const QString typed = text(folder_ / "elsewhere" / "cat.png");
    EXPECT_TRUE(run(dialog_, [&](QFileDialog& d) { testing_support::enterName(d, typed); }));
    EXPECT_EQ(dialog_.fileName(), typed);
}

TEST_F(OpenDialogRun, KeepsTheChosenFilterEntryForTheNextRunButNotACancelledOne)
{
    ASSERT_TRUE(run(dialog_, [](QFileDialog& d) {
        // Position 3 from 0 is *.gif, which filterIndex() reports as 4.
        testing_support::chooseFilterEntry(d, 3);
        testing_support::enterName(d, "a.gif");
    }));
    EXPECT_EQ(dialog_.filterIndex(), 4);

    // No entry has position -1, so the check fails if the steps never run.
    int reopenedWith = -1;
    run(dialog_, [&](QFileDialog& d) {
        reopenedWith = testing_support::filterList(d)->currentIndex();
        // Moves to *.tif, which would be index 6, so a cancelled choice that leaked through would
        // show.
        testing_support::chooseFilterEntry(d, 5);
        testing_support::cancel(d);
    });
    EXPECT_EQ(reopenedWith, 3);
    EXPECT_EQ(dialog_.filterIndex(), 4);
}

TEST_F(OpenDialogRun, OffersTheLastChosenNameAgainInTheStartingFolder)
{
    touch(folder_ / "OriginalImages" / "cat.png");
    ASSERT_TRUE(run(dialog_, [](QFileDialog& d) { testing_support::enterName(d, "cat.png"); }));
    ASSERT_EQ(dialog_.fileName(), originals() + "/cat.png");

    QString offered, folder;
    const bool chosen = run(dialog_, [&](QFileDialog& d) {
        offered = testing_support::fileNameBox(d)->text();
        folder = d.directory().path();
        // Nothing is typed, so the offered name alone must be enough to accept.
        testing_support::pressEnter(d);
    });
    EXPECT_EQ(offered, "cat.png");
    // Folders are compared in canonical form because the dialog may spell the path differently
    // from the fixture.
    EXPECT_EQ(canonical(folder), canonical(originals()));
    EXPECT_TRUE(chosen);
    EXPECT_EQ(dialog_.fileName(), originals() + "/cat.png");
    EXPECT_EQ(dialog_.initialDir(), originals());
}

TEST_F(OpenDialogRun, AFileChosenElsewhereReopensInItsFolderSoEnterPicksItAgain)
{
    fs::create_directory(folder_ / "elsewhere");
    touch(folder_ / "elsewhere" / "dog.jpg");
    const QString elsewhere = text(folder_ / "elsewhere" / "dog.jpg");
    ASSERT_TRUE(run(dialog_, [&](QFileDialog& d) { testing_support::enterName(d, elsewhere); }));

    QString folder;
    const bool chosen = run(dialog_, [&](QFileDialog& d) {
        folder = d.directory().path();
        testing_support::pressEnter(d);
    });
    EXPECT_EQ(canonical(folder), canonical(text(folder_ / "elsewhere")));
    EXPECT_TRUE(chosen);
    EXPECT_EQ(dialog_.fileName(), elsewhere);
    // The last chosen file decides where the dialog reopens, but the initial folder keeps the
    // value it was given.
    EXPECT_EQ(dialog_.initialDir(), originals());
}

struct StartCase {
    const char* name;
    // Has no effect when initialDirSet is false.
    bool initialDirExists;
    bool initialDirSet;
};

std::ostream& operator<<(std::ostream& os, const StartCase& c) { return os << c.name; }

class StartingFolder : public OpenDialogRun, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartingFolder, IsTheInitialFolderOrElseTheProgramsFolder)
{
    // SetUp already set an existing folder, so that case changes nothing here; "gone" is a path
    // that is never created.
    if (!GetParam().initialDirSet)
        dialog_.setInitialDir(QString());
    else if (!GetParam().initialDirExists)
        dialog_.setInitialDir(text(folder_ / "gone"));
    // "missing" gives true && false and "unset" gives false, so both expect the program's folder.
    const QString expected =
        GetParam().initialDirSet && GetParam().initialDirExists ? originals() : QCoreApplication::applicationDirPath();
    QString folder;
    run(dialog_, [&](QFileDialog& d) {
        folder = d.directory().path();
        testing_support::cancel(d);
    });
    EXPECT_EQ(canonical(folder), canonical(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartingFolder,
                         ::testing::Values(StartCase{"existing", true, true}, StartCase{"missing", false, true},
                                           StartCase{"unset", false, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
