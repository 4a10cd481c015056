import QtQuick

// The main window's keys in another window of the program (the simulated display, the camera
// preview, the preferences): each triggers the main window's action, so that Esc stops a run and
// Ctrl+Q quits whichever of the program's windows has the keyboard. The main window answers the
// keys of the actions on a run (MainActions.onRun) here too. While a menu, popup or dialog of the
// window is open these keys are its own (Esc closes it), never the action's.
Item {
    id: keys
    // The main window's actions that have keys (MainActions.withKeys).
    required property var actions

    Repeater {
        model: keys.actions
        delegate: Item {
            id: entry
            required property var modelData
            Shortcut {
                // The keys of an action on a run, else the action's shortcut.
                sequence: entry.modelData.keys !== undefined ? entry.modelData.keys : entry.modelData.shortcut
                enabled: entry.modelData.enabled
                onActivated: entry.modelData.trigger()
            }
        }
    }
}
