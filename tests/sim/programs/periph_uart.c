/* Peripheral test program: echo on both serial ports at the firmware's
 * 9615 baud (Timer 1 8-bit auto-reload, TH1 = 0xB2, T1M, SMOD = 1), mode 3
 * with the ninth bit copied.  UART 0 is polled and echoes the byte as it
 * came; UART 1 is interrupt-driven and echoes it inverted. */
#include <stdint.h>

__sfr __at(0x87) PCON;
__sfr __at(0x89) TMOD;
__sfr __at(0x8B) TL1;
__sfr __at(0x8D) TH1;
__sfr __at(0x8E) CKCON;
__sfr __at(0x98) SCON0;
__sfr __at(0x99) SBUF0;
__sfr __at(0xA8) IE;
__sfr __at(0xC0) SCON1;
__sfr __at(0xC1) SBUF1;
__sfr __at(0xD8) EICON;
__sbit __at(0x8E) TR1;
__sbit __at(0x98) RI_0;
__sbit __at(0x99) TI_0;
__sbit __at(0x9A) RB8_0;
__sbit __at(0x9B) TB8_0;
__sbit __at(0xC0) RI_1;
__sbit __at(0xC1) TI_1;
__sbit __at(0xC2) RB8_1;
__sbit __at(0xC3) TB8_1;

__xdata __at(0x1000) volatile uint8_t echoed0;
__xdata __at(0x1001) volatile uint8_t echoed1;

void uart1_isr(void) __interrupt(7) {
    if (RI_1) {
        uint8_t c = SBUF1;
        TB8_1 = RB8_1;
        RI_1 = 0;
        SBUF1 = c ^ 0xFF;
        ++echoed1;
    }
    if (TI_1) TI_1 = 0;
}

void main(void) {
    echoed0 = 0;
    echoed1 = 0;
    TMOD |= 0x20;
    TH1 = 0xB2;
    TL1 = 0xB2;
    CKCON |= 0x10;
    PCON |= 0x80;
    EICON |= 0x80;
    SCON0 = 0xD0; /* mode 3, REN */
    SCON1 = 0xD0;
    TR1 = 1;
    IE = 0xC0; /* EA, ES1 */
    for (;;) {
        if (RI_0) {
            uint8_t c = SBUF0;
            TB8_0 = RB8_0;
            RI_0 = 0;
            SBUF0 = c;
            while (!TI_0)
                ;
            TI_0 = 0;
            ++echoed0;
        }
    }
}
