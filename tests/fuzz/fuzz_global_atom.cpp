// The global atom table (engine/global_atom.h) with entries that another
// process of the user wrote: the table is shared memory every process of
// the user maps and writes, so whatever a broken or killed writer left in
// the slots (a name without its terminator, any count, two spellings of
// one name) is input here.  The harness maps the table object of its own
// (a test name with the pid in it) beside the library and fills the
// entries before each run; the header and the mutex stay the library's.
//
// Input: a byte n % 16, then n planted slots (slot number 2 bytes % 512,
// count selector byte: 0, 1, UINT32_MAX or the next 4 bytes; name length
// 2 bytes % 257, the name bytes: 256 of them leave no terminator), then
// operations, each an opcode byte % 4: add, find, count (each with a name:
// length 2 bytes % 300, the bytes) or remove (atom 2 bytes).
// Checks: invalid names and atoms are refused; an added name is then found
// under the atom add returned, with at least one reference.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/global_atom.h"
#include "fuzz_input.h"

using namespace vendlink;
using vendlink::fuzz::Bytes;

namespace {

// The table's layout (docs/atoms.md): magic, version, capacity and entry
// size, the mutex, then the slots, each a 32-bit count and 256 name bytes.
constexpr size_t kNameBytes = atoms::kMaxNameLength + 1;
constexpr size_t kEntryBytes = 4 + kNameBytes;
constexpr size_t kEntriesAt = 4 * sizeof(uint32_t) + sizeof(pthread_mutex_t);
constexpr size_t kTableBytes = kEntriesAt + atoms::kCapacity * kEntryBytes;

class Table {
public:
    Table() : name_("vendlink-fuzz-atoms-" + std::to_string(::getpid())) {
        // A table of an earlier process with our id is a leftover.
        ::unlink(("/dev/shm/" + name_).c_str());
        atoms::set_table_name_for_testing(name_);
        atoms::count("made");  // the library creates the object
        const int fd = ::open(("/dev/shm/" + name_).c_str(), O_RDWR | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(kTableBytes)) {
            std::fprintf(stderr, "fuzz_global_atom: the table's layout is not the one expected\n");
            std::abort();
        }
        void *p = ::mmap(nullptr, kTableBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) std::abort();
        entries_ = static_cast<uint8_t *>(p) + kEntriesAt;
    }
    ~Table() {
        ::munmap(entries_ - kEntriesAt, kTableBytes);
        atoms::set_table_name_for_testing("");
        ::unlink(("/dev/shm/" + name_).c_str());
    }
    void Clear() { std::memset(entries_, 0, atoms::kCapacity * kEntryBytes); }
    void Plant(size_t slot, uint32_t count, const Bytes &name) {
        uint8_t *e = entries_ + slot * kEntryBytes;
        std::memcpy(e, &count, 4);
        std::memset(e + 4, 0, kNameBytes);
        std::copy(name.begin(), name.end(), e + 4);
    }

private:
    std::string name_;
    uint8_t *entries_ = nullptr;
};

bool InTable(atoms::Atom atom) {
    return atom >= atoms::kFirstAtom && size_t{atom} - atoms::kFirstAtom < atoms::kCapacity;
}

bool ValidName(const Bytes &n) {
    return !n.empty() && n.size() <= atoms::kMaxNameLength &&
           std::find(n.begin(), n.end(), 0) == n.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Table table;
    table.Clear();
    fuzz::Input in(data, size);
    for (int n = in.u8() % 16; n > 0; --n) {
        const size_t slot = in.u16() % atoms::kCapacity;
        uint32_t count = 0;
        switch (in.u8() % 4) {
            case 0: count = 0; break;
            case 1: count = 1; break;
            case 2: count = UINT32_MAX; break;
            default: count = in.u32(); break;
        }
        table.Plant(slot, count, in.bytes(std::min<size_t>(in.u16() % 257, kNameBytes)));
    }
    while (!in.empty()) {
        const uint8_t op = in.u8() % 4;
        if (op == 3) {
            const atoms::Atom atom = in.u16();
            const bool dropped = atoms::remove(atom);
            if (!InTable(atom)) FUZZ_CHECK(!dropped);
            continue;
        }
        const Bytes bytes = in.bytes(in.u16() % 300);
        const std::string_view name(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        const bool valid = ValidName(bytes);
        switch (op) {
            case 0: {
                const atoms::Atom atom = atoms::add(name);
                if (!valid) FUZZ_CHECK(atom == 0);
                if (atom != 0) {
                    FUZZ_CHECK(InTable(atom));
                    FUZZ_CHECK(atoms::find(name) == atom);
                    FUZZ_CHECK(atoms::count(name) >= 1);
                }
                break;
            }
            case 1: {
                const atoms::Atom atom = atoms::find(name);
                if (!valid) FUZZ_CHECK(atom == 0);
                if (atom != 0) FUZZ_CHECK(atoms::count(name) >= 1);
                break;
            }
            default:
                if (!valid) FUZZ_CHECK(atoms::count(name) == 0);
                break;
        }
    }
    return 0;
}
