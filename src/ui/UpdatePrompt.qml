import QtQuick
import QtQuick.Controls
import Qt.labs.platform as Platform
import "FileUrls.js" as FileUrls

// Offers newer releases from the controller's updater ("velotrimmer" in the context), runs the
// manual check, and saves and starts the chosen installer.
//
// The prompt heeds only the answer of the last check it started, and an answer ends no run but
// the one its own manual check entered: the operator's Stop gives that check up, so its answer
// never comes. A release that arrives during a run is offered once the run is over. The offer
// holds the release it shows, as the updater described it then: Install fetches exactly that
// one, and an answer that arrives while the offer or its save dialog is open is dropped.
Item {
    id: prompt
    objectName: "updatePrompt"

    readonly property var updater: velotrimmer.updater
    // The number of the last check this prompt started.
    property int lastCheck: 0
    // A manual check is waiting for its answer (it entered the busy state).
    property bool checking: false
    // A release that arrived while the controller was running, offered once the run is over.
    property var pendingRelease: null
    // The release on offer (Updater::release): what the offer shows and Install fetches.
    property var offered: null
    // What the last message box said (title and text); for the interface's tests too.
    property string messageTitle: ""
    property string messageText: ""
    readonly property bool offerShown: offerBox.visible
    readonly property bool messageShown: messageBox.visible
    // The operator is deciding about the offered release.
    readonly property bool offerOpen: offerBox.visible || saveDialog.visible

    // The application version with exactly one "v" in front.
    function versionText() {
        const version = Qt.application.version
        return "v" + version.replace(/^[vV]/, "")
    }

    // The check the main window starts shortly after loading: quiet unless a release is newer.
    function checkAtStart() {
        updater.manualCheck = false
        lastCheck = updater.check("release", true)
    }

    // "Check for Update...": always ends with a message, unless the operator stops it.
    function checkNow() {
        if (velotrimmer.running)
            return
        // The check holds a run of its own, which the operator's Stop ends; none, no check (the
        // program is quitting).
        velotrimmer.runNothing()
        if (!velotrimmer.running)
            return
        updater.available = -999
        updater.manualCheck = true
        velotrimmer.statusString = "Checking for updates..."
        checking = true
        lastCheck = updater.check("release", true)
    }

    // The operator's Stop during a manual check: the check is given up.
    function stopChecking() {
        checking = false
        updater.abandonCheck()
        velotrimmer.statusString = "Update check stopped."
    }

    // The offered version is the one skipped at start-up, compared as version numbers.
    function skipped(version) {
        return updater.skipVersion !== "" && updater.compareVersions(version, updater.skipVersion) === 0
    }

    function showMessage(title, text) {
        messageTitle = title
        messageText = text
        messageBox.show(title, text, Text.PlainText)
    }

    function answered() {
        const available = updater.available
        if (available === -999 || updater.answeredCheck !== lastCheck)
            return
        const manual = checking
        if (checking) {
            checking = false
            velotrimmer.running = false
        }
        if (available > 0) {
            const release = updater.release(available - 1)
            // The check's own line in the status line gives way to its outcome.
            if (manual)
                velotrimmer.statusString = "New version " + release.shownVersion + " is available."
            if (offerOpen)
                console.log("An update check answered while a release is on offer; the offer stays.")
            else if (velotrimmer.running)
                pendingRelease = release
            else
                offer(release)
        } else if (!manual) {
            if (available < 0)
                console.log("Update check failed: " + updater.error)
        } else {
            const text = available === 0 ? "No newer version found; " + versionText() + " is current."
                                         : "Error: " + updater.error + "."
            velotrimmer.statusString = text
            // A failed check is a failure, whatever colour the line had.
            if (available < 0)
                velotrimmer.status = -1
            showMessage("Check For Update", text)
        }
    }

    // The feed's texts are the server's: escaped and cut by the updater, and shown as plain text,
    // never as markup that could fetch images or links.
    function offer(release) {
        pendingRelease = null
        offered = release
        let text = "New version " + release.shownVersion
        text += release.shownNotes ? " is available:\n\n" + release.shownNotes + "\n\nDo you want to install it?"
                                   : " is available.\n\nDo you want to install it?"
        const isSkipped = skipped(release.version)
        if (isSkipped)
            text += "\n\n(This version is skipped during startup check.)"
        messageTitle = "Update Available"
        messageText = text
        offerBox.offer(messageTitle, text, Text.PlainText, "Install Update", "Remind Me Later",
                       isSkipped ? "" : "Skip This Update", () => prompt.chooseInstallerFile())
    }

    function skipOffered() {
        updater.skipVersion = offered.version
        offerBox.close()
    }

    // The release's file name (never folders, never a name a file cannot have) in the folder the
    // program keeps for its files.
    function chooseInstallerFile() {
        offerBox.close()
        const folder = velotrimmer.offeredFolder("")
        const proposed = FileUrls.fromLocalPath(folder + offered.fileName)
        saveDialog.folder = FileUrls.fromLocalPath(folder)
        saveDialog.currentFile = proposed
        saveDialog.open()
        // Qt's own dialog takes the file only once it is shown.
        saveDialog.currentFile = proposed
    }

    // Downloads the offered release's installer to the file URL.
    function install(fileUrl) {
        return updater.download(offered.url, fileUrl)
    }

    Connections {
        target: prompt.updater
        function onAvailableChanged() { prompt.answered() }
    }

    Connections {
        target: velotrimmer
        function onRunningChanged() {
            if (velotrimmer.running)
                return
            if (prompt.checking)
                prompt.stopChecking()
            if (prompt.pendingRelease !== null)
                prompt.offer(prompt.pendingRelease)
        }
    }

    // The offer answers Return with Install Update and Esc with Remind Me Later, as questions do.
    MessageBox {
        id: offerBox
        objectName: "offerBox"
        parent: Overlay.overlay
        onOther: prompt.skipOffered()
    }
    MessageBox {
        id: messageBox
        objectName: "updateMessageBox"
        parent: Overlay.overlay
    }

    // The platform's save dialog, or Qt's own where the platform has none: it asks before it
    // replaces a file.
    FileChoice {
        id: saveDialog
        objectName: "saveInstallerDialog"
        title: "Save Installer"
        fileMode: Platform.FileDialog.SaveFile
        onChosen: prompt.install(file)
    }
}
