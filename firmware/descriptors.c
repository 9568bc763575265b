/*
 * descriptors.c - device, configuration and string descriptors.
 *
 * The table is compiled into its own code area (DSCR, see CMakeLists.txt),
 * which vectors.asm places directly after the USB jump table at an even
 * address: the USB core fetches descriptors through SUDPTR, and the build
 * check keeps every descriptor word-aligned.
 */
#include "descriptors.h"

#define EP_BULK      0x02u
#define EP_INTERRUPT 0x03u
#define EP_MAX       64u

#define BULK_OUT(n) { 7u, USB_DT_ENDPOINT, (n), EP_BULK, EP_MAX, 0u }
#define BULK_IN(n)  { 7u, USB_DT_ENDPOINT, 0x80u | (n), EP_BULK, EP_MAX, 0u }

const __code struct fw_descriptor_table fw_descriptors = {
    /* Device: vendor 0x0547; product 0x1002 is the built-in id, answered
     * while the EEPROM holds no device ID (bytes 12 and 13 both 0xFF). */
    {
        sizeof(struct usb_device_descriptor), USB_DT_DEVICE,
        0x0100u,            /* bcdUSB */
        0x00u, 0x00u, 0x00u,
        64u,                /* bMaxPacketSize0 */
        0x0547u,            /* idVendor */
        0x1002u,            /* idProduct */
        0x0001u,            /* bcdDevice */
        1u, 2u, 0u,         /* iManufacturer, iProduct, iSerialNumber */
        1u                  /* bNumConfigurations */
    },
    {
        {
            sizeof(struct usb_config_descriptor), USB_DT_CONFIG,
            sizeof(struct fw_configuration),    /* wTotalLength = 116 */
            1u,             /* bNumInterfaces */
            1u,             /* bConfigurationValue */
            0u,             /* iConfiguration */
            0xA0u,          /* bus powered, remote wakeup */
            0u              /* bMaxPower */
        },
        {
            sizeof(struct usb_interface_descriptor), USB_DT_INTERFACE,
            0u, 0u,         /* interface 0, alternate setting 0 */
            FW_ENDPOINT_COUNT,
            0xFFu, 0x00u, 0x00u, /* vendor-defined class */
            0u
        },
        {
            /* The host numbers its pipes in this order: pipes 0-6 are
             * EP1-EP7 OUT, pipe 7 is EP1 IN, pipes 8-13 are EP2-EP7 IN. */
            BULK_OUT(1u), BULK_OUT(2u), BULK_OUT(3u), BULK_OUT(4u),
            BULK_OUT(5u), BULK_OUT(6u), BULK_OUT(7u),
            { 7u, USB_DT_ENDPOINT, 0x81u, EP_INTERRUPT, EP_MAX, 1u },
            BULK_IN(2u), BULK_IN(3u), BULK_IN(4u), BULK_IN(5u), BULK_IN(6u), BULK_IN(7u)
        }
    },
    { sizeof(struct fw_string0), USB_DT_STRING, { 0x0409u } },
    { sizeof(struct fw_string1), USB_DT_STRING,
      { 'A', 'n', 'c', 'h', 'o', 'r', ' ', 'C', 'h', 'i', 'p', 's' } },
    { sizeof(struct fw_string2), USB_DT_STRING,
      { 'E', 'Z', '-', 'U', 'S', 'B', ' ', 'D', 'e', 'v', 'i', 'c', 'e' } },
    { 0u, 0u }
};

_Static_assert(sizeof(struct usb_device_descriptor) == 18, "device descriptor size");
_Static_assert(sizeof(struct usb_config_descriptor) == 9, "configuration descriptor size");
_Static_assert(sizeof(struct usb_interface_descriptor) == 9, "interface descriptor size");
_Static_assert(sizeof(struct usb_endpoint_descriptor) == 7, "endpoint descriptor size");
_Static_assert(sizeof(struct fw_configuration) == 0x74, "wTotalLength");
_Static_assert(sizeof(struct fw_string0) == 4, "string 0 size");
_Static_assert(sizeof(struct fw_string1) == 0x1A, "string 1 size");
_Static_assert(sizeof(struct fw_string2) == 0x1C, "string 2 size");
/* Every descriptor has an even length, so an even table start keeps each of
 * them word-aligned. */
_Static_assert(sizeof(struct fw_descriptor_table) % 2 == 0, "table length");

/* The RAM copy lives in XSEG, which the link places at 0x1B20 (below the
 * endpoint-buffer alias at 0x1B40).  Nothing clears XDATA at start-up, so
 * bytes the firmware does not write keep what the download put there. */
__xdata uint8_t fw_device_copy[sizeof(struct usb_device_descriptor)];

void fw_build_device_copy(void)
{
    const __code uint8_t *src = (const __code uint8_t *)&fw_descriptors.device;
    uint8_t i;

    for (i = 0; i < sizeof(struct usb_device_descriptor); ++i) {
        if (i != FW_DESC_ID_PRODUCT && i != FW_DESC_ID_PRODUCT + 1u)
            fw_device_copy[i] = src[i];
    }
}
