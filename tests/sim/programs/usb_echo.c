/* Test program for the emulated box's USB function.
 *
 * Leaves the loader's device behind (DISCON + RENUM, then reconnects as
 * itself: vendor 0x0547, product 0x7E57), answers the host's standard
 * requests (descriptors through SUDPTR), and then:
 *   EP2 OUT -> EP2 IN: each packet comes back with every byte plus one;
 *   EP1 OUT -> EP1 IN (interrupt): each packet comes back complemented;
 *   vendor request 0xB1 (OUT, up to 64 bytes) stores its data stage,
 *   vendor request 0xB0 (IN) sends the stored bytes back through IN0BUF.
 * All of it runs from the USB interrupt through the autovector table at
 * 0x1A00; the main loop only waits.  The program ends below 0x1B40 (the
 * endpoint buffers' alias).
 */

/* SFRs */
__sfr __at(0x91) EXIF;
__sfr __at(0x92) _XPAGE; /* MPAGE: SDCC's page register for MOVX @Ri */
__sfr __at(0xE8) EIE;
__sbit __at(0xAF) EA;

/* USB registers */
__xdata __at(0x7FA9) volatile unsigned char IN07IRQ;
__xdata __at(0x7FAA) volatile unsigned char OUT07IRQ;
__xdata __at(0x7FAB) volatile unsigned char USBIRQ;
__xdata __at(0x7FAC) volatile unsigned char IN07IEN;
__xdata __at(0x7FAD) volatile unsigned char OUT07IEN;
__xdata __at(0x7FAE) volatile unsigned char USBIEN;
__xdata __at(0x7FAF) volatile unsigned char USBBAV;
__xdata __at(0x7FB4) volatile unsigned char EP0CS;
__xdata __at(0x7FB5) volatile unsigned char IN0BC;
__xdata __at(0x7FB6) volatile unsigned char IN1CS;
__xdata __at(0x7FB7) volatile unsigned char IN1BC;
__xdata __at(0x7FB8) volatile unsigned char IN2CS;
__xdata __at(0x7FB9) volatile unsigned char IN2BC;
__xdata __at(0x7FC5) volatile unsigned char OUT0BC;
__xdata __at(0x7FC7) volatile unsigned char OUT1BC;
__xdata __at(0x7FC9) volatile unsigned char OUT2BC;
__xdata __at(0x7FD4) volatile unsigned char SUDPTRH;
__xdata __at(0x7FD5) volatile unsigned char SUDPTRL;
__xdata __at(0x7FD6) volatile unsigned char USBCS;
__xdata __at(0x7FDE) volatile unsigned char IN07VAL;
__xdata __at(0x7FDF) volatile unsigned char OUT07VAL;
__xdata __at(0x7FE8) volatile unsigned char SETUPDAT[8];

__xdata __at(0x7F00) volatile unsigned char IN0BUF[64];
__xdata __at(0x7EC0) volatile unsigned char OUT0BUF[64];
__xdata __at(0x7E80) volatile unsigned char IN1BUF[64];
__xdata __at(0x7E40) volatile unsigned char OUT1BUF[64];
__xdata __at(0x7E00) volatile unsigned char IN2BUF[64];
__xdata __at(0x7DC0) volatile unsigned char OUT2BUF[64];

#define USBINT 0x10
#define HSNAK 0x02
#define EP0STALL 0x01
#define BUSY 0x02
#define DISCON 0x08
#define DISCOE 0x04
#define RENUM 0x02

/* The vendor requests' store, in RAM above the program. */
__xdata __at(0x1800) unsigned char stored[64];
unsigned char stored_len;
unsigned char configuration;
unsigned char pending1, pending2;

__code const unsigned char device_descriptor[18] = {
    18, 1, 0x10, 0x01, 0xFF, 0xFF, 0xFF, 64, 0x47, 0x05, 0x57, 0x7E, 0x00, 0x01, 0, 0, 0, 1};

