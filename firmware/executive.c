/*
 * executive.c - the Executive engines.
 *
 * On the Executive bus the 9th bit of every character is an even-parity
 * bit: the exclusive-or of the 8 data bits (the core's parity flag P after
 * loading the byte into A).
 *
 * Slave engine (UART 0, MODE_EXE_SLAVE): plays the vending machine towards
 * a payment device.  Status (0x31) and price (0x32) inquiries are answered
 * at once from values the host set beforehand; a credit block (0x38, data
 * characters 0x20-0x2F, 0x39) is acknowledged and handed to the host; a
 * vend command (0x33) is handed to the host, whose [3, v] is the answer.
 *
 * A packet armed on EP2 IN is the USB core's until the host has taken it:
 * writing the buffer or the count meanwhile replaces it (on a loaded PC the
 * vend command that follows a credit block came before the host had read
 * the block, and the new credit never reached the client).  So the block is
 * collected in a buffer of our own, and a block or vend command that finds
 * EP2 IN still busy waits until the host has taken the packet before; the
 * main loop then arms it, packets in the order they came off the bus.  One
 * finished block can wait: while it does, the bytes of a further block are
 * refused (0xFF) and the payment device repeats them, so nothing is lost
 * and nothing is acknowledged that the host will not hear of.  A vend
 * command simply waits; the payment device waits for its answer anyway.
 *
 * Master engine (UART 1, MODE_EXE_MASTER without MODE_MDB_MASTER): plays
 * the payment device.  It sends the host's packet one byte at a time,
 * waits for the answer to each, repeats a refused byte (0xFF), pauses
 * 2.5 ms between bytes, and reports [answer to the last byte, byte 0].
 */
#include "fw.h"

#define EXE_DATA_FIRST   0x20u
#define EXE_DATA_LAST    0x2Fu
#define EXE_CMD_LAST     0x3Fu
#define EXE_STATUS       0x31u
#define EXE_PRICE        0x32u
#define EXE_VEND         0x33u
#define EXE_BLOCK_START  0x38u
#define EXE_BLOCK_END    0x39u

#define EXE_ACK          0x00u
#define EXE_REFUSED      0xFFu
#define EXE_NO_PRICE     0xFEu

#define TO_HOST_BLOCK    0x02u
#define TO_HOST_VEND     0x03u

#define HOST_SET_STATUS  0u
#define HOST_SET_PRICE   1u
#define HOST_VEND_ANSWER 3u

#define EXE_STATUS_DEFAULT 0x40u

/* Master exchange states. */
#define EXE_IDLE 0u   /* no exchange; answers are strays */
#define EXE_WAIT 1u   /* byte send_index sent (or going out), its answer awaited */
#define EXE_LATE 2u   /* time-out reported while the last byte's answer was
                         awaited: that answer is still reported when it comes */

static volatile uint8_t exe_status;
static volatile uint8_t exe_price;

static volatile uint8_t exe_state;
static volatile uint8_t exe_byte0;     /* byte 0 of the packet, for the report */
static volatile uint8_t exe_current;   /* the byte last sent, for a repeat */
static volatile __bit exe_sending;     /* a byte is on the wire; its end starts Timer 2 */

/* Slave: the credit block being collected ([0x02, data...], rx_count bytes
 * so far), and what waits for EP2 IN.  Internal RAM above 0x80 (indirect):
 * the XDATA below the endpoint buffers is nearly all taken. */
static __idata uint8_t exe_block[FW_EP_SIZE];
static volatile uint8_t exe_held_length;   /* a finished block waits: its length; 0: none */
static volatile __bit exe_vend_held;       /* a vend command waits */
static volatile __bit exe_vend_first;      /* ... and came before the waiting block */

void exe_init(void)
{
    exe_status = EXE_STATUS_DEFAULT;
}

/* Both UARTs: the 9th bit is the parity of the byte. */
static void send0(uint8_t v)
{
    ACC = v;
    TB8_0 = P;
    UART0_SEND(v);
}

