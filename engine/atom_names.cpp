#include "engine/atom_names.h"

#include <cstdio>

namespace vendlink {

std::string master_atom_name(uint32_t index) {
    char name[40];
    std::snprintf(name, sizeof name, "Vendlink_MDBMaster_%05u", index);
    return name;
}

}  // namespace vendlink
