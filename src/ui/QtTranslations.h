// QtTranslations: Qt's own texts (the OK button of a box, the file-open dialog, the edit
// fields' context menu) in Korean, so that the program speaks one language. The
// translations come from Qt's translation folder (Debian: qt6-translations-l10n).
#pragma once

class QCoreApplication;

namespace tamberlow {

// Installs Qt's Korean translations into `app`. False when they are not installed: Qt's
// texts then stay English, and nothing else changes.
bool LoadQtTranslations(QCoreApplication& app);

}  // namespace tamberlow
