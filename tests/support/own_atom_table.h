// Roles that share a master count their users in the per-user atom table:
// a test process takes a table of its own, so that tests running at the
// same time (and a user's real clients) never see each other's counts.
//
// The name carries the process id, and process ids come round again: a
// table left behind by an earlier process that was killed or failed before
// its clean-up would hand this one counts it never took.  Nobody else can
// own a name with our id in it, so whatever stands under it is a leftover
// and is removed first, and again when the scope ends however it ends.
#pragma once

#include <unistd.h>

#include <string>

#include "engine/global_atom.h"

namespace vendlink::test {

class OwnAtomTable {
public:
    explicit OwnAtomTable(const std::string &prefix = "vendlink-e2e-")
        : name_(prefix + std::to_string(::getpid())) {
        ::unlink(path().c_str());
        atoms::set_table_name_for_testing(name_);
    }
    ~OwnAtomTable() {
        atoms::set_table_name_for_testing("");
        ::unlink(path().c_str());
    }
    OwnAtomTable(const OwnAtomTable &) = delete;
    OwnAtomTable &operator=(const OwnAtomTable &) = delete;

    const std::string &name() const { return name_; }

private:
    std::string path() const { return "/dev/shm/" + name_; }
    std::string name_;
};

}  // namespace vendlink::test
