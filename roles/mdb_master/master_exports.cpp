// Create and Destroy of the three MDB-master families.  They share one
// CMDBMaster in this process; the number of families created on an
// interface, across processes, is the count of the shared-master atom: the
// first Create (atom absent) starts the role thread, and the Destroy that
// gives back this process's last family stops it.
//
// Every Create's reference is remembered with the family and the atom it
// was taken on, and Destroy gives back exactly that reference: giving back
// "the latest Create's" atom instead leaked a count on the first interface
// for good whenever two families named different ones, and from then on
// every Create there started nothing.  Because of that:
//  - all families of a process run on one box: a Create naming another
//    interface while the role exists is refused (ENGINE_ERROR_OTHER_BOX);
//    it would otherwise be counted on one box and polled on another;
//  - a Create that finds the interface's count held by another process (or
//    left behind by one that died) is refused with ENGINE_ERROR_BUSY
//    instead of reporting success for a device nothing will poll; so a
//    process never holds a reference without running the master, and its
//    Destroy can never stop another process's master;
//  - a Destroy of a family with no Create left in this process is refused
//    (ENGINE_ERROR_NOT_CREATED): counting it against another family's
//    reference stopped the role while that family was still polled.
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "engine/atom_names.h"
#include "engine/global_atom.h"
#include "engine/last_error.h"
#include "roles/mdb_master/mdb_master.h"
#include "vendlink.h"

namespace vendlink {
namespace {

// One Create not yet destroyed.
struct Reference {
    MasterFamily family;
    uint32_t index;  // the interface whose atom counts it
    bool counted;    // the atom took the reference (false: no usable table)
};

// Create and Destroy of the families one at a time; the instance pointer
// for the exports, which copy it under its own short lock.
std::mutex g_lifecycle_mutex;
std::mutex g_instance_mutex;
std::shared_ptr<CMDBMaster> g_master;
// This process's Creates not yet destroyed, oldest first.  They decide
// when this process's own role thread stops; the atom counts across
// processes.
std::vector<Reference> g_references;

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
    const uint32_t index = config->nDevice;
    std::shared_ptr<CMDBMaster> master = current();
    if (master && master->interface_index() != index) {
        set_last_error(ENGINE_ERROR_OTHER_BOX);
        return 0;
    }
    const std::string name = master_atom_name(index);
    // Our own references are all on this interface (see above): any
    // further count belongs to another process.
    if (g_references.empty() && atoms::count(name) != 0) {
        set_last_error(ENGINE_ERROR_BUSY);
        return 0;
    }
    if (!master) {
        try {
            master = std::make_shared<CMDBMaster>(index);
            g_references.reserve(8);
        } catch (const std::bad_alloc &) {
            set_last_error(ENGINE_ERROR_NO_MEMORY);
            return 0;
        }
        std::lock_guard lock(g_instance_mutex);
        g_master = master;
    }
    master->Attach(family, *config);
    const bool counted = atoms::add(name) != 0;
    try {
        g_references.push_back({family, index, counted});
    } catch (const std::bad_alloc &) {
        if (counted) atoms::remove(atoms::find(name));
        set_last_error(ENGINE_ERROR_NO_MEMORY);
        return 0;
    }
    // The result does not tell whether the thread started (nor whether the
    // role's own start-up works out on it).
    if (!master->HasStarted()) master->CreateThread();
    return 1;
}

uint32_t destroy(MasterFamily family) {
    std::lock_guard lifecycle(g_lifecycle_mutex);
    std::shared_ptr<CMDBMaster> master = current();
    auto ref = std::find_if(g_references.rbegin(), g_references.rend(),
                            [family](const Reference &r) { return r.family == family; });
    if (!master || ref == g_references.rend()) {
        set_last_error(ENGINE_ERROR_NOT_CREATED);
        return 0;
    }
    const Reference taken = *ref;
    g_references.erase(std::next(ref).base());
    if (taken.counted) {
        if (const atoms::Atom a = atoms::find(master_atom_name(taken.index))) atoms::remove(a);
    }
    master->Detach(family);
    if (!g_references.empty()) return 1;  // other families of this process still use it
    // A master whose thread never started never selected the mode: the
    // stop is not ours to send (another program may run the box).
    if (master->HasStarted()) {
        master->StopSequence();
        master->PostThreadMessage(WM_QUIT);
        master->WaitForEnd(Role::kThreadWait);
    }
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