__code const unsigned char configuration_descriptor[46] = {
    9, 2, 46, 0, 1, 1, 0, 0x80, 50,     /* one configuration, value 1 */
    9, 4, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0, /* interface 0, four endpoints */
    7, 5, 0x01, 2, 64, 0, 0,            /* EP1 OUT bulk */
    7, 5, 0x81, 3, 64, 0, 10,           /* EP1 IN interrupt */
    7, 5, 0x02, 2, 64, 0, 0,            /* EP2 OUT bulk */
    7, 5, 0x82, 2, 64, 0, 0,            /* EP2 IN bulk */
};

/* The USB vector at 0x0043 jumps into the table below; with autovectoring
 * the core replaces the jump's low address byte with the request's vector. */
void usb_isr(void) __interrupt(8);

static void send_descriptor(const unsigned char __code *d) {
    SUDPTRH = (unsigned char)((unsigned int)d >> 8);
    SUDPTRL = (unsigned char)(unsigned int)d;
}

static void handle_setup(void) {
    unsigned char type = SETUPDAT[0];
    unsigned char request = SETUPDAT[1];
    unsigned char i, n;

    if ((type & 0x60) == 0x00) {
        switch (request) {
        case 6: /* GET_DESCRIPTOR */
            if (SETUPDAT[3] == 1) {
                send_descriptor(device_descriptor);
            } else if (SETUPDAT[3] == 2 && SETUPDAT[2] == 0) {
                send_descriptor(configuration_descriptor);
            } else {
                EP0CS = EP0STALL;
                return;
            }
            break;
        case 9: /* SET_CONFIGURATION */
            configuration = SETUPDAT[2];
            break;
        case 8: /* GET_CONFIGURATION */
            IN0BUF[0] = configuration;
            IN0BC = 1;
            break;
        case 0: /* GET_STATUS */
            IN0BUF[0] = 0;
            IN0BUF[1] = 0;
            IN0BC = 2;
            break;
        case 10: /* GET_INTERFACE */
            IN0BUF[0] = 0;
            IN0BC = 1;
            break;
        case 1:  /* CLEAR_FEATURE */
        case 3:  /* SET_FEATURE */
        case 11: /* SET_INTERFACE */
            break;
        default:
            EP0CS = EP0STALL;
            return;
        }
    } else if (type == 0xC0 && request == 0xB0) {
        n = stored_len;
        if (SETUPDAT[7] == 0 && SETUPDAT[6] < n) n = SETUPDAT[6];
        for (i = 0; i < n; i++) IN0BUF[i] = stored[i];
        IN0BC = n;
    } else if (type == 0x40 && request == 0xB1) {
        if (SETUPDAT[6] != 0 || SETUPDAT[7] != 0) {
            if (SETUPDAT[7] != 0 || SETUPDAT[6] > 64) {
                EP0CS = EP0STALL;
                return;
            }
            OUT0BC = 0; /* take the data stage; the handshake follows it */
            return;
        }
        stored_len = 0;
    } else {
        EP0CS = EP0STALL;
        return;
    }
    EP0CS = HSNAK;
}

/* EP2: the next OUT packet is taken only when its answer has room. */
static void echo2(void) {
    unsigned char i, n;
    if (!pending2 || (IN2CS & BUSY)) return;
    n = OUT2BC;
    for (i = 0; i < n; i++) IN2BUF[i] = OUT2BUF[i] + 1;
    pending2 = 0;
    IN2BC = n;
    OUT2BC = 0;
}

static void reply1(void) {
    unsigned char i, n;
    if (!pending1 || (IN1CS & BUSY)) return;
    n = OUT1BC;
    for (i = 0; i < n; i++) IN1BUF[i] = ~OUT1BUF[i];
    pending1 = 0;
    IN1BC = n;
    OUT1BC = 0;
}

