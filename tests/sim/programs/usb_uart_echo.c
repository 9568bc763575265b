/* Test program for the emulated box's serial pins: UART 0 at 9615 baud
 * (Timer 1 8-bit auto-reload, TH1 = 0xB2, Timer 1 at CLK/4, SMOD0 = 1),
 * mode 3, sends back every character it receives plus one, with the same
 * ninth bit.  Interrupt-driven; the main loop only waits.  It stays the
 * loader's device on the bus (no ReNumeration). */

__sfr __at(0x87) PCON;
__sfr __at(0x89) TMOD;
__sfr __at(0x8B) TL1;
__sfr __at(0x8D) TH1;
__sfr __at(0x8E) CKCON;
__sfr __at(0x98) SCON0;
__sfr __at(0x99) SBUF0;
__sbit __at(0x8E) TR1;
__sbit __at(0x98) RI_0;
__sbit __at(0x99) TI_0;
__sbit __at(0x9A) RB8_0;
__sbit __at(0x9B) TB8_0;
__sbit __at(0xAC) ES0;
__sbit __at(0xAF) EA;

/* One answer may wait while the previous one is still on the line. */
unsigned char sending, waiting, waiting_value;
__bit waiting_bit8;

void uart0_isr(void) __interrupt(4) {
    if (RI_0) {
        unsigned char c = SBUF0 + 1;
        __bit bit8 = RB8_0;
        RI_0 = 0;
        if (!sending) {
            TB8_0 = bit8;
            SBUF0 = c;
            sending = 1;
        } else {
            waiting_value = c;
            waiting_bit8 = bit8;
            waiting = 1;
        }
    }
    if (TI_0) {
        TI_0 = 0;
        sending = 0;
        if (waiting) {
            TB8_0 = waiting_bit8;
            SBUF0 = waiting_value;
            waiting = 0;
            sending = 1;
        }
    }
}

void main(void) {
    TMOD = 0x20;
    TH1 = 0xB2;
    TL1 = 0xB2;
    CKCON |= 0x10;
    PCON |= 0x80;
    SCON0 = 0xD0; /* mode 3, receiver on */
    TR1 = 1;
    ES0 = 1;
    EA = 1;
    for (;;) {
    }
}
