/*
 * Finds Qt's own Korean catalogue in Qt's translation folder and hooks it into the running
 * application.
 */
#include "ui/QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tamberlow {

bool LoadQtTranslations(QCoreApplication& app) {
    // Owned by the application, since installTranslator takes no ownership and needs the
    // translator alive.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Korean, QLocale::SouthKorea), QStringLiteral("qtbase"),
                          QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace tamberlow
