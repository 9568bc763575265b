// Coinpad --emulate's parts with a real vendbox child: the child serves an
// emulated box facing a simulated controller, the library finds the box
// like a USB box, and the window beside the panel shows what the
// controller sees.  The child serves in a folder of this test's own (and
// the library is pointed there), so that nothing reaches the user's real
// runtime folder.
#include <QCheckBox>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "CoinpadDlg.h"
#include "CoinpadEmulation.h"
#include "ControllerPane.h"
#include "device/socket_backend.h"
#include "device/usb_registry.h"
#include "vendlink.h"

using namespace vendlink;

namespace {

constexpr int kWaitMs = 60000;

}  // namespace

class EmulateTest : public QObject {
    Q_OBJECT

private slots:
    void viewLines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("parsed");
        QTest::addColumn<QString>("credit");
        QTest::addColumn<QString>("changer");
        QTest::addColumn<int>("tubeOfType2");
        QTest::addColumn<QByteArray>("status");
        const QString tubes = QStringLiteral(" 3 0 1 0 0 0 0 0 0 0 0 0 0 0 0 0");
        QTest::newRow("full") << "controller sees: credit 0.50, changer ready, tubes" + tubes +
                                     ", last status 42 00"
                              << true << "0.50" << "ready" << 1 << QByteArray("\x42\x00", 2);
        QTest::newRow("no status yet") << "controller sees: credit 0.00, changer await reset, tubes" +
                                              tubes
                                       << true << "0.00" << "await reset" << 1 << QByteArray();
        QTest::newRow("no changer") << "controller sees: credit 1.20" << true << "1.20" << ""
                                    << -1 << QByteArray();
        QTest::newRow("trace line") << "  6184.523 ms  changer -> VMC coins deposited: type 2"
                                    << false << "" << "" << -1 << QByteArray();
        QTest::newRow("event") << "controller: coins deposited: type 2 to cash box" << false << ""
                               << "" << -1 << QByteArray();
        QTest::newRow("15 tubes") << "controller sees: credit 0.50, changer ready, tubes 1 2 3 4 "
                                     "5 6 7 8 9 10 11 12 13 14 15"
                                  << false << "" << "" << -1 << QByteArray();
        QTest::newRow("odd status") << "controller sees: credit 0.50, changer ready, tubes" +
                                           tubes + ", last status 4"
                                    << false << "" << "" << -1 << QByteArray();
    }
    void viewLines() {
        QFETCH(QString, line);
        QFETCH(bool, parsed);
        CControllerPane::View view;
        QCOMPARE(CControllerPane::ParseView(line, &view), parsed);
        if (!parsed) return;
        QFETCH(QString, credit);
        QFETCH(QString, changer);
        QFETCH(int, tubeOfType2);
        QFETCH(QByteArray, status);
        QCOMPARE(view.credit, credit);
        QCOMPARE(view.changer, changer);
        QCOMPARE(view.tubes.size(), tubeOfType2 < 0 ? 0 : 16);
        if (tubeOfType2 >= 0) QCOMPARE(view.tubes[2], tubeOfType2);
        QCOMPARE(view.lastStatus, status);
    }

    void statusWords_data() {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QString>("words");
        QTest::newRow("reset") << QByteArray("\x0B") << "changer was reset";
        QTest::newRow("cash box") << QByteArray("\x42\x00", 2) << "coins deposited: type 2 to cash box";
        QTest::newRow("tubes") << QByteArray("\x53\x04") << "coins deposited: type 3 to tubes";
        QTest::newRow("two") << QByteArray("\x0B\x40\x00", 3)
                             << "changer was reset; coins deposited: type 0 to cash box";
        QTest::newRow("other") << QByteArray("\x03") << "status 03";
    }
    void statusWords() {
        QFETCH(QByteArray, status);
        QFETCH(QString, words);
        QCOMPARE(CControllerPane::DescribeStatus(status), words);
    }

    // A vendbox that cannot start or ends at once is an error, not a wait.
    void startFailures_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("error");
        QTest::newRow("none") << QString() << "not found";
        QTest::newRow("missing") << "/nonexistent/vendbox" << "cannot start";
        QTest::newRow("ends") << "/bin/false" << "ended (status 1)";
    }
    void startFailures() {
        QFETCH(QString, program);
        QFETCH(QString, error);
        CVendboxProcess vendbox;
        QString why;
        QVERIFY(!vendbox.Start(program, {}, &why));
        QVERIFY2(why.contains(error), qPrintable(why));
        QVERIFY(!vendbox.Running());
    }

    // The window from what a vendbox prints (a stand-in that prints a
    // script and ends): the view, the log with or without idle POLLs, and
    // the end of the box.
    void paneFromVendboxLines_data() {
        QTest::addColumn<bool>("idlePolls");
        QTest::newRow("idle POLLs left out") << false;
        QTest::newRow("idle POLLs shown") << true;
    }
    void paneFromVendboxLines() {
        QFETCH(bool, idlePolls);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("vendbox"));
        {
            QFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\n"
                    "echo \"box 1: socket $(dirname \"$0\")/box-1-1.sock, loader 0547:2235\"\n"
                    "echo '    10.000 ms  VMC -> changer POLL'\n"
                    "echo '    11.000 ms  changer -> VMC ACK'\n"
                    "echo '    20.000 ms  VMC -> changer POLL'\n"
                    "echo '    21.000 ms  changer -> VMC coins deposited: type 2 to cash box'\n"
                    "echo 'controller: coins deposited: type 2 to cash box, credit 0.50'\n"
                    "echo 'controller sees: credit 0.50, changer ready, tubes 0 0 1 0 0 0 0 0 0 0 "
                    "0 0 0 0 0 7, last status 42 00'\n"
                    "sleep 1\n"
                    "echo 'controller sees: credit 0.50, changer ready, tubes 0 0 1 0 0 0 0 0 0 0 "
                    "0 0 0 0 0 7, last status" +
                    QByteArray(" 0B").repeated(40) +
                    "'\n"
                    "exit 0\n");
            f.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner |
                             QFileDevice::WriteOwner);
        }
        CVendboxProcess vendbox;
        QSignalSpy ended(&vendbox, &CVendboxProcess::ended);
        QString error;
        QVERIFY2(vendbox.Start(script, {}, &error), qPrintable(error));
        QCOMPARE(vendbox.SocketPath(), dir.filePath(QStringLiteral("box-1-1.sock")));

        QWidget panel;
        panel.resize(200, 200);
        CControllerPane pane(&panel);
        pane.findChild<QCheckBox *>(QStringLiteral("idlePolls"))->setChecked(idlePolls);
        pane.Attach(&vendbox);
        panel.show();
        const int width = pane.width();
        QVERIFY(ended.wait(kWaitMs));
        QCOMPARE(ended.first().first().toInt(), 0);

        QCOMPARE(pane.CreditText(), QStringLiteral("0.50"));
        QCOMPARE(pane.ChangerText(), QStringLiteral("no box"));
        QVERIFY(pane.TubesText().startsWith("0.10: 0   0.20: 0   0.50: 1   1.00: 0   type 15: 7"));
        QVERIFY(pane.LastStatusText().startsWith("0B 0B 0B"));
        QTest::qWait(100);  // for the layout to have its say
        QCOMPARE(pane.width(), width);  // a long status does not widen it
        const QStringList log = pane.LogText().split('\n');
        QStringList expected;
        if (idlePolls)
            expected << "    10.000 ms  VMC -> changer POLL" << "    11.000 ms  changer -> VMC ACK";
        expected << "    20.000 ms  VMC -> changer POLL"
                 << "    21.000 ms  changer -> VMC coins deposited: type 2 to cash box"
                 << "controller: coins deposited: type 2 to cash box, credit 0.50"
                 << "vendbox ended (status 0): the box is gone";
        QCOMPARE(log.mid(1), expected);  // after the announcement
        QVERIFY(log.first().startsWith("box 1: socket "));
    }

    // The whole road: vendbox, the firmware, the panel, a coin, a reset,
    // and what the window beside the panel makes of the controller's view.
    void panelBesideTheController() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        usb::install_backends({usb::make_socket_backend()});
        usb::set_runtime_dir_for_testing(dir.path().toStdString());
        struct Restore {
            ~Restore() {
                usb::set_runtime_dir_for_testing("");
                usb::install_default_backends();
            }
        } restore;

        const QString program = qEnvironmentVariable("COINPAD_TEST_VENDBOX");
        QVERIFY2(QFileInfo(program).isExecutable(), "COINPAD_TEST_VENDBOX names no program");
        // Another program's emulated box, served before ours: Coinpad must
        // still load and use its own (index 0 is the box served to it).
        QProcess others;
        others.start(program, {QStringLiteral("--runtime-dir"), dir.path()});
        QVERIFY(others.waitForStarted());
        struct StopOthers {
            QProcess &p;
            ~StopOthers() {
                p.terminate();
                p.waitForFinished(10000);
            }
        } stop_others{others};
        QVERIFY(QTest::qWaitFor(
            [&] { return QDir(dir.path()).entryList({QStringLiteral("box-*.sock")}, QDir::System).size() == 1; },
            kWaitMs));
        CVendboxProcess vendbox;
        QSignalSpy ended(&vendbox, &CVendboxProcess::ended);
        QString error;
        QVERIFY2(vendbox.Start(program, {QStringLiteral("--runtime-dir"), dir.path()}, &error),
                 qPrintable(error));
        QCOMPARE(QFileInfo(vendbox.SocketPath()).absolutePath(), dir.path());
        QVERIFY(QFileInfo::exists(vendbox.SocketPath()));

        QCOMPARE(DownloadTarget(0, 25), 1u);
        {
            CCoinpadDlg dlg;
            CControllerPane pane(&dlg);
            pane.Attach(&vendbox);
            QVERIFY(!pane.isVisible());
            dlg.show();
            // Beside the panel, at its right.
            QVERIFY(pane.isVisible());
            // (Give or take the frames, which the offscreen platform makes
            // up after the windows are placed.)
            QVERIFY(qAbs(pane.frameGeometry().top() - dlg.frameGeometry().top()) <= 4);
            QVERIFY(pane.frameGeometry().left() > dlg.frameGeometry().right());
            QVERIFY(dlg.screen()->availableGeometry().contains(pane.frameGeometry()));
            QVERIFY(QTest::qWaitFor([&] { return pane.ChangerText() == "ready"; }, kWaitMs));
            QCOMPARE(pane.CreditText(), QStringLiteral("0.00"));

            QTest::mouseClick(dlg.Button(CCoinpadDlg::IDC_COIN_0_50), Qt::LeftButton);
            QVERIFY(QTest::qWaitFor([&] { return pane.CreditText() == "0.50"; }, kWaitMs));
            QVERIFY2(pane.LastStatusText().startsWith("42 00"), qPrintable(pane.LastStatusText()));
            QVERIFY(pane.LastStatusText().contains("coins deposited: type 2 to cash box"));
            QVERIFY(QTest::qWaitFor([&] { return pane.TubesText().contains("0.50: 1"); }, kWaitMs));
            QVERIFY(QTest::qWaitFor(
                [&] {
                    return pane.LogText().contains(
                               "changer -> VMC coins deposited: type 2 to cash box") &&
                           pane.LogText().contains("controller: coins deposited: type 2");
                },
                kWaitMs));

            QTest::mouseClick(dlg.Button(CCoinpadDlg::IDC_RESET), Qt::LeftButton);
            QVERIFY(QTest::qWaitFor(
                [&] { return pane.LastStatusText().startsWith("0B  (changer was reset)"); },
                kWaitMs));

            // The idle changer's POLL -> ACK pairs are left out, and so are
            // the view lines (they are shown above the log).
            const QStringList log = pane.LogText().split('\n');
            QCOMPARE(log.filter("controller sees:"), QStringList());
            for (qsizetype i = 0; i + 1 < log.size(); ++i)
                QVERIFY2(!(log[i].endsWith("-> changer POLL") &&
                           log[i + 1].endsWith("changer -> VMC ACK")),
                         qPrintable(log[i]));
            QVERIFY(log.filter("VMC -> changer SETUP").size() >= 1);
            // The log shows its end.
            const QScrollBar *bar = pane.findChild<QPlainTextEdit *>("log")->verticalScrollBar();
            QVERIFY(bar->maximum() > 0);
            QCOMPARE(bar->value(), bar->maximum());

            QTest::mouseClick(dlg.Button(CCoinpadDlg::IDC_EXIT), Qt::LeftButton);
            QVERIFY(!pane.isVisible());
            EngineSetLastError(0);
            QCOMPARE(MasterAcceptorReset(), 0u);  // the role went with the panel
            QCOMPARE(EngineGetLastError(), uint32_t{ENGINE_ERROR_NOT_CREATED});
        }
        vendbox.Stop();
        QVERIFY(!vendbox.Running());
        QVERIFY(!QFileInfo::exists(vendbox.SocketPath()));
        QCOMPARE(ended.count(), 0);  // stopped, not ended on its own
    }
};

QTEST_MAIN(EmulateTest)
#include "coinpad_emulate_test.moc"
