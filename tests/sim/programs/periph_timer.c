/* Peripheral test program: timer interrupts counted the firmware's way.
 * Timer 0 in 16-bit mode at CLK/12 is stopped and reloaded in its ISR
 * (0x10000 - 0xF830 = 2000 ticks); Timer 2 runs as T2CON = 0x01 (16-bit,
 * no reload) at CLK/4 and its ISR clears TF2.  Counts go to XDATA 0x1000. */
#include <stdint.h>

__sfr __at(0x88) TCON;
__sfr __at(0x89) TMOD;
__sfr __at(0x8A) TL0;
__sfr __at(0x8C) TH0;
__sfr __at(0x8E) CKCON;
__sfr __at(0xA8) IE;
__sfr __at(0xC8) T2CON;
__sfr __at(0xCC) TL2;
__sfr __at(0xCD) TH2;
__sbit __at(0x8C) TR0;
__sbit __at(0xCA) TR2;
__sbit __at(0xCF) TF2;

__xdata __at(0x1000) volatile uint16_t t0_count;
__xdata __at(0x1002) volatile uint8_t t2_count;

void timer0_isr(void) __interrupt(1) {
    TR0 = 0;
    TH0 = 0xF8;
    TL0 = 0x30;
    TR0 = 1;
    ++t0_count;
}

void timer2_isr(void) __interrupt(5) {
    TF2 = 0;
    ++t2_count;
}

void main(void) {
    t0_count = 0;
    t2_count = 0;
    CKCON = (CKCON & ~0x08) | 0x20; /* T0 at CLK/12, T2 at CLK/4 */
    TMOD |= 0x01;
    TH0 = 0xF8;
    TL0 = 0x30;
    T2CON = 0x01;
    TH2 = 0;
    TL2 = 0;
    IE = 0xA2; /* EA, ET2, ET0 */
    TR0 = 1;
    TR2 = 1;
    for (;;)
        ;
}
