/*
 * mdb.c - the MDB engines.
 *
 * Slave engine (UART 0): plays the cashless device (0x10), the device at
 * 0x30 and the coin changer (0x08) towards a vending machine controller.
 * A message ends after `eom_reload` of silence (Timer 0); the engine then
 * answers from the reply the host has put in the device's OUT buffer, or
 * with an ACK, and forwards the message to the host on the device's IN
 * endpoint.  It never waits for the host: the bus's 5 ms response window is
 * met from what is already here.  A message that arrives while the host
 * has not yet taken the one before it is neither stored nor answered: the
 * controller sends it again.
 *
 * A cashless reply goes out with the next POLL after it came, so the host
 * cannot know by itself whether the POLL it is told of took it: the
 * forwarded POLL that did carries CASHLESS_FWD_REPLIED beside its index.
 *
 * A data reply is delivered when the controller ACKs it.  Until then it
 * stays in the OUT buffer: one the controller NAKs, or does not ACK before
 * its next message, goes out again - a cashless (or 0x30) reply with the
 * next POLL, a changer reply with the repeat of the command it answered
 * (for a coin status, the next POLL) - and RET has it sent again at once.
 * A late ACK still counts (the controller took the data: sent again it
 * would be taken twice), and so does one the host sends through the box
 * of an MDB master, which comes some milliseconds after the answer.  The
 * message that carried the reply is forwarded, marked, only when the ACK
 * has come; one whose reply got no ACK is not forwarded at all (the
 * controller's repeat will be), so the host hears of each reply once,
 * however often it went out.  A lone ACK or NAK of the host's is answered
 * by nothing and is delivered when sent.
 *
 * The changer answers any message with a waiting reply, so the host cannot
 * know by itself which message took its reply, or when: a reply written
 * late goes out with a later message than meant.  Each forwarded changer
 * message therefore tells it: the index byte carries CHANGER_FWD_REPLIED
 * when this message was answered with the host's reply (and the controller
 * ACKed it), and in CHANGER_FWD_DONE_MASK how many host replies (modulo
 * 16) have been delivered or dropped so far.
 *
 * Master engine (UART 1): sends the host's EP7 OUT packet, times the
 * peripheral's answer with Timer 2 and returns the answer (or 0xFE) on
 * EP7 IN.
 *
 * Checksums are neither checked nor computed: the host supplies and judges
 * every byte.
 */
#include "fw.h"

/* MDB addresses of the emulated devices (top five bits of the address). */
#define MDB_ADDRESS_CHANGER  0x08u
#define MDB_ADDRESS_CASHLESS 0x10u
#define MDB_ADDRESS_BILL     0x30u

/* Command indexes (address byte minus device address). */
#define IDX_RESET     0u
#define IDX_CASHLESS_POLL 2u
#define IDX_POLL      3u    /* changer and 0x30 */
#define IDX_COIN_TYPE 4u
#define IDX_DISPENSE  5u
#define IDX_EXPANSION 7u
#define EXP_FEATURE_ENABLE 1u
#define EXP_PAYOUT         2u

/* ------------------------------------------------------------------------
 * State
 * ---------------------------------------------------------------------- */
volatile uint8_t rx_count;
volatile uint8_t send_index;
volatile uint8_t master_length;
volatile __bit ep7_held;

/* Slave side. */
static volatile uint8_t slave_select;   /* running device addressed by the message, or 0 */
static volatile uint8_t slave_index;    /* the message's command index */
static volatile __bit slave_collect;    /* the message goes into the device's IN buffer */
static volatile uint8_t reply_ready;    /* per device: host reply waits in its OUT buffer */
static volatile uint8_t reply_device;   /* device whose reply is on the wire, or 0 */
static volatile uint8_t ack_device;     /* device whose reply went out whole and awaits the
                                           controller's ACK (its message not yet forwarded), or 0 */
static volatile __bit reply_talked_over; /* a message began while our reply was on the wire */
static volatile uint8_t reply_index;
static volatile uint8_t reply_length;
static volatile __bit changer_hold;
static volatile uint8_t changer_held_index;   /* the held command's index ... */
static volatile uint8_t changer_held_byte1;   /* ... and first byte after it */
static volatile uint8_t slave_byte1;          /* the message's byte after the address */
static volatile __bit slave_byte1_due;        /* that byte is yet to come */
static volatile __bit changer_drop_reply;     /* the next changer reply answers nothing */
static volatile uint8_t changer_done;         /* changer replies delivered or dropped */

