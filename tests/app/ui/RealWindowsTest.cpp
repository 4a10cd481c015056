#include "support/InterfaceFixture.h"
#include "support/ProcessorSimulator.h"
#include "support/StatefulProcessor.h"
#include "support/WindowManager.h"

#include "display/DisplayBase.h"
#include "display/Kestra.h"
#include "shell/Velotrimmer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <string>

// The interface's windows on a real X display (a virtual one) under a real window manager, which
// frames them, decides where they go unless told, and keeps a panel at the bottom of the screen.

namespace {

// One window manager for the whole program, as on a desktop.
class WindowManagerEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_manager.start()) << m_manager.error().toStdString();
    }

private:
    WindowManager m_manager;
};

const auto* const kWindowManager = ::testing::AddGlobalTestEnvironment(new WindowManagerEnvironment);

std::string text(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x"
        + std::to_string(r.height());
}

class RealWindows : public InterfaceFixture
{
protected:
    QRect available() const { return window()->screen()->availableGeometry(); }
    QQuickWindow* simulatedDisplay() { return qobject_cast<QQuickWindow*>(find("simulatedDisplayWindow")); }

    // Waits until the window manager has framed the window and the frame holds.
    static bool framed(QWindow* shown, const std::function<bool(const QRect&)>& holds)
    {
        return waitUntil([&] { return shown->isExposed() && !shown->frameMargins().isNull() && holds(shown->frameGeometry()); },
                         10000);
    }

    // A key (a Qt::Key or a character) as the X server delivers it: to the popup that holds the
    // keyboard, else to the window that has it.
    template <typename Key>
    static void keyToFocus(Key key, Qt::KeyboardModifiers modifiers = {})
    {
        QWidget* popup = QApplication::activePopupWidget();
        QTest::keyClick(popup ? popup->windowHandle() : QGuiApplication::focusWindow(), key, modifiers);
    }

    // The bench in Balance mode with a target, Run offered and the main window active.
    bool readyForABalanceRun()
    {
        loadBench();
        enterMode(Velotrimmer::Balance);
        controller().setBalanceTargetRed(150.0);
        controller().setBalanceTargetGreen(175.0);
        controller().setBalanceTargetBlue(150.0);
        if (!waitUntil([&] { return ui()->property("canRun").toBool(); }, 10000))
            return false;
        window()->requestActivate();
        return QTest::qWaitForWindowActive(window());
    }
};

} // namespace

TEST_F(RealWindows, TheSimulatedDisplayFirstOpensBesideTheMainWindowInsideTheScreen)
{
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    loadBench();
    ASSERT_TRUE(framed(window(), [](const QRect&) { return true; }));
    const QRect mainFrame = window()->frameGeometry();

    clickMenuItem("simulatedDisplayItem");
    QQuickWindow* simulated = simulatedDisplay();
    const bool placed = framed(simulated, [&](const QRect& frame) {
        return available().contains(frame) && !frame.intersects(window()->frameGeometry());
    });
    EXPECT_TRUE(placed) << "main window " << text(mainFrame) << ", simulated display " << text(simulated->frameGeometry())
                        << ", available " << text(available());
    // Not shrunk to nothing to make room.
    EXPECT_GE(simulated->width(), 320);
    EXPECT_GE(simulated->height(), 200);
    expectNoWarnings();
}

