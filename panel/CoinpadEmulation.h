// Coinpad --emulate: the box and the vending machine controller come from
// a vendbox child process (`vendbox --vmc changer --trace --vmc-view`), which
// serves an emulated box running the real firmware, faced by a simulated
// controller, on a socket in the user's runtime folder.  The library finds
// that box like one on USB, so the program itself still only talks to
// libvendlink.  vendbox's output - the decoded bus traffic and what the
// controller sees - is handed on line by line.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class CVendboxProcess : public QObject {
    Q_OBJECT

public:
    explicit CVendboxProcess(QObject *parent = nullptr);
    ~CVendboxProcess() override;  // stops the child

    // Where vendbox is: beside this program (an installation), in the
    // build tree's sim/ folder (a build), else on PATH; empty if nowhere.
    static QString FindProgram();

    // Starts vendbox (with `extraArguments` after the usual ones) and
    // waits until it has announced box 1, at most `waitMs`.  false with
    // `error` when it cannot be started, ends, or says nothing in time.
    bool Start(const QString &program, const QStringList &extraArguments, QString *error,
               int waitMs = 60000);
    // Stops the child (SIGTERM, then SIGKILL after a while) and waits for it.
    void Stop();
    bool Running() const { return m_process.state() != QProcess::NotRunning; }

    // The socket vendbox serves box 1 on, from its announcement.
    const QString &SocketPath() const { return m_socket; }
    // Output lines not yet taken, oldest first (the announcement included).
    QStringList TakeLines();

signals:
    // New lines can be taken.
    void linesArrived();
    // The child ended on its own (not through Stop()).
    void ended(int exitCode);

private:
    void ReadOutput();

    QProcess m_process;
    QByteArray m_partial;  // a line not yet complete
    QStringList m_lines;
    QString m_socket;
    bool m_stopping = false;
};
