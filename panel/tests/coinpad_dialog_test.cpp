// The panel as a user works it, in one process with the library's own code
// and no box at all: the dialog's controls, their places in dialog units,
// tab order and default button; the role started at the first show and
// stopped by every way of closing; the two debug traces.  (What the buttons
// do on the bus: coinpad_bus_test.)
#include <QGroupBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <iterator>

#include "CoinpadDlg.h"
#include "panel_test_support.h"
#include "device/usb_registry.h"
#include "vendlink.h"

using namespace vendlink;

namespace {

using coinpad_test::kWaitMs;
using coinpad_test::RoleRunning;

}  // namespace

class LayoutAndLifeTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // No box anywhere: the role's thread ends quietly when it cannot
        // open one, and its exports keep working on the stored state.
        usb::install_backends({});
    }
    void cleanupTestCase() { usb::install_default_backends(); }

    void controls_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("dialogUnits");
        QTest::newRow("0.10") << 1000 << "0.10" << QRect(8, 9, 50, 14);
        QTest::newRow("0.20") << 1001 << "0.20" << QRect(7, 27, 50, 14);
        QTest::newRow("0.50") << 1002 << "0.50" << QRect(7, 45, 50, 14);
        QTest::newRow("1.00") << 1003 << "1.00" << QRect(7, 63, 50, 14);
        QTest::newRow("Reset") << 1004 << "Reset" << QRect(92, 9, 50, 14);
        QTest::newRow("Reject") << 1005 << "Reject" << QRect(92, 27, 50, 14);
        QTest::newRow("Exit") << 1 << "&Exit" << QRect(49, 129, 50, 14);
    }
    void controls() {
        QFETCH(int, id);
        QFETCH(QString, text);
        QFETCH(QRect, dialogUnits);
        CCoinpadDlg dlg;
        QPushButton *button = dlg.findChild<QPushButton *>(QString::number(id));
        QVERIFY(button);
        QCOMPARE(dlg.Button(id), button);
        QCOMPARE(button->text(), text);
        QCOMPARE(button->parentWidget(), &dlg);
        QCOMPARE(button->geometry(), dlg.MapDialogRect(dialogUnits));
        QCOMPARE(button->isDefault(), id == 1);
    }

    void dialog() {
        CCoinpadDlg dlg;
        QCOMPARE(dlg.windowTitle(), QStringLiteral("MDB Slave Coin Acceptor"));
        QCOMPARE(dlg.objectName(), QStringLiteral("102"));
        QCOMPARE(dlg.font().pointSize(), 8);
        // Dialog units of its font: 4 to the average character width, 8 to
        // the height.
        const QFontMetrics metrics(dlg.font());
        QCOMPARE(dlg.MapDialogRect({0, 0, 4, 8}).size(),
                 QSize(metrics.averageCharWidth(), metrics.height()));
        QCOMPARE(dlg.MapDialogRect({2, 0, 146, 147}).topLeft(),
                 QPoint((2 * metrics.averageCharWidth() + 2) / 4, 0));
        // A modal frame of 150 x 150 dialog units, with caption, system menu
        // and close button, and no minimise or maximise button.
        const QSize size = dlg.MapDialogRect({0, 0, 150, 150}).size();
        QCOMPARE(dlg.minimumSize(), size);
        QCOMPARE(dlg.maximumSize(), size);
        const Qt::WindowFlags flags = dlg.windowFlags();
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(!(flags & Qt::WindowContextHelpButtonHint));

        // The frame: untitled, beneath the buttons, and every button inside.
        const QList<QGroupBox *> frames = dlg.findChildren<QGroupBox *>();
        QCOMPARE(frames.size(), 1);
        QGroupBox *frame = frames.first();
        QCOMPARE(frame->geometry(), dlg.MapDialogRect({2, 0, 146, 147}));
        QVERIFY(frame->title().isEmpty());
        QCOMPARE(frame->focusPolicy(), Qt::NoFocus);
        const QWidgetList stack = dlg.findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
        QCOMPARE(stack.first(), frame);  // lowest in the stacking order
        for (int id : {1000, 1001, 1002, 1003, 1004, 1005, 1})
            QVERIFY2(frame->geometry().contains(dlg.Button(id)->geometry()),
                     qPrintable(QString::number(id)));

        // The tab order is the order of the template.
        QWidget *w = dlg.Button(1000);
        for (int id : {1001, 1002, 1003, 1004, 1005, 1}) {
            do w = w->nextInFocusChain();
            while (w->focusPolicy() == Qt::NoFocus);
            QCOMPARE(w, dlg.Button(id));
        }
    }

    // The first show starts the role and puts the focus on Exit, the
    // default button; the window gets the program's icon.
    void firstShow() {
        QVERIFY(!RoleRunning());
        {
            CCoinpadDlg dlg;
            QVERIFY(!RoleRunning());  // nothing before the show
            QVERIFY(dlg.windowIcon().isNull());
            dlg.show();
            QVERIFY(RoleRunning());
            QCOMPARE(dlg.focusWidget(), dlg.Button(1));
            QVERIFY(!dlg.windowIcon().isNull());
            QVERIFY(dlg.windowIcon().availableSizes().contains(QSize(16, 16)));
            QVERIFY(dlg.windowIcon().availableSizes().contains(QSize(32, 32)));
            const MASTER_ACCEPTOR_CONFIG c = dlg.ChangerConfig();
            QCOMPARE(c.nDevice, 0u);
            QCOMPARE(c.nFeatureLevel, 2u);
            QCOMPARE(c.nCurrencyCode, 0x1978u);
            QCOMPARE(c.nScalingFactor, 1u);
            QCOMPARE(c.nDecimalPlaces, 2u);
            QCOMPARE(c.nCoinRouting, 0x000Fu);
            const uint8_t credits[16] = {10, 20, 50, 100};
            QVERIFY(std::equal(std::begin(credits), std::end(credits), c.abCoinCredit));
        }
        // A dialog dropped without ending still takes its role along.
        QVERIFY(!RoleRunning());
    }

    // Every way of ending the panel ends the role.
    void closing_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        QTest::newRow("Exit clicked") << "click" << int(QDialog::Accepted);
        QTest::newRow("Enter") << "enter" << int(QDialog::Accepted);
        QTest::newRow("Alt+E") << "mnemonic" << int(QDialog::Accepted);
        QTest::newRow("Esc") << "escape" << int(QDialog::Rejected);
        QTest::newRow("close button") << "close" << int(QDialog::Rejected);
    }
    void closing() {
        QFETCH(QString, how);
        QFETCH(int, result);
        CCoinpadDlg dlg;
        bool runningWhileShown = false;
        QTimer::singleShot(0, &dlg, [&] {
            runningWhileShown = RoleRunning();
            // Keys go to the active window (shortcuts such as Alt+E only
            // work there).
            dlg.activateWindow();
            if (!QTest::qWaitForWindowActive(&dlg)) return;
            QWidget *focus = dlg.focusWidget() ? dlg.focusWidget() : &dlg;
            if (how == "click")
                QTest::mouseClick(dlg.Button(1), Qt::LeftButton);
            else if (how == "enter")
                QTest::keyClick(focus, Qt::Key_Return);
            else if (how == "mnemonic")
                QTest::keyClick(focus, Qt::Key_E, Qt::AltModifier);
            else if (how == "escape")
                QTest::keyClick(focus, Qt::Key_Escape);
            else
                dlg.close();
        });
        QTimer::singleShot(kWaitMs, &dlg, [&] { dlg.done(-1); });  // never hang
        QCOMPARE(dlg.DoModal(), result);
        QVERIFY(runningWhileShown);
        QVERIFY(!RoleRunning());
    }

    // Neither failure is shown to the user; each leaves one debug line.
    void debugTraces() {
        MASTER_ACCEPTOR_CONFIG mine{};
        QCOMPARE(MasterAcceptorCreate(&mine), 1u);  // the role is taken
        CCoinpadDlg dlg;
        QTest::ignoreMessage(QtDebugMsg, "Failed to create reader");
        dlg.show();
        // Its buttons call the exports all the same.
        QTest::mouseClick(dlg.Button(1000), Qt::LeftButton);
        QCOMPARE(MasterAcceptorDestroy(), 1u);
        QTest::ignoreMessage(QtDebugMsg, "Failed to destroy reader");
        QTest::mouseClick(dlg.Button(1), Qt::LeftButton);
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
    }
};

QTEST_MAIN(LayoutAndLifeTest)
#include "coinpad_dialog_test.moc"
