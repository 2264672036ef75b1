// Qt's own texts follow the desktop's language: the file dialog the window
// shows speaks Japanese on a Japanese desktop, German on a German one and
// Qt's English where no translation exists.

#include "tests/ui/DialogDriver.h"
#include "ui/OpenDialog.h"
#include "ui/Translations.h"

#include <QDialogButtonBox>
#include <QLocale>
#include <QWidget>

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct LanguageCase {
    const char* name;
    const char* locale;
    bool translated;
    const char16_t* title;
    const char16_t* cancel;
};

std::ostream& operator<<(std::ostream& os, const LanguageCase& c) { return os << c.name; }

class ToolkitTranslations : public ::testing::TestWithParam<LanguageCase> {
protected:
    void TearDown() override { ui::installToolkitTranslations(QLocale::system()); }
};

TEST_P(ToolkitTranslations, GiveQtsFileDialogTheDesktopsLanguage)
{
    const LanguageCase& c = GetParam();
    EXPECT_EQ(ui::installToolkitTranslations(QLocale(QString::fromLatin1(c.locale))), c.translated);

    QWidget owner;
    ui::OpenDialog dialog(&owner);
    QString title, cancel;
    testing_support::DialogDriver driver([&](QFileDialog& d) {
        title = d.windowTitle();
        if (auto* buttons = d.findChild<QDialogButtonBox*>())
            if (QPushButton* button = buttons->button(QDialogButtonBox::Cancel))
                cancel = button->text();
        testing_support::cancel(d);
    });
    EXPECT_FALSE(dialog.execute());
    ASSERT_TRUE(driver.acted());
    EXPECT_EQ(title, QString::fromUtf16(c.title));
    EXPECT_EQ(cancel.remove(QLatin1Char('&')), QString::fromUtf16(c.cancel));
}

INSTANTIATE_TEST_SUITE_P(
    Languages, ToolkitTranslations,
    ::testing::Values(LanguageCase{"japanese", "ja_JP", true, u"開く", u"キャンセル"},
                      LanguageCase{"german", "de_DE", true, u"Öffnen", u"Abbrechen"},
                      LanguageCase{"no_translation", "C", false, u"Open", u"Cancel"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
