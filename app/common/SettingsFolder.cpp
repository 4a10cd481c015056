/*
 * Builds the paths of the settings, lock, organisation and theme files under the organisation's
 * folder in the generic config location, and says for each whether a link at that path may be
 * followed. whatElse joins the two to ask OutsideFile what non-regular thing stands at one of
 * these paths.
 */
#include "common/SettingsFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {

const QString kSettingsExtension = QStringLiteral(".conf");
const QString kLockExtension = QStringLiteral(".lock");
// The lock Qt's lock file takes beside a stale lock while it removes it.
const QString kRemovalExtension = QStringLiteral(".rmlock");
// The theme's file, named as Qt names the organisation's INI file of that name.
const QString kThemeFile = QStringLiteral("Personalize.ini");

} // namespace

QString SettingsFolder::configFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

QString SettingsFolder::folder()
{
    return configFolder() + QLatin1Char('/') + QCoreApplication::organizationName();
}

QString SettingsFolder::instanceLockIn(const QString& folder)
{
    return QDir(folder).filePath(QCoreApplication::applicationName() + kLockExtension);
}

// With organisation Org and application App: folder/App.conf, App.conf.lock, App.conf.lock.rmlock,
// folder/App.lock, and Org.conf beside the Org folder, not inside it.
QString SettingsFolder::path(File file)
{
    const QString settings = folder() + QLatin1Char('/') + QCoreApplication::applicationName() + kSettingsExtension;
    switch (file) {
    case File::Settings:
        return settings;
    case File::SettingsLock:
        return settings + kLockExtension;
    case File::SettingsLockRemoval:
        return settings + kLockExtension + kRemovalExtension;
    case File::Organisation:
        return configFolder() + QLatin1Char('/') + QCoreApplication::organizationName() + kSettingsExtension;
    case File::InstanceLock:
        return instanceLockIn(folder());
    case File::InstanceLockRemoval:
        return instanceLockIn(folder()) + kRemovalExtension;
    case File::Theme:
        return folder() + QLatin1Char('/') + kThemeFile;
    }
    return {};
}

// The settings, organisation and theme files may be links; every lock path refuses them.
OutsideFile::Links SettingsFolder::links(File file)
{
    switch (file) {
    case File::Settings:
    case File::Organisation:
    case File::Theme:
        return OutsideFile::Links::Followed;
    default:
        return OutsideFile::Links::Refused;
    }
}

QString SettingsFolder::whatElse(File file)
{
    return OutsideFile::whatElse(path(file), links(file));
}