// A wall zoomed in beyond its view: the wheel scrolls it down and across, Ctrl and the wheel zoom
// it about the pointer (the LDM under the pointer stays there), both scroll bars show, and the
// zoom buttons sit above the view, covering none of the wall.
TEST_F(RealWindows, TheWheelMovesAndZoomsAWallZoomedInBeyondItsView)
{
    loadBench();
    enterMode(Velotrimmer::Balance);
    QQuickItem* view = item("wallScroll");
    view->setProperty("zoom", 1.0);
    ASSERT_TRUE(waitForFrame());
    ASSERT_GT(view->property("contentWidth").toDouble(), view->width());
    ASSERT_GT(view->property("contentHeight").toDouble(), view->height());
    const auto content = [view] { return QPointF(view->property("contentX").toDouble(), view->property("contentY").toDouble()); };
    const QPointF middle(view->width() / 2, view->height() / 2);

    wheelAt(view, middle, QPoint(0, -120));
    EXPECT_TRUE(waitUntil([&] { return content().y() > 0; }, 5000)) << "the wheel did not scroll down";
    EXPECT_EQ(content().x(), 0);
    wheelAt(view, middle, QPoint(-120, 0));
    EXPECT_TRUE(waitUntil([&] { return content().x() > 0; }, 5000)) << "a sideways wheel did not scroll across";

    // The wall point under the pointer, in wall pixels, before and after a zoom.
    const QPointF pointer(view->width() / 3, view->height() / 3);
    const auto wallUnder = [&] { return (content() + pointer) / view->property("zoom").toDouble(); };
    const QPointF before = wallUnder();
    wheelAt(view, pointer, QPoint(0, 120), Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return view->property("zoom").toDouble() > 1.0; }, 5000)) << "Ctrl and the wheel did not zoom";
    const QPointF after = wallUnder();
    EXPECT_NEAR(after.x(), before.x(), 1.0);
    EXPECT_NEAR(after.y(), before.y(), 1.0);
    // Two steps further in; then, near the wall's far corner (where the smaller content pulls the
    // view back the moment it shrinks), a step out about a point near the view's far corner: the
    // same wall point stays under the pointer.
    for (int step = 0; step < 2; ++step) {
        const double zoomBefore = view->property("zoom").toDouble();
        wheelAt(view, pointer, QPoint(0, 120), Qt::ControlModifier);
        ASSERT_TRUE(waitUntil([&] { return view->property("zoom").toDouble() > zoomBefore; }, 5000));
    }
    const auto limit = [view](const char* content, double size) { return view->property(content).toDouble() - size; };
    view->setProperty("contentX", limit("contentWidth", view->width()) - 60);
    view->setProperty("contentY", limit("contentHeight", view->height()) - 60);
    const QPointF corner(view->width() - 20, view->height() - 20);
    const auto wallUnderCorner = [&] { return (content() + corner) / view->property("zoom").toDouble(); };
    const QPointF beforeOut = wallUnderCorner();
    const double zoomIn = view->property("zoom").toDouble();
    wheelAt(view, corner, QPoint(0, -120), Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return view->property("zoom").toDouble() < zoomIn; }, 5000)) << "Ctrl and the wheel did not zoom out";
    const QPointF afterOut = wallUnderCorner();
    EXPECT_NEAR(afterOut.x(), beforeOut.x(), 1.0);
    EXPECT_NEAR(afterOut.y(), beforeOut.y(), 1.0);

    for (const char* name : {"horizontalScrollBar", "verticalScrollBar"}) {
        QQuickItem* bar = item(name);
        auto* handle = bar->property("contentItem").value<QQuickItem*>();
        ASSERT_NE(handle, nullptr) << name;
        EXPECT_TRUE(bar->isVisible()) << name;
        EXPECT_GT(handle->opacity(), 0.0) << name << " is drawn without its handle";
    }
    const QRectF shown = view->mapRectToScene(QRectF(0, 0, view->width(), view->height()));
    for (const char* name : {"zoomInButton", "zoomOutButton", "zoomFitButton"}) {
        QQuickItem* button = item(name);
        EXPECT_FALSE(button->mapRectToScene(QRectF(0, 0, button->width(), button->height())).intersects(shown))
            << name << " covers the wall view";
    }
    expectNoWarnings();
}

// Preferences open first inside the screen, beside the main window where the screen leaves room
// for them (as large as that room and their own minimum allow), else covering the least of it.
class FirstPreferences : public RealWindows, public ::testing::WithParamInterface<bool>
{
};

TEST_P(FirstPreferences, OpenInsideTheScreenBesideTheMainWindow)
{
    const bool roomBeside = GetParam();
    if (roomBeside) {
        // The main window at the screen's left edge: the room on its right holds them.
        QSettings settings;
        settings.setValue("MainWindow/x", 0);
        settings.setValue("MainWindow/y", 0);
        settings.sync();
    }
    loadBench();
    ASSERT_TRUE(framed(window(), [&](const QRect& frame) { return !roomBeside || frame.left() == 0; }));
    clickMenuItem("prefsItem");
    auto* prefs = qobject_cast<QQuickWindow*>(find("prefs"));
    ASSERT_NE(prefs, nullptr);
    const bool placed = framed(prefs, [&](const QRect& frame) {
        return available().contains(frame) && (!roomBeside || !frame.intersects(window()->frameGeometry()));
    });
    EXPECT_TRUE(placed) << "main window " << text(window()->frameGeometry()) << ", preferences "
                        << text(prefs->frameGeometry()) << ", available " << text(available());
    EXPECT_GE(prefs->width(), prefs->minimumWidth());
    EXPECT_GE(prefs->height(), prefs->minimumHeight());
    expectNoWarnings();
}

