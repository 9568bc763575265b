#include "Coinpad.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "CoinpadDlg.h"
#include "CoinpadEmulation.h"
#include "ControllerPane.h"
#include "vendlink.h"

namespace {

// Exit status for options the program does not know.
constexpr int kExitUsage = 2;

}  // namespace

CCoinpadApp::CCoinpadApp(int &argc, char **argv) : QApplication(argc, argv) {}

CCoinpadApp::~CCoinpadApp() = default;

int CCoinpadApp::InitInstance() {
    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("Coin buttons that make this PC an MDB coin changer."));
    options.addHelpOption();
    const QCommandLineOption emulate(
        QStringLiteral("emulate"),
        QStringLiteral("Run on an emulated box facing a simulated vending machine controller, "
                       "and show what the controller sees."));
    const QCommandLineOption vendbox(
        QStringLiteral("vendbox"),
        QStringLiteral("The vendbox program that serves the emulated box (default: the one "
                       "installed beside this program, or found on PATH)."),
        QStringLiteral("path"));
    options.addOption(emulate);
    options.addOption(vendbox);
    if (!options.parse(arguments()) || !options.positionalArguments().isEmpty()) {
        const QString why = options.errorText().isEmpty()
                                ? QStringLiteral("unexpected argument '%1'")
                                      .arg(options.positionalArguments().value(0))
                                : options.errorText();
        std::fprintf(stderr, "coinpad: %s\n%s", qPrintable(why), qPrintable(options.helpText()));
        return kExitUsage;
    }
    if (options.isSet(QStringLiteral("help")) || options.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(options.helpText()), stdout);
        return 0;
    }
    if (options.isSet(vendbox) && !options.isSet(emulate)) {
        std::fprintf(stderr, "coinpad: --vendbox goes with --emulate\n");
        return kExitUsage;
    }

    // Three-dimensional control drawing is the style's business in Qt:
    // nothing to ask for.

    // The company the program's settings would be kept under; it reads and
    // writes none.
    QCoreApplication::setOrganizationName(QStringLiteral("Quellfarm"));

    if (options.isSet(emulate)) {
        // The emulated box must be there before the download looks for
        // boxes: vendbox announces it once its loader has enumerated.
        m_emulation = std::make_unique<CVendboxProcess>();
        QString error;
        const QString program = options.isSet(vendbox) ? options.value(vendbox)
                                                       : CVendboxProcess::FindProgram();
        if (!m_emulation->Start(program, {}, &error)) {
            std::fprintf(stderr, "coinpad: %s\n", qPrintable(error));
            return kExitNoEmulation;
        }
    }

    // The firmware into the first box, with up to 25 probes after the
    // download.  Without a box (or without firmware answering) there is
    // nothing to be a coin changer with: end at once, quietly.
    if (!DownloadTarget(0, 25)) return kExitNoBox;

    CCoinpadDlg dlg;
    std::unique_ptr<CControllerPane> pane;
    if (m_emulation) {
        // A window of the dialog's own, so that the modal panel does not
        // block it (the trace can be scrolled while the panel runs).
        pane = std::make_unique<CControllerPane>(&dlg);
        pane->Attach(m_emulation.get());
    }
    dlg.DoModal();

    // The panel has ended (its end stopped the changer role): the box can
    // go now.
    pane.reset();
    if (m_emulation) m_emulation->Stop();
    return 0;
}

int main(int argc, char **argv) {
    CCoinpadApp app(argc, argv);
    return app.InitInstance();
}
