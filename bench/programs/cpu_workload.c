/* CPU workload for bench_cpu_vs_ucsim: a mix of what the box's firmware
 * does a lot of - table-free CRC-16 over XDATA, byte shuffling through
 * pointers, 16-bit multiply/divide, bit tests - repeated ROUNDS times.
 * When done the program calls the idle loop at DONE_ADDR (0x3F00), where
 * both emulators stop; the results are left in IRAM for cross-checking. */
#include <stdint.h>

#define ROUNDS 20
#define N 128

/* SJMP $ at a fixed address: the stop point. */
__code __at(0x3F00) const uint8_t done_loop[2] = {0x80, 0xFE};

/* XDATA at fixed addresses: the box's code and XDATA are one memory, and
 * the build passes no --xram-loc, so nothing may land in SDCC's default
 * XSEG at 0x0000 (its start-up code would clear the program). */
__xdata __at(0x2000) uint8_t buf[N];
__xdata __at(0x2100) uint8_t sorted[N];

/* Results (IRAM, read back by the benchmark). */
volatile __data uint16_t crc_result;
volatile __data uint16_t arith_result;
volatile __data uint8_t sort_check;
volatile __data uint8_t bits_result;

static uint16_t seed;

static uint8_t next_random(void) {
    seed = seed * 25173u + 13849u;
    return (uint8_t)(seed >> 8);
}

static uint16_t crc16(const __xdata uint8_t *p, uint8_t n) {
    uint16_t crc = 0xFFFF;
    while (n--) {
        uint8_t i;
        crc ^= *p++;
        for (i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : (crc >> 1);
    }
    return crc;
}

static void insertion_sort(__xdata uint8_t *a, uint8_t n) {
    uint8_t i, j, v;
    for (i = 1; i < n; ++i) {
        v = a[i];
        for (j = i; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
        a[j] = v;
    }
}

static uint16_t arith(uint16_t x) {
    uint8_t i;
    uint16_t acc = 1;
    for (i = 0; i < 16; ++i) {
        acc = acc * 3u + x;
        acc ^= acc / (uint16_t)(i + 7);
        x = (uint16_t)(x + (acc % 251u));
    }
    return acc;
}

void main(void) {
    uint8_t round, i, ones;
    seed = 1;
    crc_result = 0;
    arith_result = 0;
    bits_result = 0;
    for (round = 0; round < ROUNDS; ++round) {
        for (i = 0; i < N; ++i) buf[i] = next_random();
        crc_result ^= crc16(buf, N);
        for (i = 0; i < N; ++i) sorted[i] = buf[i];
        insertion_sort(sorted, N);
        arith_result += arith(crc_result);
        ones = 0;
        for (i = 0; i < N; ++i) {
            uint8_t v = buf[i];
            while (v) {
                ones += v & 1;
                v >>= 1;
            }
        }
        bits_result += ones;
    }
    sort_check = 1;
    for (i = 1; i < N; ++i)
        if (sorted[i - 1] > sorted[i]) sort_check = 0;
    ((void (*)(void))0x3F00)();
}
