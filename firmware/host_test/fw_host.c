/*
 * fw_host.c - the firmware's engines and USB side, built for the host, with
 * a small model of the chip around them: UART transmit log, timers that
 * fire when a test says so, endpoints with "armed" state, and a serial
 * EEPROM behind the I2C controller.
 *
 * One translation unit: the firmware's files are included here so that
 * their SFR and state variables exist once and the reset below can reach
 * their file-local state.
 */
#include "fw_host_shim.h"

#include "../usb.c"
#include "../eeprom.c"
#include "../mdb.c"
#include "../executive.c"
#include "../descriptors.c"

#include <string.h>

#include "fw_host.h"

uint8_t fw_test_xmem[65536];
uint8_t fw_test_eeprom[256];
int fw_test_eeprom_present;
int fw_test_pauses;

/* ---- UARTs ---------------------------------------------------------------- */
#define LOG_MAX 512
static uint16_t uart_log[2][LOG_MAX];
static int uart_log_len[2];
static int uart_busy[2];

void fw_test_uart_send(int uart, uint8_t value)
{
    uint8_t ninth = uart == 0 ? TB8_0 : TB8_1;

    if (uart_log_len[uart] < LOG_MAX)
        uart_log[uart][uart_log_len[uart]++] = (uint16_t)(value | (ninth ? 0x100u : 0u));
    uart_busy[uart] = 1;
}

static void uart_interrupt(int uart)
{
    if (uart == 0) {
        if (ES0 && (RI_0 || TI_0))
            fw_uart0_isr();
    } else {
        if (ES1 && (RI_1 || TI_1))
            fw_uart1_isr();
    }
}

void fw_test_uart_rx(int uart, uint8_t value, int ninth)
{
    if (uart == 0) {
        SBUF0 = value;
        RB8_0 = ninth ? 1 : 0;
        RI_0 = 1;
    } else {
        SBUF1 = value;
        RB8_1 = ninth ? 1 : 0;
        RI_1 = 1;
    }
    uart_interrupt(uart);
}

int fw_test_uart_tx_done(int uart)
{
    if (!uart_busy[uart])
        return 0;
    uart_busy[uart] = 0;
    if (uart == 0)
        TI_0 = 1;
    else
        TI_1 = 1;
    uart_interrupt(uart);
    return 1;
}

int fw_test_uart_sent(int uart, uint16_t *out, int max)
{
    int n = uart_log_len[uart] < max ? uart_log_len[uart] : max;

    memcpy(out, uart_log[uart], (size_t)n * sizeof(uint16_t));
    uart_log_len[uart] = 0;
    return n;
}

/* ---- timers --------------------------------------------------------------- */
int fw_test_timer0_expire(void)
{
    if (!TR0)
        return 0;
    TF0 = 1;
    if (ET0) {
        TF0 = 0;   /* cleared by the core when it takes the vector */
        fw_message_end_isr();
    }
    return 1;
}

int fw_test_timer2_expire(void)
{
    if (!TR2)
        return 0;
    TF2 = 1;
    if (ET2)
        fw_answer_timeout_isr();
    return 1;
}

int fw_test_timer0_running(void) { return TR0; }
int fw_test_timer2_running(void) { return TR2; }
unsigned fw_test_timer2_reload(void) { return (unsigned)(TH2 << 8 | TL2); }
unsigned fw_test_timer0_reload(void) { return (unsigned)(TH0 << 8 | TL0); }
int fw_test_timer1_running(void) { return TR1; }
int fw_test_uart_enabled(int uart) { return uart == 0 ? ES0 : ES1; }

/* ---- USB endpoints ------------------------------------------------------- */
#define IN_IDLE 0xFFu   /* IN byte count while nothing is armed */

int fw_test_in_busy(unsigned ep)
{
    return fw_test_xmem[IN_BC_ADDR(ep)] != IN_IDLE;
}

int fw_test_out_armed(int ep)
{
    return fw_test_xmem[OUT_BC_ADDR(ep)] == 0u;
}

int fw_test_usb_out(int ep, const uint8_t *data, int length)
{
    if (!fw_test_out_armed(ep))
        return 0;   /* the host's write would wait */
    memcpy(&fw_test_xmem[OUT_BUF_ADDR(ep)], data, (size_t)length);
    fw_test_xmem[OUT_BC_ADDR(ep)] = (uint8_t)length;
    switch (ep) {
    case 1: fw_command_isr(); break;
    case 2: fw_slave_reply2_isr(); break;
    case 3: fw_slave_reply3_isr(); break;
    case 4: fw_slave_reply4_isr(); break;
    case 5: fw_ep5_out_isr(); break;
    case 6: fw_ep6_out_isr(); break;
    case 7: fw_master_send_isr(); break;
    default: break;
    }
    return 1;
}

int fw_test_usb_in(int ep, uint8_t *data)
{
    uint8_t n = fw_test_xmem[IN_BC_ADDR(ep)];

    if (n == IN_IDLE)
        return -1;
    memcpy(data, &fw_test_xmem[IN_BUF_ADDR(ep)], n);
    fw_test_xmem[IN_BC_ADDR(ep)] = IN_IDLE;
    exe_slave_idle();   /* the main loop runs between interrupts */
    return n;
}

uint8_t *fw_test_xdata(unsigned address) { return &fw_test_xmem[address]; }

void fw_test_usb_bus_reset(void)
{
    fw_usb_reset_isr();
}

