#include "engine/global_atom.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

namespace vendlink::atoms {
namespace {

// The objects live where glibc's shm_open puts them.  We open them by path so
// that creation can be published with link(), which shm_open cannot do.
constexpr char kShmDir[] = "/dev/shm/";
constexpr char kDefaultPrefix[] = "vendlink-atoms-";

constexpr uint32_t kMagic = 0x4D544156;  // "VATM"
constexpr uint32_t kVersion = 1;

// Longest table object name we accept, leaving room for the temporary suffix
// within NAME_MAX.
constexpr std::size_t kMaxObjectName = 200;

// Crash safety rests on this layout: a slot is in use exactly while its count
// is nonzero, and the count is only ever changed by one aligned 32-bit store.
// add() writes the name into a free slot first and then stores count 1 with
// release order; a process killed before that store leaves a free slot with
// some bytes in it, which nobody reads.  Decrements are single stores too.
// So whatever instruction a killed process stopped at, the table is valid.
struct Entry {
    uint32_t count;                 // references; 0 = free slot
    char name[kMaxNameLength + 1];  // NUL-terminated; meaningful while count > 0
};

struct Table {
    uint32_t magic;  // stored last when a table is created
    uint32_t version;
    uint32_t capacity;
    uint32_t entry_size;
    pthread_mutex_t mutex;  // robust, process-shared
    Entry entries[kCapacity];
};

static_assert(std::is_standard_layout_v<Table> && std::is_trivially_copyable_v<Table>);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(alignof(Entry) >= std::atomic_ref<uint32_t>::required_alignment);
static_assert(kCapacity <= 0x10000u - kFirstAtom);

uint32_t load(uint32_t &word, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<uint32_t>(word).load(order);
}

void store(uint32_t &word, uint32_t value, std::memory_order order = std::memory_order_relaxed) {
    std::atomic_ref<uint32_t>(word).store(value, order);
}

// The mapping of this process.  Operations hold `mu` shared while they use
// `table`; the testing hook that switches tables holds it exclusively, so a
// mapping is never unmapped under a running call.  Allocated once and never
// destroyed, so calls from threads still running at exit stay valid.
struct State {
    std::shared_mutex mu;
    std::string name;      // empty: the default per-user name
    bool invalid = false;  // the testing hook was given an unusable name
    Table *table = nullptr;
};

State &state() {
    static State *s = new State;
    return *s;
}

std::string object_name(const State &s) {
    if (s.invalid) return {};  // fails valid_object_name()
    if (!s.name.empty()) return s.name;
    return kDefaultPrefix + std::to_string(geteuid());
}

bool valid_object_name(const std::string &name) {
    return !name.empty() && name.size() <= kMaxObjectName && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != "." && name != "..";
}

// Maps an opened table object after checking that it is ours alone and
// complete.  Anything else may have been planted by another user (or be a
// leftover of an incompatible build), so it is refused rather than repaired.
Table *map_checked(int fd) {
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                    (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
                    st.st_size == static_cast<off_t>(sizeof(Table));
    if (!ok) {
        close(fd);
        return nullptr;
    }
    void *p = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return nullptr;
    auto *t = static_cast<Table *>(p);
    if (load(t->magic, std::memory_order_acquire) != kMagic || load(t->version) != kVersion ||
        load(t->capacity) != kCapacity || load(t->entry_size) != sizeof(Entry)) {
        munmap(p, sizeof(Table));
        return nullptr;
    }
    return t;
}

enum class Created { published, lost_race, failed };

// Builds a complete table under a private temporary name and publishes it
// with link(), which fails with EEXIST when another process got there first.
// Nobody can therefore open a table whose mutex is not yet initialised.
Created create_table(const std::string &path, Table **out) {
    static std::atomic<unsigned> serial{0};
    const std::string tmp = path + ".tmp." + std::to_string(getpid()) + "." +
                            std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Created::failed;
    // The umask can only take bits away from 0600, but make the mode exact.
    void *p = MAP_FAILED;
    if (fchmod(fd, 0600) == 0 && ftruncate(fd, sizeof(Table)) == 0)
        p = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
        unlink(tmp.c_str());
        return Created::failed;
    }
    auto *t = static_cast<Table *>(p);  // zero-filled by ftruncate
    t->version = kVersion;
    t->capacity = kCapacity;
    t->entry_size = sizeof(Entry);
    pthread_mutexattr_t attr;
    bool ok = pthread_mutexattr_init(&attr) == 0;
    if (ok) {
        ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
             pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
             pthread_mutex_init(&t->mutex, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
    }
    if (!ok) {
        munmap(p, sizeof(Table));
        unlink(tmp.c_str());
        return Created::failed;
    }
    store(t->magic, kMagic, std::memory_order_release);

    const int rc = link(tmp.c_str(), path.c_str());
    const int err = errno;
    unlink(tmp.c_str());
    if (rc == 0) {
        *out = t;
        return Created::published;
    }
    pthread_mutex_destroy(&t->mutex);
    munmap(p, sizeof(Table));
    return err == EEXIST ? Created::lost_race : Created::failed;
}

Table *open_table(const std::string &object) {
    if (!valid_object_name(object)) return nullptr;
    const std::string path = kShmDir + object;
    // A few rounds cover losing the creation race and the winner's table being
    // removed by hand before we open it.
    for (int round = 0; round < 4; ++round) {
        const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) return map_checked(fd);
        if (errno != ENOENT) return nullptr;
        Table *t = nullptr;
        switch (create_table(path, &t)) {
            case Created::published: return t;
            case Created::lost_race: continue;
            case Created::failed: return nullptr;
        }
    }
    return nullptr;
}

bool lock_table(Table *t) {
    int rc = pthread_mutex_lock(&t->mutex);
    if (rc == EOWNERDEAD) {
        // The previous holder died, possibly inside an update.  Every update is
        // a single store (see Entry), so the table is consistent as it stands and
        // only the mutex needs to be declared usable again.
        rc = pthread_mutex_consistent(&t->mutex);
        if (rc != 0) {
            pthread_mutex_unlock(&t->mutex);
            return false;
        }
    }
    return rc == 0;
}

// The mapped table with `lock` holding the state shared, or nullptr when the
// table cannot be used.
Table *acquire(std::shared_lock<std::shared_mutex> &lock) {
    State &s = state();
    for (bool tried_open = false;; tried_open = true) {
        lock = std::shared_lock(s.mu);
        if (s.table != nullptr || tried_open) return s.table;
        lock.unlock();
        // Not mapped yet, or refused earlier: try (again) to open it, so that a
        // process recovers once a bad object has been removed by hand.
        std::unique_lock exclusive(s.mu);
        if (s.table == nullptr) s.table = open_table(object_name(s));
    }
}

// Runs f(table) with the table mapped and its mutex held; `failed` when the
// table cannot be used.
template <class R, class F>
R with_locked_table(R failed, F &&f) {
    std::shared_lock<std::shared_mutex> lock;
    Table *t = acquire(lock);
    if (t == nullptr || !lock_table(t)) return failed;
    R result = f(*t);
    pthread_mutex_unlock(&t->mutex);
    return result;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= kMaxNameLength &&
           name.find('\0') == std::string_view::npos;
}

// Bounded by the slot's size even if a broken writer left no terminator.
bool same_name(const Entry &e, std::string_view name) {
    if (strnlen(e.name, sizeof e.name) != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (ascii_lower(e.name[i]) != ascii_lower(name[i])) return false;
    return true;
}

// Slot holding `name`, or kCapacity.  Caller holds the mutex.
std::size_t find_slot(Table &t, std::string_view name) {
    for (std::size_t i = 0; i < kCapacity; ++i)
        if (load(t.entries[i].count) != 0 && same_name(t.entries[i], name)) return i;
    return kCapacity;
}

Atom atom_of(std::size_t slot) { return static_cast<Atom>(kFirstAtom + slot); }

}  // namespace

Atom add(std::string_view name) {
    if (!valid_name(name)) return 0;
    return with_locked_table<Atom>(0, [name](Table &t) -> Atom {
        std::size_t slot = find_slot(t, name);
        if (slot != kCapacity) {
            Entry &e = t.entries[slot];
            const uint32_t n = load(e.count);
            if (n == UINT32_MAX) return 0;
            store(e.count, n + 1);
            return atom_of(slot);
        }
        for (slot = 0; slot < kCapacity; ++slot) {
            Entry &e = t.entries[slot];
            if (load(e.count) != 0) continue;
            std::memset(e.name, 0, sizeof e.name);
            std::memcpy(e.name, name.data(), name.size());
            // Publishes the slot; the release keeps the name stores before it.
            store(e.count, 1, std::memory_order_release);
            return atom_of(slot);
        }
        return 0;  // full
    });
}

Atom find(std::string_view name) {
    if (!valid_name(name)) return 0;
    return with_locked_table<Atom>(0, [name](Table &t) -> Atom {
        const std::size_t slot = find_slot(t, name);
        return slot == kCapacity ? Atom{0} : atom_of(slot);
    });
}

bool remove(Atom atom) {
    if (atom < kFirstAtom || static_cast<std::size_t>(atom - kFirstAtom) >= kCapacity) return false;
    const std::size_t slot = atom - kFirstAtom;
    return with_locked_table<bool>(false, [slot](Table &t) {
        Entry &e = t.entries[slot];
        const uint32_t n = load(e.count);
        if (n == 0) return false;
        store(e.count, n - 1);
        return true;
    });
}

uint32_t count(std::string_view name) {
    if (!valid_name(name)) return 0;
    return with_locked_table<uint32_t>(0, [name](Table &t) -> uint32_t {
        const std::size_t slot = find_slot(t, name);
        return slot == kCapacity ? 0 : load(t.entries[slot].count);
    });
}

void set_table_name_for_testing(const std::string &name) {
    State &s = state();
    std::unique_lock lock(s.mu);
    if (s.table != nullptr) munmap(s.table, sizeof(Table));
    s.table = nullptr;
    s.name = name;
    // An invalid name must not silently fall back to the real table.
    s.invalid = !name.empty() && !valid_object_name(name);
}

std::string table_name_for_testing() {
    State &s = state();
    std::shared_lock lock(s.mu);
    return object_name(s);
}

bool lock_table_for_testing() {
    std::shared_lock<std::shared_mutex> lock;
    Table *t = acquire(lock);
    return t != nullptr && lock_table(t);  // deliberately never unlocked
}

}  // namespace vendlink::atoms
