#include "tools/box_check.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "device/download_progress.h"
#include "device/usb_registry.h"
#include "vendlink.h"

namespace vendlink::tools {
namespace {

std::mutex g_mutex;
std::string g_remembered_key;

}  // namespace

bool download_with_progress(uint32_t index, uint32_t attempts, const char *indent, bool *reported) {
    const bool live = ::isatty(STDOUT_FILENO) != 0;
    *reported = false;
    set_download_observer([&](DownloadStage stage, uint32_t done, uint32_t total) {
        *reported = true;
        char text[96];
        switch (stage) {
            case DownloadStage::loading:
                if (!live && done != total) return;
                std::snprintf(text, sizeof text, "writing the firmware: %" PRIu32 " of %" PRIu32 " bytes",
                              done, total);
                break;
            case DownloadStage::starting: std::snprintf(text, sizeof text, "starting it"); break;
            case DownloadStage::waiting:
                if (!live && done != 1) return;
                std::snprintf(text, sizeof text,
                              "waiting for the box to come back with the firmware (%" PRIu32 " of %" PRIu32 ")",
                              done, total);
                break;
        }
        if (live)
            std::printf("\r%s%-76s", indent, text);
        else
            std::printf("%s%s\n", indent, text);
        std::fflush(stdout);
    });
    const bool ok = DownloadTarget(index, attempts) != 0;
    set_download_observer(nullptr);
    if (*reported && live) std::printf("\n");
    return ok;
}

bool runs_loader(uint32_t index) {
    usb::DeviceInfo info;
    return usb::resolve_index(index, &info) && info.product_id == VENDLINK_PRODUCT_LOADER;
}

int check_box(const char *who, uint32_t index) {
    usb::DeviceInfo info;
    if (!usb::resolve_index(index, &info)) {
        const size_t present = usb::list_boxes().size();
        std::fprintf(stderr,
                     "vendlink %s: no box at interface index %u (%zu box%s present; "
                     "'vendlink list' shows them)\n",
                     who, index, present, present == 1 ? "" : "es");
        return kExitNoBox;
    }
    std::shared_ptr<usb::Device> device;
    const usb::Result r = usb::open_box(index, &device);
    device.reset();
    if (r == usb::Result::ok) return kExitOk;
    if (r == usb::Result::access) {
        std::fprintf(stderr,
                     "vendlink %s: no permission to use the box at interface index %u (USB bus "
                     "%u, address %u).\n"
                     "  Install the udev rule that hands boxes to the plugdev group\n"
                     "  (packaging/70-vendlink.rules; 'cmake --install' puts it in\n"
                     "  <prefix>/lib/udev/rules.d, copy it to /etc/udev/rules.d otherwise),\n"
                     "  run 'sudo udevadm control --reload', add yourself to plugdev\n"
                     "  ('sudo usermod -aG plugdev $USER', then log in again) and plug the box\n"
                     "  in again.\n",
                     who, index, info.bus, info.address);
        return kExitNoPermission;
    }
    if (r == usb::Result::busy) {
        // A box serves one program at a time; taking it from a running one
        // would leave that one talking to nobody.
        std::fprintf(stderr,
                     "vendlink %s: box %u is in use by another program; end that program "
                     "first\n",
                     who, index);
        return kExitBusy;
    }
    if (r == usb::Result::no_device) {
        std::fprintf(stderr, "vendlink %s: the box at interface index %u went away\n", who, index);
        return kExitBoxGone;
    }
    std::fprintf(stderr, "vendlink %s: the box at interface index %u could not be opened (%s)\n",
                 who, index, usb::to_string(r));
    return kExitFailed;
}

int check_firmware(const char *who, uint32_t index) {
    if (const int code = check_box(who, index)) return code;
    if (runs_loader(index)) {
        std::fprintf(stderr,
                     "vendlink %s: the box at interface index %u runs no firmware yet; load it "
                     "with 'vendlink download %u'\n",
                     who, index, index);
        return kExitNoFirmware;
    }
    return kExitOk;
}

void remember_box(uint32_t index) {
    usb::DeviceInfo info;
    std::lock_guard lock(g_mutex);
    g_remembered_key = usb::resolve_index(index, &info) ? info.key : std::string();
}

bool box_still_there(uint32_t index) {
    usb::DeviceInfo info;
    if (!usb::resolve_index(index, &info)) return false;
    std::lock_guard lock(g_mutex);
    return g_remembered_key.empty() || info.key == g_remembered_key;
}

}  // namespace vendlink::tools