/* Master side. */
static volatile uint8_t answer_count;
static volatile uint8_t master_byte0;
static volatile __bit master_sending;

void mdb_init(void)
{
    /* All state starts at zero, which internal RAM is after reset. */
}

static volatile __xdata uint8_t *slave_in_buf(uint8_t device)
{
    return FW_XDATA_AT(IN_BUF_ADDR(ENDPOINT_OF_SLAVE(device)));
}

static volatile __xdata uint8_t *slave_out_buf(uint8_t device)
{
    return FW_XDATA_AT(OUT_BUF_ADDR(ENDPOINT_OF_SLAVE(device)));
}

/* ------------------------------------------------------------------------
 * Slave engine
 * ---------------------------------------------------------------------- */
static void t0_restart(void)
{
    TR0 = 0;
    TH0 = eom_reload_h;
    TL0 = eom_reload_l;
    TF0 = 0;
    TR0 = 1;
}

static void send_ack(void)
{
    TI_0 = 0;
    TB8_0 = 1;
    UART0_SEND(MDB_ACK);
}

/* The host's reply goes out byte by byte from the OUT buffer; the last byte
 * carries the mode bit (a one-byte reply is its own last byte). */
static void start_reply(uint8_t device)
{
    uint8_t length = FW_XREG(OUT_BC_ADDR(ENDPOINT_OF_SLAVE(device)));

    reply_ready &= (uint8_t)~device;
    reply_device = device;
    reply_talked_over = 0;
    reply_length = length;
    reply_index = 1;
    TI_0 = 0;
    TB8_0 = (length == 1u);
    UART0_SEND(slave_out_buf(device)[0]);
}

static void forward(uint8_t device)
{
    FW_XREG(IN_BC_ADDR(ENDPOINT_OF_SLAVE(device))) = rx_count;
}

/* A changer message to the host, with what became of its replies. */
static void changer_forward(uint8_t replied)
{
    slave_in_buf(MODE_MDB_CHANGER_SLAVE)[0] = slave_index | replied
        | (uint8_t)((changer_done << CHANGER_FWD_DONE_SHIFT) & CHANGER_FWD_DONE_MASK);
    forward(MODE_MDB_CHANGER_SLAVE);
}

/* The controller ACKed our reply (or it was a lone ACK or NAK, which
 * nothing answers): it is delivered.  The host may write the next one, and
 * hears of the message that took it. */
static void reply_delivered(void)
{
    uint8_t device = ack_device;

    ack_device = 0;
    OUT_REARM(ENDPOINT_OF_SLAVE(device));
    if (device == MODE_MDB_CHANGER_SLAVE) {
        ++changer_done;
        changer_forward(CHANGER_FWD_REPLIED);
        return;
    }
    if (device == MODE_MDB_CASHLESS_SLAVE)
        slave_in_buf(device)[0] = IDX_CASHLESS_POLL | CASHLESS_FWD_REPLIED;
    forward(device);
}

/* No ACK for our reply (a NAK, or the controller's next message came
 * first): it waits again, for the next POLL (cashless, 0x30) or for the
 * repeat of the changer command it answered - held like a command whose
 * answer is ready, so that any other message gives it up (a coin status
 * must not answer TUBE STATUS, nor a TUBE STATUS answer a POLL).  The
 * message that carried it is not forwarded: the host hears of the one
 * whose answer the controller takes. */
static void reply_not_delivered(void)
{
    uint8_t device = ack_device;

    ack_device = 0;
    reply_ready |= device;
    if (device == MODE_MDB_CHANGER_SLAVE)
        changer_hold = 1;
}

/* End of a controller message: Timer 0 ran out, or a new address byte came
 * while its overflow was still pending. */
