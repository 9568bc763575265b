// Exports of the Executive slave family (the PC as the vending machine).
#include "engine/last_error.h"
#include "roles/executive/exe_slave.h"

namespace vendlink {

RoleInstance<CEXESlave> &exe_slave_instance() {
    static RoleInstance<CEXESlave> instance;
    return instance;
}

namespace {

// The three sending exports: [kind, value] to the box.
uint32_t send(CEXESlave &role, uint8_t kind, uint8_t value) {
    if (!role.Send(kind, value)) {
        // The previous message never left: the box is not taking any.
        set_last_error(ENGINE_ERROR_QUEUE_FULL);
        return 0;
    }
    return 1;
}

}  // namespace
}  // namespace vendlink

using vendlink::CEXESlave;
using vendlink::exe_slave_instance;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL ExecutiveCreate(const EXECUTIVE_CONFIG *config) {
    return exe_slave_instance().create(config);
}

VENDLINK_API uint32_t VENDLINK_CALL ExecutiveDestroy(void) {
    return exe_slave_instance().destroy();
}

VENDLINK_API uint32_t VENDLINK_CALL ExecutiveControl(uint32_t status) {
    auto role = exe_slave_instance().get_or_fail();
    if (!role) return 0;
    return vendlink::send(*role, CEXESlave::kSetStatus, static_cast<uint8_t>(status));
}

VENDLINK_API uint32_t VENDLINK_CALL ExecutivePrice(uint32_t price) {
    auto role = exe_slave_instance().get_or_fail();
    if (!role) return 0;
    // Only a byte reaches the box; a larger price cut to its low byte
    // would charge the customer some other amount.
    if (price > 0xFF) {
        vendlink::set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    return vendlink::send(*role, CEXESlave::kSetPrice, static_cast<uint8_t>(price));
}

VENDLINK_API uint32_t VENDLINK_CALL ExecutiveVend(uint32_t result) {
    auto role = exe_slave_instance().get_or_fail();
    if (!role) return 0;
    return vendlink::send(*role, CEXESlave::kVendAnswer, static_cast<uint8_t>(result));
}

VENDLINK_API uint32_t VENDLINK_CALL ExecutiveGetDisplay(EXECUTIVE_DISPLAY *display) {
    auto role = exe_slave_instance().get_or_fail();
    if (!role) return 0;
    if (!display) {
        vendlink::set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    vendlink::ExeDisplay v;
    if (!role->TakeDisplay(&v)) return 0;  // nothing new: no error code
    display->nCredit = v.credit;
    display->nScaleFactor = v.scale_factor;
    display->nDecimalPoint = v.decimal_point;
    display->bExactChange = v.exact_change;
    display->abUndefined[0] = display->abUndefined[1] = display->abUndefined[2] = 0;
    return 1;
}

}  // extern "C"