void isr_sudav(void) __interrupt {
    EXIF &= ~USBINT;
    USBIRQ = 0x01;
    handle_setup();
}

void isr_ep0out(void) __interrupt {
    unsigned char i, n;
    EXIF &= ~USBINT;
    OUT07IRQ = 0x01;
    n = OUT0BC;
    for (i = 0; i < n; i++) stored[i] = OUT0BUF[i];
    stored_len = n;
    EP0CS = HSNAK;
}

void isr_ep1in(void) __interrupt {
    EXIF &= ~USBINT;
    IN07IRQ = 0x02;
    reply1();
}

void isr_ep1out(void) __interrupt {
    EXIF &= ~USBINT;
    OUT07IRQ = 0x02;
    pending1 = 1;
    reply1();
}

void isr_ep2in(void) __interrupt {
    EXIF &= ~USBINT;
    IN07IRQ = 0x04;
    echo2();
}

void isr_ep2out(void) __interrupt {
    EXIF &= ~USBINT;
    OUT07IRQ = 0x04;
    pending2 = 1;
    echo2();
}

/* Sources that are never enabled: drop the request. */
void isr_other(void) __interrupt {
    EXIF &= ~USBINT;
}

void autovector_table(void) __naked {
    __asm
    .area ABSCODE (ABS,CODE)
    .org 0x1A00
_usb_isr::
    ljmp _isr_sudav   ; 0x00 SUDAV
    .db 0
    ljmp _isr_other   ; 0x04 SOF
    .db 0
    ljmp _isr_other   ; 0x08 SUTOK
    .db 0
    ljmp _isr_other   ; 0x0C SUSPEND
    .db 0
    ljmp _isr_other   ; 0x10 URES
    .db 0
    ljmp _isr_other   ; 0x14
    .db 0
    ljmp _isr_other   ; 0x18 EP0 IN
    .db 0
    ljmp _isr_ep0out  ; 0x1C EP0 OUT
    .db 0
    ljmp _isr_ep1in   ; 0x20 EP1 IN
    .db 0
    ljmp _isr_ep1out  ; 0x24 EP1 OUT
    .db 0
    ljmp _isr_ep2in   ; 0x28 EP2 IN
    .db 0
    ljmp _isr_ep2out  ; 0x2C EP2 OUT
    .db 0
    ljmp _isr_other   ; 0x30 EP3 IN
    .db 0
    ljmp _isr_other   ; 0x34 EP3 OUT
    .db 0
    ljmp _isr_other   ; 0x38 EP4 IN
    .db 0
    ljmp _isr_other   ; 0x3C EP4 OUT
    .db 0
    ljmp _isr_other   ; 0x40 EP5 IN
    .db 0
    ljmp _isr_other   ; 0x44 EP5 OUT
    .db 0
    ljmp _isr_other   ; 0x48 EP6 IN
    .db 0
    ljmp _isr_other   ; 0x4C EP6 OUT
    .db 0
    ljmp _isr_other   ; 0x50 EP7 IN
    .db 0
    ljmp _isr_other   ; 0x54 EP7 OUT
    .db 0
    .area CSEG (CODE)
    __endasm;
}

void main(void) {
    volatile unsigned int wait;

    /* Off the bus as the loader's device, on again as ours. */
    USBCS = DISCON | DISCOE | RENUM;
    for (wait = 0; wait < 2000; wait++) {
    }
    IN07VAL = 0x07;
    OUT07VAL = 0x07;
    IN07IRQ = 0xFF;
    OUT07IRQ = 0xFF;
    USBIRQ = 0xFF;
    IN07IEN = 0x06;
    OUT07IEN = 0x07;
    USBIEN = 0x01;
    USBBAV = 0x01;
    OUT1BC = 0;
    OUT2BC = 0;
    EXIF &= ~USBINT;
    EIE |= 0x01;
    EA = 1;
    USBCS = DISCOE | RENUM;

    for (;;) {
    }
}
