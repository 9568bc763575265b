/*
 * delay.c - calibrated busy waits.
 *
 * Machine cycles are 4 clocks: 12 000 cycles per millisecond at 48 MHz.
 * Both loops use R6 and R7 only (callers treat them as clobbered), so they
 * may run in the main loop and inside an interrupt at the same time.
 */
#include "fw.h"

/* 6000 cycles including the call: one millisecond of a 24 MHz core, half a
 * millisecond at 48 MHz (the millisecond waits run it twice when CPUCS
 * bit 3 says the core runs at 48 MHz).
 * 4 (lcall) + 2 + 10 x (2 + 198 x 3 + 3) + 4 (ret) = 6000. */
void fw_delay_unit(void) __naked
{
    __asm
        mov     r6,#10
    00001$:
        mov     r7,#198
    00002$:
        djnz    r7,00002$
        djnz    r6,00001$
        ret
    __endasm;
}

/* The Executive master's pause between the answer to one byte and the next
 * byte: the vending machine needs the gap.
 * 4 (lcall) + 2 + 40 x (2 + 1 + 248 x 3 + 3) + 4 (ret) = 30010 cycles,
 * 2.5008 ms at 48 MHz. */
void fw_pause_2500us(void) __naked
{
    __asm
        mov     r6,#40
    00001$:
        mov     r7,#248
        nop
    00002$:
        djnz    r7,00002$
        djnz    r6,00001$
        ret
    __endasm;
}
