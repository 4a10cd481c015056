#pragma once

#include <QtGlobal>

#include <optional>

// The desktop's "AppsUseLightTheme" value. On Windows it is the per-user theme value of the
// registry; elsewhere the program reads the same value name from a settings file of its own in
// its settings folder, "<config>/Corvane/Personalize.ini" (SettingsFolder::File::Theme), so the
// dark theme can be chosen there. The file is read as every file from outside is
// (OutsideFile: without waiting, only a regular file, within a bound) and its value as every
// stored setting is (SettingReader: one that does not convert is absent, and said).
class ThemeSetting
{
public:
    // More than a file of one value needs; a larger file is not read.
    static constexpr qint64 MaxFileBytes = 64 * 1024;

    static std::optional<int> appsUseLightTheme();
};