static void send1(uint8_t v)
{
    exe_current = v;
    TI_1 = 0;
    ACC = v;
    TB8_1 = P;
    UART1_SEND(v);
    exe_sending = 1;
}

/* ------------------------------------------------------------------------
 * Slave engine
 * ---------------------------------------------------------------------- */
/* Arms the next packet that waits for EP2 IN, once the host has taken the
 * one there.  Runs in the UART 0 interrupt, or with interrupts off: the
 * interrupt arms EP2 IN itself, and the locals here are static bytes. */
static void exe_hand_over(void)
{
    uint8_t n;
    uint8_t i;
    __idata uint8_t *from;
    volatile __xdata uint8_t *to;

    if (IN_BUSY(2))
        return;
    n = exe_held_length;
    if (exe_vend_held && (exe_vend_first || !n)) {
        exe_vend_held = 0;
        IN2BUF[0] = TO_HOST_VEND;
        IN2BC = 1;
        return;
    }
    if (!n)
        return;
    exe_held_length = 0;
    from = exe_block;
    to = IN2BUF;
    i = n;
    do {
        *to++ = *from++;
    } while (--i);
    IN2BC = n;
}

/* A packet still waits for EP2 IN: the main loop is to look again. */
static void exe_keep_main_looking(void)
{
    if (exe_held_length || exe_vend_held)
        main_work = 1;
}

static void exe_slave_byte(uint8_t c, __bit ninth)
{
    if (c < EXE_DATA_FIRST || c > EXE_CMD_LAST)
        return;   /* not for this engine: no answer */
    ACC = c;
    if (ninth != P) {
        send0(EXE_REFUSED);
        return;
    }
    /* A finished block still waits for EP2 IN: the next block's bytes
     * would overwrite it.  Refused, they come again. */
    if (exe_held_length && (c <= EXE_DATA_LAST || c == EXE_BLOCK_START || c == EXE_BLOCK_END)) {
        send0(EXE_REFUSED);
        return;
    }
    if (c <= EXE_DATA_LAST) {
        /* Data character of a credit block; at most one buffer's worth is
         * kept, the excess is acknowledged and dropped. */
        if (rx_count < FW_EP_SIZE) {
            exe_block[rx_count] = c;
            ++rx_count;
        }
        send0(EXE_ACK);
        return;
    }
    switch (c) {
    case EXE_STATUS:
        send0(exe_status);
        break;
    case EXE_PRICE:
        if (exe_price) {
            send0(exe_price);
            exe_price = 0;   /* a price is answered once */
        } else {
            send0(EXE_NO_PRICE);
        }
        break;
    case EXE_VEND:
        /* The host answers with [3, v]; nothing goes out now.  While the
         * host has still to take a vend (waiting here, or unread on EP2 IN)
         * this is that vend again: one answer is awaited, and the host must
         * not be told of two. */
        if (!exe_vend_held && !(IN_BUSY(2) && IN2BUF[0] == TO_HOST_VEND)) {
            exe_vend_held = 1;
            exe_vend_first = !exe_held_length;
            exe_hand_over();
            exe_keep_main_looking();
        }
        break;
    case EXE_BLOCK_START:
        exe_block[0] = TO_HOST_BLOCK;
        rx_count = 1;
        send0(EXE_ACK);
        break;
    case EXE_BLOCK_END:
        send0(EXE_ACK);
        if (rx_count) {
            exe_held_length = rx_count;
            exe_vend_first = exe_vend_held;   /* a waiting vend came first */
            exe_hand_over();
            exe_keep_main_looking();
        }
        break;
    default:
        send0(EXE_ACK);
        break;
    }
}

/* Main loop: a packet that found EP2 IN busy goes out once the host has
 * taken the one before.  A slave stopped meanwhile leaves nothing behind
 * its stop echo; while an MDB slave mode holds UART 0 (and EP2 may be the
 * cashless device's), it waits. */