int fw_test_setup(const uint8_t request[8])
{
    memcpy(&fw_test_xmem[0x7FE8], request, 8);
    fw_test_xmem[IN_BC_ADDR(0)] = IN_IDLE;
    fw_test_xmem[0x7FB4] = 0;   /* EP0CS: not stalled, IN0 free */
    fw_test_xmem[0x7FD4] = 0;
    fw_test_xmem[0x7FD5] = 0;
    fw_sudav_isr();
    if (setup_pending) {
        setup_pending = 0;
        fw_setup_command();
    }
    return (fw_test_xmem[0x7FB4] & EP0CS_STALL) ? -1 : 0;
}

unsigned fw_test_sudptr(void) { return (unsigned)(fw_test_xmem[0x7FD4] << 8 | fw_test_xmem[0x7FD5]); }
unsigned fw_test_descriptor_address(int which)
{
    /* 0: built-in device descriptor; 1: first configuration (as the
     * firmware stores code addresses: their low 16 bits). */
    return which == 0 ? (uint16_t)(uintptr_t)&fw_descriptors.device
                      : (uint16_t)(uintptr_t)&fw_descriptors.configuration;
}

/* ---- EEPROM behind the I2C controller ------------------------------------
 * One byte moves per poll of the firmware's wait loop (fw_delay_unit). */
enum { BUS_IDLE, BUS_WORD_ADDRESS, BUS_WRITE, BUS_READ };
static int bus_phase;
static uint8_t bus_pointer;

static void i2c_byte_done(uint8_t ack)
{
    fw_test_xmem[0x7FA5] = (uint8_t)((fw_test_xmem[0x7FA5] & ~(I2CS_ACK | I2CS_BERR)) | I2CS_DONE
                                     | (ack ? I2CS_ACK : 0u));
    fw_i2c_isr();
    fw_test_xmem[0x7FA5] &= (uint8_t)~(I2CS_STOP | I2CS_START);   /* sent at once */
    if (i2c_state == I2C_IDLE)
        bus_phase = BUS_IDLE;
}

void fw_delay_unit(void)
{
    uint8_t dat = fw_test_xmem[0x7FA6];
    uint8_t state = i2c_state;

    if (state == I2C_IDLE || state >= I2C_BUS_ERROR)
        return;
    switch (bus_phase) {
    case BUS_IDLE:   /* the device address went out after START */
        if (!fw_test_eeprom_present) {
            i2c_byte_done(0);
        } else if (dat == 0xA0u) {
            bus_phase = BUS_WORD_ADDRESS;
            i2c_byte_done(1);
        } else {
            bus_phase = BUS_READ;
            i2c_byte_done(1);
        }
        break;
    case BUS_WORD_ADDRESS:
        bus_pointer = dat;
        bus_phase = BUS_WRITE;
        i2c_byte_done(1);
        break;
    case BUS_WRITE:
        fw_test_eeprom[bus_pointer++] = dat;
        i2c_byte_done(1);
        break;
    case BUS_READ:
        fw_test_xmem[0x7FA6] = fw_test_eeprom[bus_pointer++];
        i2c_byte_done(0);
        break;
    default:
        break;
    }
}

void fw_pause_2500us(void)
{
    ++fw_test_pauses;
}

/* ---- reset: the state start-up leaves behind ------------------------------ */
void fw_test_boot(void)
{
    int i;

    memset(fw_test_xmem, 0, sizeof fw_test_xmem);
    memset(fw_test_eeprom, 0, sizeof fw_test_eeprom);
    for (i = 0; i < 8; ++i)
        fw_test_xmem[IN_BC_ADDR(i)] = IN_IDLE;
    uart_log_len[0] = uart_log_len[1] = 0;
    uart_busy[0] = uart_busy[1] = 0;
    bus_phase = BUS_IDLE;
    bus_pointer = 0;
    fw_test_pauses = 0;
    fw_test_eeprom_present = 1;

    /* Internal RAM cleared. */
    mode_set = 0; setup_pending = 0; main_work = 0; remote_wakeup = 0; usb_sleep = 0;
    device_descriptor = 0; self_powered = 0; configuration = 0; alt_setting = 0;
    i2c_state = 0; i2c_address = 0; i2c_length = 0; i2c_index = 0; i2c_buffer = 0;
    rx_count = 0; send_index = 0; master_length = 0; ep7_held = 0;
    slave_select = 0; reply_ready = 0; reply_device = 0; reply_index = 0;
    reply_length = 0; changer_hold = 0; answer_count = 0; master_byte0 = 0;
    slave_index = 0; slave_collect = 0; changer_held_index = 0; changer_drop_reply = 0;
    changer_done = 0;
    master_sending = 0;
    exe_status = 0; exe_price = 0; exe_state = 0; exe_byte0 = 0; exe_current = 0;
    exe_sending = 0; exe_held_length = 0; exe_vend_held = 0; exe_vend_first = 0;
    TR0 = TF0 = TR1 = TR2 = TF2 = 0;
    RI_0 = RB8_0 = TB8_0 = RI_1 = RB8_1 = TB8_1 = 0;
    TI_0 = TI_1 = 1;    /* SCONn = 0xD2 sets TI */
    TH0 = TL0 = TH2 = TL2 = 0;
    ES0 = ES1 = 0;
    ET0 = ET2 = 1;
    EA = 1;

    usb_init();
    mdb_init();
    exe_init();
    i2c_init();
    remote_wakeup = 1;
    device_descriptor = (uint16_t)(uintptr_t)&fw_descriptors.device;
}

uint8_t fw_test_mode_set(void) { return mode_set; }
