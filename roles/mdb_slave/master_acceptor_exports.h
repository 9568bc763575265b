#pragma once

#include "engine/role_instance.h"
#include "roles/mdb_slave/mdb_coinpad.h"

namespace vendlink {

// The process's one coin changer emulation.
RoleInstance<CMDBCoinpad> &coinpad_instance();

}  // namespace vendlink
