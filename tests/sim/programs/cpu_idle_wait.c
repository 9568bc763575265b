/* Core test program for idle skipping: the main loop waits in
 * `while (!flag);` for the timer 0 interrupt, which the test raises from a
 * scheduled peripheral event.  Ends in the SJMP $ at 0x3F00. */
#include <stdint.h>

__sfr __at(0xA8) IE;

__code __at(0x3F00) const uint8_t done_loop[2] = {0x80, 0xFE};

volatile uint8_t flag;
volatile uint8_t ticks;
uint8_t waited;

void timer0_isr(void) __interrupt(1) {
    ++ticks;
    if (ticks == 3) flag = 1;
}

void main(void) {
    IE = 0x82; /* EA, ET0 */
    while (!flag)
        ;
    waited = ticks;
    ((void (*)(void))0x3F00)();
}
