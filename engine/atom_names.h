// Name of the shared MDB master's atom for an interface index: its count is
// the number of MDB-master families created on that interface, across
// processes.
#pragma once

#include <cstdint>
#include <string>

namespace vendlink {

std::string master_atom_name(uint32_t index);

}  // namespace vendlink