static void mdb_message_end(void)
{
    uint8_t device;
    uint8_t index;
    uint8_t poll;
    volatile __xdata uint8_t *msg;

    TR0 = 0;
    TF0 = 0;
    device = slave_select & mode_set;
    if (!device)
        return;   /* not for a running device: neither answered nor forwarded */
    /* Our previous answer is still on the wire: the controller talked over
     * it.  This message is left alone rather than garbling both. */
    if (reply_device)
        return;
    msg = slave_in_buf(device);
    index = slave_index;

    if (device != MODE_MDB_CHANGER_SLAVE) {
        /* The host has not taken the message before this one, so it cannot
         * be told of this one: no answer, and the controller repeats it. */
        if (!slave_collect)
            return;
        /* Cashless device and 0x30: the host's reply answers a POLL; the
         * cashless role hears which POLL took it. */
        poll = (device == MODE_MDB_CASHLESS_SLAVE) ? IDX_CASHLESS_POLL : IDX_POLL;
        if ((reply_ready & device) && index == poll) {
            start_reply(device);   /* forwarded once the controller ACKs it */
            return;
        }
        send_ack();
        forward(device);
        return;
    }

    /* Changer: the controller gave up on a held command (it sent another
     * message instead of the repeat - EXPANSION IDENTIFICATION followed by
     * EXPANSION FEATURE ENABLE shares its index, not its first byte).  The
     * answer the host prepares for the held command - waiting already, or
     * still to come - answers nothing now: sent in answer to this command
     * (a POLL) its data would be read as coins that never came.  The host
     * answers every held command it is told of, so the next reply to come
     * is that answer (or older). */
    if (changer_hold && (index != changer_held_index || slave_byte1 != changer_held_byte1)) {
        changer_hold = 0;
        if (reply_ready & MODE_MDB_CHANGER_SLAVE) {
            reply_ready &= (uint8_t)~MODE_MDB_CHANGER_SLAVE;
            OUT_REARM(ENDPOINT_OF_SLAVE(MODE_MDB_CHANGER_SLAVE));
            ++changer_done;
        } else {
            changer_drop_reply = 1;
        }
    }
    /* The host hears of every message the changer answers (even the repeat
     * of a held command, when it takes the answer): one it cannot be told
     * of yet is left unanswered, with no hold set, for the controller to
     * repeat. */
    if (!slave_collect)
        return;
    /* A waiting reply answers whatever comes: the repeat of the held
     * command it answers, or the next message.  Should the controller not
     * ACK it, it answers only this message's repeat: the hold is on this
     * message from here.  Forwarded once the controller ACKs it. */
    if (reply_ready & MODE_MDB_CHANGER_SLAVE) {
        changer_hold = 0;
        changer_held_index = index;
        changer_held_byte1 = slave_byte1;
        start_reply(MODE_MDB_CHANGER_SLAVE);
        return;
    }
    if (index == IDX_POLL || index == IDX_RESET || index == IDX_COIN_TYPE || index == IDX_DISPENSE
        || (index == IDX_EXPANSION && rx_count >= 3u
            && (msg[1] == EXP_FEATURE_ENABLE || msg[1] == EXP_PAYOUT))) {
        send_ack();
        changer_forward(0);
        return;
    }
    /* A command whose answer carries data: stay silent so that the
     * controller repeats it, and let the host prepare the answer. */
    if (!changer_hold) {
        changer_hold = 1;
        changer_held_index = index;
        changer_held_byte1 = slave_byte1;
        changer_forward(0);
    }
}

void fw_message_end_isr(void) __interrupt
{
    mdb_message_end();
}