INSTANTIATE_TEST_SUITE_P(Screens, FirstPreferences, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "RoomBeside" : "NoRoomBeside");
                         });

// A run started with Ctrl+R opens the simulated display; whichever of the program's windows then
// has the keyboard, Esc stops the run and Ctrl+Q quits.
class KeysInEveryWindow : public RealWindows, public ::testing::WithParamInterface<bool>
{
};

TEST_P(KeysInEveryWindow, EscStopsTheRunAndCtrlQQuits)
{
    const bool simulatedDisplayActive = GetParam();
    ASSERT_TRUE(readyForABalanceRun());
    Velotrimmer& velotrimmer = controller();

    QTest::keyClick(window(), Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(velotrimmer.running());
    QQuickWindow* simulated = simulatedDisplay();
    ASSERT_TRUE(framed(simulated, [](const QRect&) { return true; }));
    // The window manager gives the new window the keyboard when it likes; the operator may click
    // either: asked until the keyboard is, and stays, where the case wants it.
    QQuickWindow* focused = simulatedDisplayActive ? simulated : window();
    const auto focusSettled = [&] {
        if (QGuiApplication::focusWindow() == focused)
            return true;
        focused->requestActivate();
        return false;
    };
    ASSERT_TRUE(waitUntil(focusSettled, 10000));
    ASSERT_TRUE(waitForFrame(simulated));
    ASSERT_TRUE(waitUntil(focusSettled, 10000));

    QTest::keyClick(focused, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !velotrimmer.running(); }, 10000)) << "Esc did not stop the run";
    QTest::keyClick(focused, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return !window()->isVisible(); }, 10000)) << "Ctrl+Q did not quit";
    expectNoWarnings();
}

INSTANTIATE_TEST_SUITE_P(Windows, KeysInEveryWindow, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SimulatedDisplayHasTheKeyboard" : "MainWindowKeepsTheKeyboard");
                         });

// During a run an open menu, popup or dialog hears Esc first: it closes and the run goes on; with
// none open, Esc stops the run. Nor does Ctrl+R start a run while a menu is open.
class EscClosesFirst : public RealWindows, public ::testing::WithParamInterface<const char*>
{
protected:
    // Opens what the case names and gives back the popup that is then open.
    QObject* openThing(const std::string& what)
    {
        if (what == "aboutBox") {
            QMetaObject::invokeMethod(action("aboutAction"), "trigger");
            return find("aboutBox");
        }
        if (what == "statusMenu") {
            // Offered while the status line is coloured; a run's start makes it plain.
            controller().setStatus(-1);
            QQuickItem* footer = item("footer");
            QTest::mouseClick(window(), Qt::RightButton, {}, footer->mapToScene(QPointF(footer->width() / 3, footer->height() / 2)).toPoint());
            return find("statusMenu");
        }
        QTest::keyClick(window(), what == "operationMenu" ? Qt::Key_O : Qt::Key_F, Qt::AltModifier);
        return find(QString::fromStdString(what));
    }
};

TEST_P(EscClosesFirst, ThenStopsTheRun)
{
    const std::string what = GetParam();
    ASSERT_TRUE(readyForABalanceRun());
    Velotrimmer& velotrimmer = controller();
    const auto isOpen = [](QObject* popup) { return popup->property("opened").toBool(); };

    QObject* popup = openThing(what);
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(waitUntil([&] { return isOpen(popup); }, 5000)) << what << " did not open";
    // A key is handled as it is sent: a shortcut that fired has fired by now.
    QTest::keyClick(window(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_FALSE(velotrimmer.running()) << "Ctrl+R started a run past the open " << what;
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !isOpen(popup); }, 5000)) << "Esc did not close " << what;

    QTest::keyClick(window(), Qt::Key_R, Qt::ControlModifier);
    ASSERT_TRUE(velotrimmer.running());
    // The simulated display opens beside, and may take the keyboard: the main window takes it back.
    ASSERT_TRUE(framed(simulatedDisplay(), [](const QRect&) { return true; }));
    const auto focusSettled = [&] {
        if (QGuiApplication::focusWindow() == window())
            return true;
        window()->requestActivate();
        return false;
    };
    ASSERT_TRUE(waitUntil(focusSettled, 10000));
    ASSERT_TRUE(waitForFrame(simulatedDisplay()));
    ASSERT_TRUE(waitUntil(focusSettled, 10000));

    popup = openThing(what);
    ASSERT_TRUE(waitUntil([&] { return isOpen(popup); }, 5000)) << what << " did not open during the run";
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !isOpen(popup); }, 5000)) << "Esc did not close " << what << " during the run";
    EXPECT_TRUE(velotrimmer.running()) << "Esc that closed " << what << " stopped the run";

    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !velotrimmer.running(); }, 10000)) << "Esc did not stop the run";
    expectNoWarnings();
}

