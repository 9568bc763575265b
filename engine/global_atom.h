// A per-user global atom table: named, reference-counted strings shared by
// every process of the same user, in the manner of the Windows global atom
// table (GlobalAddAtom / GlobalFindAtom / GlobalDeleteAtom).
//
// The library uses it to count, across processes, how many MDB-master role
// families have been created on one interface ("Vendlink_MDBMaster_00000",
// the interface index in five zero-padded digits).  A reference belongs to
// nobody in particular: when a process dies without deleting its atom, the
// reference stays until someone deletes it (EngineReset does, for the shared
// indexes 256 to 263).
//
// The table lives in POSIX shared memory (/dev/shm/vendlink-atoms-<euid>),
// readable and writable by its owner only, and is guarded by a robust,
// process-shared mutex, so that a process killed at any moment leaves a
// consistent table and never a lock nobody releases.  See docs/atoms.md.
//
// All functions are thread-safe.  Failures are results: every function
// returns 0 / false when the table cannot be used (another user owns the
// object, wrong permissions or size, no shared memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vendlink::atoms {

// 0 means "no atom"; valid atoms are 0xC000 + slot, like Windows string atoms.
using Atom = uint16_t;

inline constexpr Atom kFirstAtom = 0xC000;
// Number of names the table holds at the same time.
inline constexpr std::size_t kCapacity = 512;
// Longest name in bytes; names compare case-insensitively (ASCII only).
inline constexpr std::size_t kMaxNameLength = 255;

// Adds a reference to `name`: a new name starts at count 1, an existing one
// (in any letter case) gains one.  Returns the name's atom, or 0 when the
// name is empty, longer than kMaxNameLength, contains a NUL byte, the table
// is full, the count would overflow, or the table is unusable.
Atom add(std::string_view name);

// The atom of `name`, or 0 when it is absent (or the table is unusable).
Atom find(std::string_view name);

// Drops one reference of `atom`; the name disappears when its count reaches
// 0.  True when a reference was dropped; false for 0, an atom outside the
// table or one that is not in use.
bool remove(Atom atom);

// Current number of references to `name`, 0 when absent.  For tests and tools.
uint32_t count(std::string_view name);

// ---------------------------------------------------------------------------
// Testing hooks.  Not for production code.

// Switches this process to the table object `name` (a single path component
// under /dev/shm, e.g. with the test's pid in it) so tests don't touch the
// user's real table; the empty string restores the default.  The current
// mapping is dropped (after calls in progress on other threads have finished)
// and the new table is opened lazily on next use.  An invalid name (with a
// '/', or too long) leaves the process without a usable table.
void set_table_name_for_testing(const std::string &name);

// The name of the table object currently selected (without "/dev/shm/").
std::string table_name_for_testing();

// Takes the table mutex and returns WITHOUT releasing it, so that a test can
// kill the process while it holds the lock.  Any further call from the same
// thread deadlocks.  True when the lock was taken.
bool lock_table_for_testing();

}  // namespace vendlink::atoms
