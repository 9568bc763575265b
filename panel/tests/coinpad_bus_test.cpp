// The panel's buttons on the bus, in one process with the library's own
// code: the real firmware in an emulated box, faced by a simulated vending
// machine controller (VMC) on its MDB bus; what the controller receives for
// each button.
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <memory>
#include <vector>

#include "CoinpadDlg.h"
#include "panel_test_support.h"
#include "device/usb_registry.h"
#include "sim/box/emulated_backend.h"
#include "sim/box/emulated_box.h"
#include "sim/machine/emulated_machine.h"
#include "sim/peers/vmc_peer.h"
#include "vendlink.h"

using namespace vendlink;
using namespace std::chrono_literals;

namespace {

using coinpad_test::kWaitMs;
using coinpad_test::RoleRunning;

}  // namespace

class BusTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        sim::EmulatedBox::Options o;
        o.overrun_check = true;
        o.stop_on_fault = true;
        m_box = std::make_shared<sim::EmulatedBox>(o);
        sim::MachineOptions m;
        m.vmc = true;
        m.vmc_options.changer = true;
        m.vmc_options.cashless = false;
        m_machine = std::make_unique<sim::EmulatedMachine>(m_box, m);
        QCOMPARE(QString::fromStdString(m_machine->error()), QString());
        auto backend = std::make_shared<sim::EmulatedBackend>();
        backend->add_box(m_box);
        usb::install_backends({backend});
        QVERIFY(m_box->wait_listed(VENDLINK_PRODUCT_LOADER, 10s));
        // As the program starts: the firmware first, then the panel.
        QCOMPARE(DownloadTarget(0, 25), 1u);
        m_dlg = std::make_unique<CCoinpadDlg>();
        m_dlg->show();
        QVERIFY(RoleRunning());
        QVERIFY2(QTest::qWaitFor([&] { return ChangerStage() == sim::VmcStage::ready; }, kWaitMs),
                 "the controller never got the changer ready");
    }

    void cleanupTestCase() {
        if (m_dlg) {
            QTest::mouseClick(m_dlg->Button(1), Qt::LeftButton);
            QVERIFY(!RoleRunning());
            m_dlg.reset();
        }
        usb::install_default_backends();
        if (m_box) QCOMPARE(m_box->fault().kind, sim::Fault::none);
        m_machine.reset();
        m_box.reset();
    }

    // A click on a coin button is that coin at the controller: into the
    // cash box, credited at its value.
    void coinButtons_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("value");
        QTest::newRow("0.10") << 1000 << 0 << 10;
        QTest::newRow("0.20") << 1001 << 1 << 20;
        QTest::newRow("0.50") << 1002 << 2 << 50;
        QTest::newRow("1.00") << 1003 << 3 << 100;
    }
    void coinButtons() {
        QFETCH(int, id);
        QFETCH(int, type);
        QFETCH(int, value);
        vmc().take_events();
        const sim::VmcSnapshot before = vmc().snapshot();
        Click(id);
        std::vector<sim::VmcEvent> deposits;
        QVERIFY(QTest::qWaitFor([&] { return CollectDeposits(&deposits, 1); }, kWaitMs));
        QCOMPARE(deposits.size(), size_t{1});
        QCOMPARE(deposits[0].values[0], int64_t{type});
        QCOMPARE(deposits[0].values[1], int64_t{0});  // routing: cash box
        QCOMPARE(deposits[0].values[2], int64_t{value});
        QCOMPARE(vmc().snapshot().credit, before.credit + value);
        // On the bus: the status Coins Deposited, 01RRTTTT with routing 0.
        const auto answers = PollAnswersSince(before.clock);
        QVERIFY(!answers.empty());
        QCOMPARE(answers.front(), Status({0x40 | type, 0x00}));
        QVERIFY(QTest::qWaitFor([&] { return TubesCounted(); }, kWaitMs));
    }

    // Two clicks between two POLLs.  This changer reports every deposit,
    // each at its own POLL and in order (docs/deviations.md, "Coin
    // changer: every deposit is reported"), where the original kept only
    // the second: both coins reach the controller, and both are counted in
    // the tube status.
    void twoClicksBetweenTwoPolls() {
        vmc().take_events();
        const sim::VmcSnapshot before = vmc().snapshot();
        HoldPolls();
        Click(1000);
        Click(1002);
        const uint64_t held = vmc().snapshot().clock;
        ResumePolls();
        // Both come within a few POLLs (counted on the bus, in the box's
        // time); twenty leave plenty of room.
        std::vector<sim::VmcEvent> deposits;
        QVERIFY(QTest::qWaitFor(
            [&] { return CollectDeposits(&deposits, 2) || PollsSince(held) >= 20; }, kWaitMs));
        QVERIFY2(deposits.size() >= 2, qPrintable(Dump(before.clock)));
        QCOMPARE(deposits.size(), size_t{2});
        QCOMPARE(deposits[0].values[0], int64_t{0});
        QCOMPARE(deposits[1].values[0], int64_t{2});
        QCOMPARE(vmc().snapshot().credit, before.credit + 60);
        // Each at a POLL of its own, the first first.
        const auto answers = PollAnswersSince(held);
        QVERIFY(answers.size() >= 2);
        QCOMPARE(answers[0], Status({0x40, 0x00}));
        QCOMPARE(answers[1], Status({0x42, 0x00}));
        QVERIFY(QTest::qWaitFor([&] { return TubesCounted(); }, kWaitMs));
    }

    // Reset: the controller receives "changer was reset" at its next POLLs,
    // and nothing else first.
    void reset() {
        HoldPolls();
        const uint64_t since = vmc().snapshot().clock;
        Click(1004);
        ResumePolls();
        QVERIFY(QTest::qWaitFor([&] { return !PollAnswersSince(since).empty(); }, kWaitMs));
        QCOMPARE(PollAnswersSince(since).front(), Status({0x0B}));
        // The controller takes it for a reset changer and sets it up again;
        // the tube counts survive.
        QVERIFY(QTest::qWaitFor([&] { return ChangerStage() == sim::VmcStage::ready; }, kWaitMs));
        QVERIFY(QTest::qWaitFor([&] { return TubesCounted(); }, kWaitMs));
    }

    // Reset, then a coin before the next POLL: the deposit status wins.
    void resetThenCoin() {
        vmc().take_events();
        HoldPolls();
        const uint64_t since = vmc().snapshot().clock;
        Click(1004);
        Click(1001);
        ResumePolls();
        std::vector<sim::VmcEvent> deposits;
        const bool got = QTest::qWaitFor([&] { return CollectDeposits(&deposits, 1); }, kWaitMs);
        QVERIFY2(got, qPrintable(Dump(since)));
        QCOMPARE(deposits[0].values[0], int64_t{1});
        QVERIFY(QTest::qWaitFor([&] { return PollsSince(since) >= 6; }, kWaitMs));
        const auto answers = PollAnswersSince(since);
        QCOMPARE(answers.front(), Status({0x41, 0x00}));
        QVERIFY(!answers.contains(Status({0x0B})));
        QCOMPARE(ChangerStage(), sim::VmcStage::ready);
    }

    // "Reject" changes nothing on the bus: the POLLs after it find nothing
    // and the controller notices nothing.
    void reject() {
        vmc().take_events();
        const sim::VmcSnapshot before = vmc().snapshot();
        HoldPolls();
        Click(1005);
        ResumePolls();
        QVERIFY(QTest::qWaitFor([&] { return PollsSince(before.clock) >= 6; }, kWaitMs));
        QCOMPARE(PollAnswersSince(before.clock), QList<QByteArray>{});
        for (const sim::VmcEvent &e : vmc().take_events())
            QVERIFY2(e.address != sim::mdb::kChanger, e.text.c_str());
        const sim::VmcSnapshot after = vmc().snapshot();
        QCOMPARE(after.credit, before.credit);
        QVERIFY(after.device(sim::mdb::kChanger)->tube_counts ==
                before.device(sim::mdb::kChanger)->tube_counts);
    }

