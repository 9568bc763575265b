// The program as a user starts it.  With no box it must end at once: no
// window, no message, exit status 1.  A shown panel would wait for a click
// that never comes, so an exit with that status is also the proof that no
// window was shown.
//
// "No box" must hold for the child whatever else runs on the machine: it
// runs in a user and mount namespace of its own in which the folders where
// the library looks for vendbox's sockets are empty.  Where
// namespaces are not allowed, it runs as it is when the user's runtime
// folder holds no box sockets, and the test is skipped otherwise.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include "device/libusb_backend.h"
#include "device/socket_backend.h"

namespace {

constexpr int kWaitMs = 120000;

// The library looks for vendbox's sockets in /run/user/<uid>/vendlink or
// /tmp/vendlink-<uid> (uid 0 inside the namespace): each is covered by an
// empty tmpfs there.  The rest of /tmp stays visible, since the program
// under test (a build tree) may live in it.  Qt's own runtime folder comes
// from Run().
QString Isolate() {
    return QStringLiteral(
               "for d in /run/user /tmp/vendlink-0 /tmp/vendlink-%1; do "
               "if [ -d \"$d\" ]; then mount -t tmpfs tmpfs \"$d\" || exit 97; fi; done; "
               "exec \"$@\"")
        .arg(::getuid());
}

struct Outcome {
    int code = -1;
    QByteArray out, err;
    bool finished = false;
};

Outcome Run(const QString &program, const QStringList &arguments) {
    QTemporaryDir xdg;  // 0700, as Qt wants it
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), xdg.path());
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    Outcome o;
    if (!p.waitForStarted(kWaitMs)) return o;
    o.finished = p.waitForFinished(kWaitMs);
    if (!o.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = p.readAllStandardOutput();
    o.err = p.readAllStandardError();
    return o;
}

}  // namespace

class ProgramTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        m_program = qEnvironmentVariable("COINPAD_TEST_PROGRAM");
        QVERIFY2(QFileInfo(m_program).isExecutable(), "COINPAD_TEST_PROGRAM names no program");
        // A real box on USB would be found anywhere.
        if (!vendlink::usb::make_libusb_backend()->list().empty())
            QSKIP("a box is attached on USB");
        const Outcome probe = Run(QStringLiteral("unshare"),
                                  {QStringLiteral("--user"), QStringLiteral("--map-root-user"),
                                   QStringLiteral("--mount"), QStringLiteral("sh"),
                                   QStringLiteral("-c"), Isolate(), QStringLiteral("sh"),
                                   QStringLiteral("true")});
        m_isolated = probe.finished && probe.code == 0;
        if (!m_isolated) {
            const QDir runtime(QString::fromStdString(vendlink::usb::default_runtime_dir()));
            if (!runtime.entryList({QStringLiteral("box-*.sock")}, QDir::System).isEmpty())
                QSKIP("no namespace for the program, and vendbox serves boxes in the runtime "
                      "folder");
        }
    }

    void options_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::newRow("no box") << QStringList{} << 1 << QString();
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << "coinpad: ";
        QTest::newRow("stray argument") << QStringList{"now"} << 2 << "coinpad: ";
        QTest::newRow("--vendbox alone") << QStringList{"--vendbox", "/bin/true"} << 2
                                         << "coinpad: --vendbox goes with --emulate\n";
        QTest::newRow("--emulate, no vendbox")
            << QStringList{"--emulate", "--vendbox", "/nonexistent/vendbox"} << 3
            << "coinpad: cannot start /nonexistent/vendbox";
    }
    void options() {
        QFETCH(QStringList, arguments);
        QFETCH(int, code);
        QFETCH(QString, output);
        const Outcome o =
            m_isolated ? Run(QStringLiteral("unshare"),
                             QStringList{QStringLiteral("--user"), QStringLiteral("--map-root-user"),
                                         QStringLiteral("--mount"), QStringLiteral("sh"),
                                         QStringLiteral("-c"), Isolate(), QStringLiteral("sh"),
                                         m_program} +
                                 arguments)
                       : Run(m_program, arguments);
        QVERIFY2(o.finished, "the program did not end: a window waits?");
        QCOMPARE(o.code, code);
        QCOMPARE(o.out, QByteArray());
        if (output.isEmpty())
            QCOMPARE(o.err, QByteArray());  // no message at all
        else
            QVERIFY2(o.err.startsWith(output.toUtf8()), o.err.constData());
    }

    void help() {
        const Outcome o = Run(m_program, {QStringLiteral("--help")});
        QCOMPARE(o.code, 0);
        QVERIFY(o.out.contains("--emulate"));
    }

private:
    QString m_program;
    bool m_isolated = false;
};

QTEST_GUILESS_MAIN(ProgramTest)
#include "coinpad_program_test.moc"