INSTANTIATE_TEST_SUITE_P(Popups, EscClosesFirst, ::testing::Values("operationMenu", "fileMenu", "aboutBox", "statusMenu"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

struct KeptCase
{
    const char* name;
    QRect kept;     // client geometry kept under "DummyWindow"
    bool onScreen;  // reopens exactly there
};

void PrintTo(const KeptCase& c, std::ostream* os)
{
    *os << c.name;
}

class KeptWindows : public RealWindows, public ::testing::WithParamInterface<KeptCase>
{
};

TEST_P(KeptWindows, ReopenWhereTheyWereLeftAndInsideTheScreen)
{
    const KeptCase& c = GetParam();
    // Both windows left at the same place, the main window at its first size.
    QSettings settings;
    for (const QString group : {"DummyWindow", "MainWindow"}) {
        const bool main = group == "MainWindow";
        settings.setValue(group + "/x", c.kept.x());
        settings.setValue(group + "/y", c.kept.y());
        settings.setValue(group + "/width", main ? 780 : c.kept.width());
        settings.setValue(group + "/height", main ? 600 : c.kept.height());
    }
    settings.sync();
    loadBench();

    // The main window, once its kept geometry is restored.
    ASSERT_TRUE(framed(window(), [&](const QRect& frame) { return available().contains(frame); }))
        << text(window()->frameGeometry()) << " is not inside " << text(available());
    clickMenuItem("simulatedDisplayItem");
    QQuickWindow* simulated = simulatedDisplay();
    if (c.onScreen) {
        EXPECT_TRUE(framed(simulated, [&](const QRect&) { return simulated->geometry() == c.kept; }))
            << text(simulated->geometry()) << " is not where it was left, " << text(c.kept);
    } else {
        EXPECT_TRUE(framed(simulated, [&](const QRect& frame) { return available().contains(frame); }))
            << text(simulated->frameGeometry()) << " is not inside " << text(available());
        EXPECT_EQ(simulated->width(), c.kept.width());
        EXPECT_EQ(simulated->height(), c.kept.height());
    }
    expectNoWarnings();
}

INSTANTIATE_TEST_SUITE_P(Screens, KeptWindows,
                         ::testing::Values(KeptCase{"OnScreen", {300, 200, 600, 380}, true},
                                           // Left on a larger screen, or on a second one since gone.
                                           KeptCase{"BeyondTheScreen", {2600, 1900, 640, 400}, false},
                                           KeptCase{"UnderThePanel", {100, 900, 640, 400}, false}),
                         [](const ::testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// The wall view's menu offers nothing during a run. It does not open then, and one open as a run
// begins by itself (the developer's automatic restart starts one) closes: the keys stay those of
// the run and of the menus, Alt+F opens the File menu, Esc closes it, the next Esc stops the run.
TEST_F(RealWindows, TheWallMenuNeverHoldsTheKeysOfARun)
{
    ASSERT_TRUE(readyForABalanceRun());
    Velotrimmer& velotrimmer = controller();
    QObject* wallMenu = find("wallMenu");
    QObject* fileMenu = find("fileMenu");
    QQuickItem* grid = item("wallGrid");
    const auto isOpen = [](QObject* popup) { return popup->property("opened").toBool(); };
    const auto isShown = [](QObject* popup) { return popup->property("visible").toBool(); };
    const auto rightClick = [&] {
        QTest::mouseClick(window(), Qt::RightButton, {},
                          grid->mapToScene(QPointF(grid->width() / 4, grid->height() / 4)).toPoint());
    };

    rightClick();
    ASSERT_TRUE(waitUntil([&] { return isOpen(wallMenu); }, 5000)) << "the wall menu did not open between runs";
    // A run begins as the automatic restart begins one.
    velotrimmer.setRunning(true);
    ASSERT_TRUE(velotrimmer.running());
    EXPECT_TRUE(waitUntil([&] { return !isShown(wallMenu); }, 5000)) << "the wall menu stayed open into the run";

    // A press opens a menu at once: had it opened, it would be on show now.
    rightClick();
    EXPECT_FALSE(isShown(wallMenu)) << "the wall menu opened during the run";
    QTest::keyClick(window(), Qt::Key_F, Qt::AltModifier);
    ASSERT_TRUE(waitUntil([&] { return isOpen(fileMenu); }, 5000)) << "Alt+F did not open the File menu";
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !isShown(fileMenu); }, 5000)) << "Esc did not close the File menu";
    EXPECT_TRUE(velotrimmer.running()) << "Esc that closed the File menu stopped the run";
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !velotrimmer.running(); }, 10000)) << "Esc did not stop the run";

    rightClick();
    EXPECT_TRUE(waitUntil([&] { return isOpen(wallMenu); }, 5000)) << "the wall menu did not open after the run";
    QTest::keyClick(window(), Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !isShown(wallMenu); }, 5000)) << "Esc did not close the wall menu";
    expectNoWarnings();
}