private:
    // Status bytes as the changer answers a POLL (without the checksum).
    static QByteArray Status(std::initializer_list<int> bytes) {
        QByteArray out;
        for (int b : bytes) out.append(static_cast<char>(b));
        return out;
    }

    sim::VmcPeer &vmc() { return *m_machine->vmc(); }

    sim::VmcStage ChangerStage() {
        const sim::VmcSnapshot s = vmc().snapshot();
        const sim::VmcDeviceView *d = s.device(sim::mdb::kChanger);
        return d && d->online ? d->stage : sim::VmcStage::reset;
    }

    void Click(int id) {
        QTest::mouseClick(m_dlg->Button(id), Qt::LeftButton);
        if (id >= 1000 && id <= 1003) ++m_deposited[id - 1000];
    }

    // The controller stops polling (after the exchange under way), and
    // goes on again.
    void HoldPolls() {
        sim::VmcFaults faults;
        faults.stop_polling = true;
        vmc().set_faults(faults);
        QVERIFY(QTest::qWaitFor(
            [&] {
                if (vmc().snapshot().polling) return false;
                const auto log = vmc().exchanges();
                return log.empty() || log.back().outcome != sim::VmcOutcome::pending;
            },
            kWaitMs));
    }
    void ResumePolls() { vmc().set_faults(sim::VmcFaults{}); }

    // POLLs of the changer since `clock`, and their data answers (status
    // bytes without the checksum), in order.
    std::vector<sim::VmcExchange> PollsOf(uint64_t clock) {
        std::vector<sim::VmcExchange> out;
        for (sim::VmcExchange &x : vmc().exchanges())
            if (x.clock > clock && x.address == sim::mdb::kChanger && !x.sent.empty() &&
                x.sent[0] == 0x10B && x.outcome != sim::VmcOutcome::pending)
                out.push_back(std::move(x));
        return out;
    }
    size_t PollsSince(uint64_t clock) { return PollsOf(clock).size(); }
    QList<QByteArray> PollAnswersSince(uint64_t clock) {
        QList<QByteArray> out;
        for (const sim::VmcExchange &x : PollsOf(clock)) {
            if (x.outcome != sim::VmcOutcome::data || x.received.empty()) continue;
            QByteArray b;
            for (size_t i = 0; i + 1 < x.received.size(); ++i)
                b.append(static_cast<char>(x.received[i] & 0xFF));
            out.append(b);
        }
        return out;
    }

    // The changer's exchanges since `clock`, for failure messages.
    QString Dump(uint64_t clock) {
        QStringList lines;
        for (const sim::VmcExchange &x : vmc().exchanges()) {
            if (x.clock <= clock || x.address != sim::mdb::kChanger) continue;
            QString line = QStringLiteral("%1 %2:").arg(x.clock / 48000).arg(sim::vmc_outcome_name(x.outcome));
            for (uint16_t c : x.sent) line += QStringLiteral(" %1").arg(c, 3, 16, QLatin1Char('0'));
            line += QStringLiteral(" ->");
            for (uint16_t c : x.received) line += QStringLiteral(" %1").arg(c, 3, 16, QLatin1Char('0'));
            lines << line;
        }
        for (const sim::VmcEvent &e : vmc().take_events()) lines << QString::fromStdString(e.text);
        return lines.join('\n');
    }

    // Adds the controller's new deposit events to `deposits`; true once
    // there are `n`.
    bool CollectDeposits(std::vector<sim::VmcEvent> *deposits, size_t n) {
        for (sim::VmcEvent &e : vmc().take_events())
            if (e.kind == sim::VmcEventKind::coins_deposited) deposits->push_back(std::move(e));
        return deposits->size() >= n;
    }

    // The controller's tube counts (from the changer's TUBE STATUS) are
    // the coins clicked so far.
    bool TubesCounted() {
        const sim::VmcSnapshot s = vmc().snapshot();
        const sim::VmcDeviceView *d = s.device(sim::mdb::kChanger);
        if (!d) return false;
        for (size_t t = 0; t < 4; ++t)
            if (d->tube_counts[t] != m_deposited[t]) return false;
        return true;
    }

    std::shared_ptr<sim::EmulatedBox> m_box;
    std::unique_ptr<sim::EmulatedMachine> m_machine;
    std::unique_ptr<CCoinpadDlg> m_dlg;
    int m_deposited[4] = {};
};

QTEST_MAIN(BusTest)
#include "coinpad_bus_test.moc"
