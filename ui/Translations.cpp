#include "ui/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace ui {

namespace {

// Qt's catalogue for its base modules, widgets included; Debian ships it in
// qt6-translations-l10n.
const QString kCatalogue = QStringLiteral("qtbase");
const QString kSeparator = QStringLiteral("_");
const QString kTranslatorName = QStringLiteral("picformatsToolkitTranslator");
const char* const kLocaleProperty = "picformatsLocale";

}  // namespace

bool installToolkitTranslations(const QLocale& locale)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return false;
    auto* current = application->findChild<QTranslator*>(kTranslatorName, Qt::FindDirectChildrenOnly);
    if (current && current->property(kLocaleProperty).toStringList() == locale.uiLanguages())
        return true;
    // A translator takes itself out of the application when it goes.
    delete current;

    // Owned by the application, so it lives as long as the texts it serves.
    auto* translator = new QTranslator(application);
    translator->setObjectName(kTranslatorName);
    translator->setProperty(kLocaleProperty, locale.uiLanguages());
    if (!translator->load(locale, kCatalogue, kSeparator, QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        delete translator;
        return false;
    }
    return true;
}

}  // namespace ui