// A first run without hardware needs Alternate Devices, the last section of the preferences: the
// first time they open, on a screen of 1024 lines with a panel, its title and its three choices
// show without scrolling, on a fresh account and with the simulator chosen (whose fields make the
// section taller). Close stays in view, the simulator ticked there too, and closes them.
class PreferencesForAFirstRun : public RealWindows, public ::testing::WithParamInterface<bool>
{
};

TEST_P(PreferencesForAFirstRun, OpenShowingAlternateDevices)
{
    if (GetParam())
        loadBench();
    else
        load();
    clickMenuItem("prefsItem");
    auto* prefs = qobject_cast<QQuickWindow*>(find("prefs"));
    ASSERT_NE(prefs, nullptr);
    ASSERT_TRUE(framed(prefs, [&](const QRect& frame) { return available().contains(frame); }))
        << text(prefs->frameGeometry()) << " is not inside " << text(available());
    ASSERT_TRUE(waitForFrame(prefs));
    // The section's title and each of its choices, whole.
    QList<QQuickItem*> shown{item("alternateDevices")->property("label").value<QQuickItem*>()};
    for (const char* name : {"prefsCineMeter", "prefsDummyCamera", "prefsSimulator"})
        shown << item(name);
    for (QQuickItem* part : shown) {
        ASSERT_NE(part, nullptr);
        const QRectF where = part->mapRectToScene(QRectF(0, 0, part->width(), part->height()));
        EXPECT_TRUE(QRectF(0, 0, prefs->width(), prefs->height()).contains(where))
            << (part->objectName().isEmpty() ? "the section's title" : qPrintable(part->objectName())) << " lies from " << where.top() << " to " << where.bottom()
            << " in preferences " << prefs->height() << " high";
    }

    if (!GetParam()) {
        click(item("prefsSimulator"));
        ASSERT_TRUE(waitUntil([&] { return controller().outputType() == 1; }, 5000));
        ASSERT_TRUE(waitForFrame(prefs));
    }
    QQuickItem* close = item("closePrefsButton");
    const QRectF where = close->mapRectToScene(QRectF(0, 0, close->width(), close->height()));
    EXPECT_TRUE(QRectF(0, 0, prefs->width(), prefs->height()).contains(where))
        << "Close lies from " << where.top() << " to " << where.bottom() << " in preferences " << prefs->height() << " high";
    QTest::mouseClick(prefs, Qt::LeftButton, {}, where.center().toPoint());
    EXPECT_TRUE(waitUntil([&] { return !prefs->isVisible(); }, 5000)) << "Close did not close the preferences";
    expectNoWarnings();
}

INSTANTIATE_TEST_SUITE_P(Accounts, PreferencesForAFirstRun, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SimulatorChosen" : "Fresh");
                         });

