// Create and Destroy of the three MDB-master families.  They share one
// CMDBMaster in this process; the number of families created on an
// interface, across processes, is the count of the shared-master atom: the
// first Create (atom absent) starts the role thread, and the Destroy that
// gives back this process's last family stops it.  A process that finds the atom
// already held elsewhere starts no thread of its own, so two processes
// never drive one box's MDB master at once.
#include <memory>
#include <mutex>
#include <new>

#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "engine/last_error.h"
#include "roles/mdb_master/mdb_master.h"
#include "vendlink.h"

namespace vendlink {
namespace {

// Create and Destroy of the families one at a time; the instance pointer
// for the exports, which copy it under its own short lock.
std::mutex g_lifecycle_mutex;
std::mutex g_instance_mutex;
std::shared_ptr<CMDBMaster> g_master;
uint32_t g_atom_index = 0;  // interface of the latest Create
// Creates not yet destroyed in this process.  The atom counts them across
// processes; this count decides when this process's own role thread stops:
// with the atom alone, a process whose families were all destroyed while
// another process still held a reference kept its thread driving the box,
// with no client and no Destroy left that could stop it.
uint32_t g_local_refs = 0;

std::shared_ptr<CMDBMaster> current() {
    std::lock_guard lock(g_instance_mutex);
    return g_master;
}

uint32_t create(MasterFamily family, const MDB_MASTER_CONFIG *config) {
    if (!config) {
        set_last_error(ENGINE_ERROR_BAD_ARGUMENT);
        return 0;
    }
    std::lock_guard lifecycle(g_lifecycle_mutex);
    std::shared_ptr<CMDBMaster> master = current();
    if (!master) {
        try {
            master = std::make_shared<CMDBMaster>(config->nDevice);
        } catch (const std::bad_alloc &) {
            set_last_error(ENGINE_ERROR_NO_MEMORY);
            return 0;
        }
        std::lock_guard lock(g_instance_mutex);
        g_master = master;
    }
    master->Attach(family, *config);
    g_atom_index = config->nDevice;
    const std::string name = master_atom_name(g_atom_index);
    const bool first = atoms::find(name) == 0;
    atoms::add(name);
    ++g_local_refs;
    // The result does not tell whether the thread started (nor whether the
    // role's own start-up works out on it).
    if (first && !master->HasStarted()) master->CreateThread();
    return 1;
}

uint32_t destroy(MasterFamily family) {
    std::lock_guard lifecycle(g_lifecycle_mutex);
    std::shared_ptr<CMDBMaster> master = current();
    if (!master) {
        set_last_error(ENGINE_ERROR_NOT_CREATED);
        return 0;
    }
    const std::string name = master_atom_name(g_atom_index);
    if (const atoms::Atom a = atoms::find(name)) atoms::remove(a);
    master->Detach(family);
    if (g_local_refs > 0) --g_local_refs;
    if (g_local_refs != 0) return 1;  // other families of this process still use it
    master->StopSequence();
    master->PostThreadMessage(WM_QUIT);
    if (master->HasStarted()) master->WaitForEnd(Role::kThreadWait);
    std::lock_guard lock(g_instance_mutex);
    g_master.reset();
    return 1;
}

}  // namespace

std::shared_ptr<CMDBMaster> mdb_master_or_fail() {
    auto m = current();
    if (!m) set_last_error(ENGINE_ERROR_NOT_CREATED);
    return m;
}

}  // namespace vendlink

using vendlink::MasterFamily;

extern "C" {

VENDLINK_API uint32_t VENDLINK_CALL ReaderCreate(const MDB_MASTER_CONFIG *config) {
    return vendlink::create(MasterFamily::reader, config);
}
VENDLINK_API uint32_t VENDLINK_CALL AcceptorCreate(const MDB_MASTER_CONFIG *config) {
    return vendlink::create(MasterFamily::changer, config);
}
VENDLINK_API uint32_t VENDLINK_CALL BillCreate(const MDB_MASTER_CONFIG *config) {
    return vendlink::create(MasterFamily::bill, config);
}
VENDLINK_API uint32_t VENDLINK_CALL ReaderDestroy(void) {
    return vendlink::destroy(MasterFamily::reader);
}
VENDLINK_API uint32_t VENDLINK_CALL AcceptorDestroy(void) {
    return vendlink::destroy(MasterFamily::changer);
}
VENDLINK_API uint32_t VENDLINK_CALL BillDestroy(void) {
    return vendlink::destroy(MasterFamily::bill);
}

}  // extern "C"
