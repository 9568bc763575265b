/* Core test program: fills a table in XDATA from a 16-bit LCG, takes its
 * CRC-16/CCITT, bubble-sorts it in place and does some 32-bit and signed
 * arithmetic.  The test recomputes every result in C++ and reads the
 * globals through the linker map.  Ends in the SJMP $ at 0x3F00. */
#include <stdint.h>

__code __at(0x3F00) const uint8_t done_loop[2] = {0x80, 0xFE};

/* Fixed XDATA address: code and XDATA share one memory on the box, and the
 * build passes no --xram-loc. */
__xdata __at(0x2000) uint8_t table[64];

uint16_t crc;
uint8_t sorted_ok;
uint32_t product;
uint32_t quotient;
uint16_t remainder;
int16_t signed_div;

static uint16_t seed = 12345;

static uint8_t rnd(void) {
    seed = seed * 1103u + 12345u;
    return (uint8_t)(seed >> 8);
}

void main(void) {
    uint8_t i, j, t;
    for (i = 0; i < 64; ++i) table[i] = rnd();
    crc = 0xFFFF;
    for (i = 0; i < 64; ++i) {
        crc ^= (uint16_t)table[i] << 8;
        for (j = 0; j < 8; ++j) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    }
    for (i = 0; i < 63; ++i)
        for (j = 0; j < 63 - i; ++j)
            if (table[j] > table[j + 1]) {
                t = table[j];
                table[j] = table[j + 1];
                table[j + 1] = t;
            }
    sorted_ok = 1;
    for (i = 1; i < 64; ++i)
        if (table[i - 1] > table[i]) sorted_ok = 0;
    product = (uint32_t)crc * 40503u;
    quotient = product / 1000u;
    remainder = (uint16_t)(product % 1000u);
    signed_div = (int16_t)-12345 / (int16_t)((crc & 0xFF) | 1);
    ((void (*)(void))0x3F00)();
}