// A correction file named by typing its path, which Qt's own dialog completes in a popup as it is
// typed: Return reads it and sends it to the processor once, and the dialog goes with all it
// opened, so that the keys that follow are the program's again: Ctrl+S offers to save the
// correction and Return saves it. The closed dialog accepting again sends nothing.
TEST_F(RealWindows, ATypedCorrectionFileIsSentOnceAndItsDialogLeavesNothingOpen)
{
    ProcessorSimulator simulator;
    simulator.allowAnonymous();
    StatefulProcessor processor(simulator, ProcessorSimulator::layout(ProcessorSimulator::Layout::Wall));
    QSettings settings;
    settings.setValue("output", false);
    settings.sync();
    load();
    Velotrimmer& velotrimmer = controller();
    velotrimmer.kestra()->setAddress(QString::fromStdString(simulator.address()));
    QTemporaryDir folder(QDir::tempPath() + "/typed-XXXXXX");
    const QString path = folder.filePath("evening.tsv");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("redPx\tredPy\tredMx\tredMy\tgreenPx\tgreenPy\tgreenMx\tgreenMy\tbluePx\tbluePy\tblueMx\tblueMy\n"
               "0\t0\t0.5\t0.5\t0\t0\t0.5\t0.5\t0\t0\t0.5\t0.5\n"
               "1\t1\t0.5\t0.5\t1\t1\t0.5\t0.5\t1\t1\t0.5\t0.5\n");
    file.close();
    const auto sent = [&] { return simulator.accepted("PATCH", ProcessorSimulator::kDataTarget).size(); };
    const auto reads = [&] { return m_capture->messages().filter("read file at ").size(); };
    window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));

    QTest::keyClick(window(), Qt::Key_O, Qt::ControlModifier);
    QFileDialog* open = shownFileDialog();
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(open));
    for (const QChar character : path)
        keyToFocus(character.toLatin1());
    ASSERT_TRUE(waitUntil([] { return QApplication::activePopupWidget() != nullptr; }, 5000)) << "no name was completed";
    keyToFocus(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !open->isVisible() && !velotrimmer.running(); }, 10000));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "the dialog left its popup open";
    EXPECT_EQ(velotrimmer.statusString(), "Correction read from evening.tsv: 2 points");
    const std::size_t once = sent();
    EXPECT_GT(once, 0u);

    ASSERT_TRUE(waitUntil([&] { return QGuiApplication::focusWindow() == window(); }, 10000));
    keyToFocus('s', Qt::ControlModifier);
    QFileDialog* save = shownFileDialog();
    ASSERT_NE(save, nullptr) << "Ctrl+S did not offer to save the correction";
    EXPECT_EQ(save->windowTitle(), "Save correction file");
    ASSERT_TRUE(QTest::qWaitForWindowActive(save));
    keyToFocus(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !save->isVisible(); }, 10000));
    EXPECT_TRUE(velotrimmer.statusString().startsWith("Correction saved to " + folder.path() + "/KestraCal-"))
        << velotrimmer.statusString().toStdString();

    // Qt's dialog, closed, accepts once more, as it did for a Return its popup still heard.
    QMetaObject::invokeMethod(open, "accept");
    EXPECT_EQ(reads(), 1);
    EXPECT_EQ(sent(), once);
    EXPECT_EQ(processor.applied(), once);
    expectNoWarnings();
}

// Run, pressed in the main window, opens the simulated display beside it and leaves the keyboard
// where it was: Alt+F then opens the File menu.
TEST_F(RealWindows, RunLeavesTheKeyboardInTheMainWindow)
{
    ASSERT_TRUE(readyForABalanceRun());
    Velotrimmer& velotrimmer = controller();
    QObject* fileMenu = find("fileMenu");

    click(item("runButton"));
    ASSERT_TRUE(velotrimmer.running());
    QQuickWindow* simulated = simulatedDisplay();
    ASSERT_TRUE(framed(simulated, [](const QRect&) { return true; }));
    ASSERT_TRUE(waitForFrame(simulated));
    ASSERT_TRUE(waitForFrame());
    QWindow* focused = QGuiApplication::focusWindow();
    EXPECT_EQ(focused, window()) << "the keyboard went to " << qPrintable(focused ? focused->objectName() : "no window");

    keyToFocus(Qt::Key_F, Qt::AltModifier);
    EXPECT_TRUE(waitUntil([&] { return fileMenu->property("opened").toBool(); }, 5000)) << "Alt+F did not open the File menu";
    keyToFocus(Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !fileMenu->property("visible").toBool(); }, 5000));
    keyToFocus(Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !velotrimmer.running(); }, 10000)) << "Esc did not stop the run";
    expectNoWarnings();
}
