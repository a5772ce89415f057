/*
 * Keeps one title for the whole process and sets up Qt's translations at most once.
 */
#include "qtui/application.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tide {
namespace {

QString& Title() {
  static QString title;
  return title;
}

}  // namespace

void SetUpApplication(const char* title) {
  Title() = title != nullptr ? QString::fromUtf8(title) : QString();
  static QTranslator* translator = nullptr;
  // A later call changes only the title; a failed load is not tried again.
  if (translator != nullptr) return;
  // The application object must exist by now: as parent it deletes the translator.
  translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(QLocale(QLocale::Chinese, QLocale::Taiwan),
                       QStringLiteral("qtbase"), QStringLiteral("_"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(translator);
  }
}

QString ApplicationTitle() {
  return Title().isEmpty() ? QCoreApplication::applicationName() : Title();
}

}  // namespace tide
