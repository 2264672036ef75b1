#pragma once

// Qt's own texts (the file dialog's buttons, labels and columns, the message
// box's button) in the desktop's language. The window's own texts are fixed
// Japanese and do not depend on it.

class QLocale;

namespace ui {

// Installs Qt's translations for `locale` into the application in place of
// any this function installed before. True when a translation for it was
// found (the C locale has none: Qt's own English texts show).
bool installToolkitTranslations(const QLocale& locale);

}  // namespace ui
