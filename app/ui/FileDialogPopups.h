#pragma once

#include <QObject>

// Qt's own file dialog (where the platform has none) completes a typed name in a popup of its own.
// Return typed while that popup shows accepts the dialog, but the popup stays on screen, holding
// the keyboard: the next keys reach no window of the program, and the next Return accepts the
// hidden dialog again. Every such dialog the application shows closes, when it hides, the popups
// it opened.
class FileDialogPopups : public QObject
{
    Q_OBJECT

public:
    // Watches the application from now on; once per process, owned by the application object.
    static void install();

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit FileDialogPopups(QObject* parent);
};
