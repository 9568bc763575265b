#include "CoinpadEmulation.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <signal.h>
#include <sys/prctl.h>

namespace {

const QString kAnnouncement = QStringLiteral("box 1: socket ");
// Lines kept for a reader that does not come (the oldest go first).
constexpr qsizetype kMaxLines = 20000;

}  // namespace

CVendboxProcess::CVendboxProcess(QObject *parent) : QObject(parent) {
    // Errors of vendbox are the user's to read, on our stderr.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A panel that dies must not leave its box behind, served to nobody.
    m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &CVendboxProcess::ReadOutput);
    connect(&m_process, &QProcess::finished, this, [this](int exitCode) {
        ReadOutput();
        if (!m_stopping) emit ended(exitCode);
    });
}

CVendboxProcess::~CVendboxProcess() { Stop(); }

QString CVendboxProcess::FindProgram() {
    const QString dir = QCoreApplication::applicationDirPath();
    for (const QString &candidate :
         {dir + QStringLiteral("/vendbox"), dir + QStringLiteral("/../sim/vendbox")}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) return info.canonicalFilePath();
    }
    return QStandardPaths::findExecutable(QStringLiteral("vendbox"));
}

bool CVendboxProcess::Start(const QString &program, const QStringList &extraArguments,
                            QString *error, int waitMs) {
    if (program.isEmpty()) {
        *error = QStringLiteral("vendbox not found (give it with --vendbox PATH)");
        return false;
    }
    m_stopping = false;
    m_socket.clear();
    m_lines.clear();
    m_partial.clear();
    m_process.setProgram(program);
    // The box is served to this program alone: no other program can take
    // it, and the library numbers it first, so interface 0 - the one
    // Coinpad uses - is this box whatever else is plugged in or served.
    m_process.setArguments(
        QStringList{QStringLiteral("--vmc"), QStringLiteral("changer"), QStringLiteral("--trace"),
                    QStringLiteral("--vmc-view"), QStringLiteral("--owner"),
                    QString::number(QCoreApplication::applicationPid())} +
        extraArguments);
    m_process.start(QIODevice::ReadOnly);
    if (!m_process.waitForStarted(waitMs)) {
        *error = QStringLiteral("cannot start %1: %2").arg(program, m_process.errorString());
        return false;
    }
    // vendbox prints "box 1: socket PATH, loader 0547:2235" once the box's
    // loader has enumerated: from then on the library finds it.
    const QDeadlineTimer deadline(waitMs);
    for (;;) {
        for (const QString &line : std::as_const(m_lines)) {
            if (!line.startsWith(kAnnouncement)) continue;
            const qsizetype end = line.indexOf(QStringLiteral(", loader"));
            m_socket = line.mid(kAnnouncement.size(),
                                end < 0 ? -1 : end - kAnnouncement.size());
            return true;
        }
        if (m_process.state() == QProcess::NotRunning) {
            *error = QStringLiteral("%1 ended (status %2) before it served a box")
                         .arg(program)
                         .arg(m_process.exitCode());
            return false;
        }
        if (deadline.hasExpired()) break;
        m_process.waitForReadyRead(static_cast<int>(qMin<qint64>(deadline.remainingTime(), 500)));
        ReadOutput();
    }
    *error = QStringLiteral("%1 announced no box within %2 s").arg(program).arg(waitMs / 1000);
    Stop();
    return false;
}

void CVendboxProcess::Stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_stopping = true;
    // SIGTERM: vendbox removes its socket and ends.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QStringList CVendboxProcess::TakeLines() {
    QStringList lines;
    lines.swap(m_lines);
    return lines;
}

void CVendboxProcess::ReadOutput() {
    const QByteArray data = m_process.readAllStandardOutput();
    if (data.isEmpty()) return;
    m_partial += data;
    qsizetype start = 0;
    bool any = false;
    for (;;) {
        const qsizetype newline = m_partial.indexOf('\n', start);
        if (newline < 0) break;
        m_lines.append(QString::fromUtf8(m_partial.constData() + start, newline - start));
        start = newline + 1;
        any = true;
    }
    m_partial.remove(0, start);
    if (m_partial.size() > 65536) {  // no line is that long: take it as one
        m_lines.append(QString::fromUtf8(m_partial));
        m_partial.clear();
        any = true;
    }
    if (m_lines.size() > kMaxLines) m_lines.remove(0, m_lines.size() - kMaxLines);
    if (any) emit linesArrived();
}
