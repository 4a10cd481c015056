import QtQuick
import Qt.labs.platform as Platform

// The platform's file dialog, or Qt's own where the platform has none, handing on one choice each
// time it opens: an accept after the one that closed it (a stray Return Qt's own dialog still
// heard) chooses nothing.
Platform.FileDialog {
    id: dialog
    // The choice, in file; once per opening.
    signal chosen()
    property bool awaiting: false

    onVisibleChanged: if (visible) awaiting = true
    onAccepted: {
        if (!awaiting)
            return
        awaiting = false
        chosen()
    }
    onRejected: awaiting = false
}
