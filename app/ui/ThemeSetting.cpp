#include "ui/ThemeSetting.h"

#include "common/OutsideFile.h"
#include "common/OutsideText.h"
#include "common/SettingReader.h"
#include "common/SettingsFolder.h"
#include "common/SettingsText.h"

#include <QFile>
#include <QSettings>

#include <cerrno>
#include <memory>

namespace {

const QString kValueName = QStringLiteral("AppsUseLightTheme");
// Enough of a path to recognise it in the log.
constexpr qsizetype kShownThemePathChars = 1024;

#ifndef Q_OS_WIN
// The theme file's values; none when it is absent or is not read, which the log says.
std::unique_ptr<SettingReader> themeFile()
{
    const QString path = SettingsFolder::path(SettingsFolder::File::Theme);
    QFile file;
    QString refusal;
    int error = 0;
    if (!OutsideFile::open(path, file, refusal, SettingsFolder::links(SettingsFolder::File::Theme), &error)) {
        // No theme file is the usual case, and no news.
        if (error != ENOENT)
            qWarning("The theme file %s is not read: %s.", qUtf8Printable(OutsideText::shown(path, kShownThemePathChars)),
                     qUtf8Printable(refusal));
        return nullptr;
    }
    const QByteArray text = file.read(ThemeSetting::MaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError || text.size() > ThemeSetting::MaxFileBytes) {
        qWarning("The theme file %s is not read: %s.", qUtf8Printable(OutsideText::shown(path, kShownThemePathChars)),
                 qUtf8Printable(file.error() != QFileDevice::NoError
                                    ? file.errorString()
                                    : QStringLiteral("it is larger than %1 bytes").arg(ThemeSetting::MaxFileBytes)));
        return nullptr;
    }
    return std::make_unique<SettingReader>(SettingsText::read(text));
}
#endif

} // namespace

std::optional<int> ThemeSetting::appsUseLightTheme()
{
#ifdef Q_OS_WIN
    const auto stored = std::make_unique<SettingReader>(
        QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
        QSettings::NativeFormat);
#else
    const std::unique_ptr<SettingReader> stored = themeFile();
#endif
    if (!stored || !stored->contains(kValueName))
        return std::nullopt;
    // A value that is no number reads as the light theme's, and is said.
    constexpr int Light = 1;
    return stored->value(kValueName, Light);
}
