// Coinpad: a panel of coin buttons that makes this PC an MDB coin changer
// at a vending machine controller.  The application object: it loads the
// firmware into the first box, then runs the panel as a modal dialog and
// ends when the panel is closed.  See docs/coinpad.md.
#pragma once

#include <QApplication>

#include <memory>

class CVendboxProcess;

class CCoinpadApp : public QApplication {
    Q_OBJECT

public:
    // Exit status when no box took the firmware: the program ends at once,
    // without a window and without a message.
    static constexpr int kExitNoBox = 1;
    // Exit status when --emulate could not get its emulated box going (it
    // says why on stderr).
    static constexpr int kExitNoEmulation = 3;

    // Qt wants argc and argv before an application object may exist, so
    // the program's one instance lives in main(), not in a static.
    CCoinpadApp(int &argc, char **argv);
    ~CCoinpadApp() override;

    // The start-up: the program's whole run.  Returns the exit status
    // (0 once the panel has been closed); the program ends then, with no
    // event loop of its own after the panel.
    int InitInstance();

private:
    // --emulate: an emulated box with a simulated controller, served by a
    // vendbox child process that the library finds like a USB box.
    std::unique_ptr<CVendboxProcess> m_emulation;
};
