// The button's command end to end inside a temporary program folder: the
// dialog run, the five files, the labels, and what a cancel, an undecodable
// pick, a typed missing name or a missing ChangedImages folder leave behind.

#include "imaging/Flat.h"
#include "tests/support/Fixtures.h"
#include "tests/ui/DialogDriver.h"
#include "tests/ui/WindowTesting.h"
#include "ui/OpenDialog.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <cstring>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::DialogDriver;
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

    // Clicks the button and lets `steps` work the dialog.
    void click(DialogDriver::Steps steps)
    {
        DialogDriver driver(std::move(steps));
        form_.Button1->click();
        EXPECT_TRUE(driver.acted()) << "the dialog did not open";
        EXPECT_FALSE(driver.leftOpen()) << "the dialog stayed open";
    }

    void pick(const QString& typed)
    {
        click([&](QFileDialog& d) { testing_support::enterName(d, typed); });
    }

    TempDir program_;
    TForm1 form_;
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

struct FailedPick {
    const char* name;
    const char* fileName;
    const char* content;  // nullptr: the file does not exist
    bool changedImagesExists;
    bool sourceIsPicture;
};

std::ostream& operator<<(std::ostream& os, const FailedPick& c) { return os << c.name; }

class NothingWritten : public ConvertCommand, public ::testing::WithParamInterface<FailedPick> {};

TEST_P(NothingWritten, ButTheLabelsAndThePickStillChange)
{
    const FailedPick& c = GetParam();
    if (!c.changedImagesExists)
        fs::remove_all(changed());
    if (c.sourceIsPicture)
        testing_support::writeSolid(originals() / c.fileName, {8, 8}, Qt::red);
    else if (c.content)
        testing_support::writeFile(originals() / c.fileName,
                                   std::vector<std::uint8_t>(c.content, c.content + std::strlen(c.content)));
    pick(c.fileName);
    EXPECT_EQ(TForm1Seam::imageFilePath(form_), qtext(originals() / c.fileName));
    EXPECT_EQ(form_.Label1->text(), c.fileName);
    EXPECT_EQ(form_.Label2->text(), kOrderText);
    if (c.changedImagesExists)
        EXPECT_TRUE(filesIn(changed()).empty());
    else
        EXPECT_FALSE(fs::exists(changed())) << "the command must not make ChangedImages";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingWritten,
    ::testing::Values(FailedPick{"typed_missing_name", "nothere.png", nullptr, true, false},
                      FailedPick{"undecodable_content", "garbage.png", "this is no picture", true, false},
                      FailedPick{"changed_images_missing", "cat.png", nullptr, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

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