void exe_slave_idle(void)
{
    if (!exe_held_length && !exe_vend_held)
        return;
    EA = 0;
    if (!(mode_set & MODE_EXE_SLAVE)) {
        exe_held_length = 0;
        exe_vend_held = 0;
    } else if (!(mode_set & MODES_MDB_SLAVE)) {
        exe_hand_over();
    }
    exe_keep_main_looking();
    EA = 1;
}

void exe_slave_serial(void)
{
    uint8_t c;
    __bit ninth;

    /* An answer is always a single byte: its completion needs nothing. */
    if (TI_0)
        TI_0 = 0;
    if (RI_0) {
        c = SBUF0;
        ninth = RB8_0;
        exe_slave_byte(c, ninth);
        RI_0 = 0;
    }
}

void exe_slave_packet(void)
{
    uint8_t value = OUT2BUF[1];

    if (OUT2BC >= 2u) {
        switch (OUT2BUF[0]) {
        case HOST_SET_STATUS:
            exe_status = value;
            break;
        case HOST_SET_PRICE:
            exe_price = value;
            break;
        case HOST_VEND_ANSWER:
            /* Only while UART 0 serves the Executive bus: an MDB slave mode
             * running beside it owns the line. */
            if (!(mode_set & MODES_MDB_SLAVE))
                send0(value);
            break;
        default:
            break;
        }
    }
    OUT_REARM(2);
}

/* ------------------------------------------------------------------------
 * Master engine
 * ---------------------------------------------------------------------- */
void exe_master_send(void)
{
    T2_STOP();
    exe_byte0 = OUT7BUF[0];
    send_index = 0;
    exe_state = EXE_WAIT;
    send1(exe_byte0);   /* EP7 OUT stays un-armed until the exchange ends */
}

static void exe_finish(void)
{
    exe_state = EXE_IDLE;
    if (ep7_held) {
        ep7_held = 0;
        OUT_REARM(7);
    }
}

static void exe_master_answer(uint8_t a)
{
    uint8_t i;

    if (exe_state == EXE_IDLE)
        return;   /* nothing was asked: a stray character */
    /* The answer came: this byte's time-out is void (it must not fall due
     * during the pause below). */
    T2_STOP();
    if (a == EXE_REFUSED) {
        send1(exe_current);
        return;
    }
    i = send_index + 1u;
    send_index = i;
    if (exe_state == EXE_WAIT && i < master_length) {
        fw_pause_2500us();   /* inside the interrupt, by design */
        send1(OUT7BUF[i]);
        return;
    }
    IN7BUF[0] = a;
    IN7BUF[1] = exe_byte0;
    IN7BC = 2;
    exe_finish();
}

void exe_master_serial(void)
{
    uint8_t a;

    if (TI_1) {
        TI_1 = 0;
        if (exe_sending) {
            exe_sending = 0;
            T2_START();   /* the time-out runs from the end of each byte */
        }
    }
    if (RI_1) {
        a = SBUF1;
        RI_1 = 0;
        /* A character that comes while our own byte is still going out
         * cannot be its answer; taken as one, the next byte would be
         * written into the busy transmitter and lost. */
        if (!exe_sending)
            exe_master_answer(a);
    }
}

void exe_master_timeout(void)
{
    if (exe_state == EXE_IDLE)
        return;
    IN7BUF[0] = LINK_NO_ANSWER_EXE;
    IN7BC = 1;
    /* Waiting for the last byte's answer: keep listening, a late answer
     * (the vend result) is still reported.  Bytes left to send are
     * abandoned: the exchange failed. */
    if ((uint8_t)(send_index + 1u) >= master_length) {
        exe_state = EXE_LATE;
        if (ep7_held) {
            ep7_held = 0;
            OUT_REARM(7);
        }
    } else {
        exe_finish();
    }
}

void exe_master_reset(void)
{
    exe_state = EXE_IDLE;
    exe_sending = 0;
}