static void mdb_slave_receive(void)
{
    uint8_t c = SBUF0;
    uint8_t device;

    /* Silence already ended the message whose overflow is still pending:
     * serve it first, so this byte cannot join it. */
    if (TR0 && TF0)
        mdb_message_end();

    if (RB8_0) {
        /* Address byte: a new message starts.  A reply still waiting for
         * its ACK got none. */
        if (ack_device)
            reply_not_delivered();
        if (reply_device)
            reply_talked_over = 1;
        switch (c & 0xF8u) {
        case MDB_ADDRESS_CASHLESS:
            device = MODE_MDB_CASHLESS_SLAVE;
            break;
        case MDB_ADDRESS_BILL:
            device = MODE_MDB_BILL_SLAVE;
            break;
        case MDB_ADDRESS_CHANGER:
            device = MODE_MDB_CHANGER_SLAVE;
            break;
        default:
            device = 0;
            break;
        }
        /* Only a running device collects: an IN buffer of a device that
         * is not emulated may belong to another engine. */
        device &= mode_set;
        slave_select = device;
        slave_index = c & 0x07u;
        slave_byte1 = 0;
        slave_byte1_due = 1;
        /* Only into a buffer the host has taken: an armed IN buffer is the
         * USB core's, and bytes written into it would reach the host as the
         * new command's index over the old message's bytes - and the new
         * message would come again when it ends. */
        slave_collect = device && !IN_BUSY(ENDPOINT_OF_SLAVE(device));
        if (slave_collect)
            slave_in_buf(device)[0] = slave_index;
        rx_count = 1;
        t0_restart();
    } else if (TR0) {
        /* Inside a message: store (at most one buffer's worth; the rest is
         * dropped, the message still ends by silence) and restart the
         * silence timer.  Outside a message (the controller's ACK after a
         * reply, traffic after the end) the byte is dropped. */
        if (slave_byte1_due) {
            slave_byte1_due = 0;
            slave_byte1 = c;   /* kept even when the message is not stored */
        }
        if (slave_collect && rx_count < FW_EP_SIZE) {
            slave_in_buf(slave_select)[rx_count] = c;
            ++rx_count;
        }
        t0_restart();
    } else if (ack_device) {
        /* Outside a message, after our reply: the controller's verdict on
         * it.  Anything else is noise, and the wait goes on. */
        if (c == MDB_ACK) {
            reply_delivered();
        } else if (c == MDB_RET) {
            device = ack_device;
            ack_device = 0;
            start_reply(device);
        } else if (c == MDB_NAK) {
            reply_not_delivered();
        }
    }
}

static void mdb_slave_transmitted(void)
{
    uint8_t device = reply_device;
    uint8_t i;

    if (!device)
        return;   /* after an ACK: nothing follows */
    i = reply_index;
    if (i < reply_length) {
        TB8_0 = (i == (uint8_t)(reply_length - 1u));
        UART0_SEND(slave_out_buf(device)[i]);
        reply_index = i + 1u;
    } else {
        /* Last byte out: the controller's ACK is awaited.  A lone byte (our
         * ACK or NAK) gets none; a reply the controller talked over gets
         * none either (and the message it carried may be overwritten). */
        reply_device = 0;
        ack_device = device;
        if (reply_talked_over)
            reply_not_delivered();
        else if (reply_length == 1u)
            reply_delivered();
    }
}

void fw_uart0_isr(void) __interrupt
{
    if (mode_set & MODES_MDB_SLAVE) {
        if (TI_0) {
            TI_0 = 0;
            mdb_slave_transmitted();
        }
        if (RI_0) {
            mdb_slave_receive();
            RI_0 = 0;
        }
    } else {
        exe_slave_serial();
    }
}

/* A packet on EP2/EP3/EP4 OUT: the device's next reply.  The endpoint stays
 * un-armed (so the host cannot overwrite it) until the reply has been sent.
 * It is queued even while the device's mode is not running: stopping a mode
 * does not withdraw a queued reply, and a reply that arrives just before
 * its mode is switched on must not be lost or block the pipe. */
void mdb_slave_reply_packet(uint8_t device)
{
    uint8_t ep = ENDPOINT_OF_SLAVE(device);

    if (FW_XREG(OUT_BC_ADDR(ep)) == 0u) {
        OUT_REARM(ep);   /* an empty packet holds no reply */
        return;
    }
    if (device == MODE_MDB_CHANGER_SLAVE && changer_drop_reply) {
        /* The answer to an abandoned hold.  A command held since then has
         * not been answered by the host, which keeps one reply at a time:
         * its next repeat goes to the host again, now free to answer it
         * (while held, repeats are not forwarded, and it would never be). */
        changer_drop_reply = 0;
        changer_hold = 0;
        ++changer_done;
        OUT_REARM(ep);
        return;
    }
    reply_ready |= device;
}

/* The device's mode was removed: a reply half on the wire, or sent and
 * awaiting its ACK, is abandoned and its endpoint re-armed; a reply not yet
 * started (or to be sent again) stays queued.  A changer
 * hold ends with the mode: the host that was to answer the held command is
 * gone, and a hold left over would keep the next role from ever seeing the
 * controller's next data command. */
