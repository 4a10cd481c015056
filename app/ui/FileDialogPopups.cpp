#include "ui/FileDialogPopups.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QEvent>
#include <QFileDialog>

#include <algorithm>

namespace {

// A popup the dialog opened: one of its widgets' own (a choice's list), or the list of one of its
// completers, which Qt keeps without a parent.
bool openedBy(const QWidget* popup, const QFileDialog* dialog)
{
    for (const QObject* object = popup; object; object = object->parent()) {
        if (object == dialog)
            return true;
    }
    const QList<QCompleter*> completers = dialog->findChildren<QCompleter*>();
    return std::any_of(completers.begin(), completers.end(),
                       [popup](const QCompleter* completer) { return completer->popup() == popup; });
}

} // namespace

FileDialogPopups::FileDialogPopups(QObject* parent)
    : QObject(parent)
{
}

void FileDialogPopups::install()
{
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app || app->findChild<FileDialogPopups*>(QString(), Qt::FindDirectChildrenOnly))
        return;
    app->installEventFilter(new FileDialogPopups(app));
}

bool FileDialogPopups::eventFilter(QObject* watched, QEvent* event)
{
    // Popups stack: the dialog's own lie on top of it, the last opened first.
    if (event->type() == QEvent::Hide) {
        if (auto* dialog = qobject_cast<QFileDialog*>(watched)) {
            while (QWidget* popup = QApplication::activePopupWidget()) {
                if (!openedBy(popup, dialog))
                    break;
                popup->hide();
                if (QApplication::activePopupWidget() == popup)
                    break;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}