void mdb_slave_stopped(uint8_t device)
{
    if (reply_device == device || ack_device == device) {
        reply_device = 0;
        ack_device = 0;
        OUT_REARM(ENDPOINT_OF_SLAVE(device));
    }
    if (device == MODE_MDB_CHANGER_SLAVE) {
        changer_hold = 0;
        changer_drop_reply = 0;
        changer_done = 0;
    }
}

void mdb_drop_cashless_reply(void)
{
    if ((reply_ready & MODE_MDB_CASHLESS_SLAVE) && reply_device != MODE_MDB_CASHLESS_SLAVE) {
        reply_ready &= (uint8_t)~MODE_MDB_CASHLESS_SLAVE;
        OUT_REARM(2);
    }
}

/* ------------------------------------------------------------------------
 * Master engine
 * ---------------------------------------------------------------------- */
void master_send_packet(void)
{
    uint8_t length = OUT7BC;

    /* No master mode runs, or an empty packet: nothing to send, and the
     * endpoint must not stay blocked. */
    if (!(mode_set & MODES_UART1) || length == 0u) {
        OUT_REARM(7);
        return;
    }
    ep7_held = 1;
    master_length = length;
    if (!(mode_set & MODE_MDB_MASTER)) {
        exe_master_send();
        return;
    }
    /* A new command ends any wait for an earlier answer, and bytes of an
     * abandoned answer must not prefix the new one. */
    if (length >= 2u) {
        T2_STOP();
        answer_count = 0;
    }
    master_byte0 = OUT7BUF[0];
    TI_1 = 0;
    TB8_1 = (length >= 2u);   /* a command's first byte carries the mode bit */
    UART1_SEND(master_byte0);
    send_index = 1;
    master_sending = 1;
}

static void mdb_master_transmitted(void)
{
    uint8_t i;

    if (!master_sending)
        return;
    i = send_index;
    if (i < master_length) {
        TB8_1 = 0;
        UART1_SEND(OUT7BUF[i]);
        send_index = i + 1u;
        return;
    }
    master_sending = 0;
    /* A command (not a lone ACK/RET/NAK) waits for its answer. */
    if (master_length >= 2u && master_byte0 != 0u)
        T2_START();
    ep7_held = 0;
    OUT_REARM(7);
}

static void mdb_master_receive(void)
{
    uint8_t c = SBUF1;

    /* At most one buffer's worth is kept; the excess is dropped and the
     * answer still ends with the byte that carries the mode bit. */
    if (answer_count < FW_EP_SIZE) {
        IN7BUF[answer_count] = c;
        ++answer_count;
    }
    if (RB8_1) {
        T2_STOP();
        IN7BC = answer_count;
        answer_count = 0;
    } else if (TR2) {
        T2_START();   /* the time-out restarts from every answer byte */
    }
}

void fw_uart1_isr(void) __interrupt
{
    if (mode_set & MODE_MDB_MASTER) {
        if (TI_1) {
            TI_1 = 0;
            mdb_master_transmitted();
        }
        if (RI_1) {
            mdb_master_receive();
            RI_1 = 0;
        }
    } else {
        exe_master_serial();
    }
}

void fw_answer_timeout_isr(void) __interrupt
{
    T2_STOP();
    if (mode_set & MODE_MDB_MASTER) {
        /* EP7 OUT was re-armed when the command had gone out. */
        answer_count = 0;
        IN7BUF[0] = LINK_NO_ANSWER_MDB;
        IN7BC = 1;
    } else if (mode_set & MODE_EXE_MASTER) {
        exe_master_timeout();
    }
    /* No master mode: a stopped master's exchange was abandoned, so a late
     * overflow reports nothing. */
}

void master_reset(void)
{
    T2_STOP();
    master_sending = 0;
    answer_count = 0;
    exe_master_reset();
    if (ep7_held) {
        ep7_held = 0;
        OUT_REARM(7);
    }
}

void engines_usb_reset(void)
{
    /* The OUT buffers are being re-armed: held replies and a packet being
     * sent are gone, and so is the answer a changer hold was waiting for. */
    reply_ready = 0;
    reply_device = 0;
    ack_device = 0;
    changer_hold = 0;
    changer_drop_reply = 0;
    changer_done = 0;
    master_reset();
}
