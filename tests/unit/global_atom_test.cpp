#include "engine/global_atom.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace atoms = vendlink::atoms;

namespace {

constexpr char kMaster0[] = "Vendlink_MDBMaster_00000";

// Every test works on its own table object, named after the pid and the test,
// and removes it afterwards; the user's real table is never touched.
class GlobalAtom : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        name_ = "vendlink-atoms-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        unlink(path().c_str());
        atoms::set_table_name_for_testing(name_);
        ASSERT_EQ(atoms::table_name_for_testing(), name_);
    }
    void TearDown() override {
        atoms::set_table_name_for_testing("");
        unlink(path().c_str());
    }
    std::string path() const { return "/dev/shm/" + name_; }

    // Drops this process's mapping so that the next call opens the object anew.
    void reopen() const { atoms::set_table_name_for_testing(name_); }

    std::string name_;
};

// Runs `body` in a forked child whose return value becomes the exit status.
// The child touches nothing of gtest and leaves with _exit.
pid_t spawn(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool write_all(int fd, const void *data, size_t size) {
    return write(fd, data, size) == static_cast<ssize_t>(size);
}

bool read_all(int fd, void *data, size_t size) {
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    int rd() const { return fds[0]; }
    int wr() const { return fds[1]; }
    void close_read() {
        if (fds[0] >= 0) close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) close(fds[1]);
        fds[1] = -1;
    }
};

TEST_F(GlobalAtom, AddFindCountRemove) {
    EXPECT_EQ(atoms::find(kMaster0), 0);
    EXPECT_EQ(atoms::count(kMaster0), 0u);

    const atoms::Atom a = atoms::add(kMaster0);
    ASSERT_GE(a, atoms::kFirstAtom);
    EXPECT_EQ(atoms::find(kMaster0), a);
    EXPECT_EQ(atoms::count(kMaster0), 1u);
    EXPECT_EQ(atoms::add(kMaster0), a);
    EXPECT_EQ(atoms::count(kMaster0), 2u);

    const atoms::Atom b = atoms::add("Vendlink_MDBMaster_00001");
    ASSERT_NE(b, 0);
    EXPECT_NE(b, a);
    EXPECT_EQ(atoms::count("Vendlink_MDBMaster_00001"), 1u);

    EXPECT_TRUE(atoms::remove(a));
    EXPECT_EQ(atoms::count(kMaster0), 1u);
    EXPECT_EQ(atoms::find(kMaster0), a);
    EXPECT_TRUE(atoms::remove(a));
    EXPECT_EQ(atoms::count(kMaster0), 0u);
    EXPECT_EQ(atoms::find(kMaster0), 0);
    EXPECT_FALSE(atoms::remove(a));
    EXPECT_EQ(atoms::find("Vendlink_MDBMaster_00001"), b);

    for (atoms::Atom bad : {atoms::Atom{0}, atoms::Atom{1}, atoms::Atom(atoms::kFirstAtom - 1),
                            atoms::Atom(atoms::kFirstAtom + atoms::kCapacity), atoms::Atom{0xFFFF}})
        EXPECT_FALSE(atoms::remove(bad)) << bad;

    // The object is private to this user.
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
}

TEST_F(GlobalAtom, NamesCompareCaseInsensitivelyInAsciiOnly) {
    const atoms::Atom a = atoms::add("Vendlink_MDBMaster_00007");
    ASSERT_NE(a, 0);
    EXPECT_EQ(atoms::find("VENDLINK_mdbmaster_00007"), a);
    EXPECT_EQ(atoms::add("vendlink_MDBMASTER_00007"), a);
    EXPECT_EQ(atoms::count("Vendlink_MdbMaster_00007"), 2u);
    EXPECT_EQ(atoms::find("Vendlink_MDBMaster_0000"), 0);    // prefix
    EXPECT_EQ(atoms::find("Vendlink_MDBMaster_000070"), 0);  // longer

    // Bytes outside ASCII compare exactly: UTF-8 "é" and "É" are different names.
    const atoms::Atom lower = atoms::add("caf\xC3\xA9");
    const atoms::Atom upper = atoms::add("CAF\xC3\x89");
    ASSERT_NE(lower, 0);
    ASSERT_NE(upper, 0);
    EXPECT_NE(lower, upper);
}

TEST_F(GlobalAtom, NameLengthAndContentLimits) {
    struct Case {
        const char *what;
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"one byte", "x", true},
        {"255 bytes", std::string(255, 'a'), true},
        {"256 bytes", std::string(256, 'b'), false},
        {"4096 bytes", std::string(4096, 'c'), false},
        {"empty", "", false},
        {"embedded NUL", std::string("ab\0cd", 5), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const atoms::Atom a = atoms::add(c.name);
        if (c.accepted) {
            EXPECT_NE(a, 0);
            EXPECT_EQ(atoms::find(c.name), a);
            EXPECT_EQ(atoms::count(c.name), 1u);
        } else {
            EXPECT_EQ(a, 0);
            EXPECT_EQ(atoms::find(c.name), 0);
            EXPECT_EQ(atoms::count(c.name), 0u);
        }
    }
    // A refused 256-byte name is not confused with its 255-byte prefix.
    EXPECT_EQ(atoms::count(std::string(255, 'b')), 0u);
    EXPECT_EQ(atoms::count(std::string(255, 'a')), 1u);
}

TEST_F(GlobalAtom, FullTableRefusesNewNamesWithoutCorruption) {
    std::vector<atoms::Atom> added;
    std::set<atoms::Atom> distinct;
    for (size_t i = 0; i < atoms::kCapacity; ++i) {
        const atoms::Atom a = atoms::add("name" + std::to_string(i));
        ASSERT_NE(a, 0) << i;
        added.push_back(a);
        distinct.insert(a);
    }
    EXPECT_EQ(distinct.size(), atoms::kCapacity);

    EXPECT_EQ(atoms::add("one too many"), 0);
    EXPECT_EQ(atoms::find("one too many"), 0);
    for (size_t i = 0; i < atoms::kCapacity; ++i) {
        EXPECT_EQ(atoms::find("name" + std::to_string(i)), added[i]) << i;
        EXPECT_EQ(atoms::count("name" + std::to_string(i)), 1u) << i;
    }
    // Names already present still gain references.
    EXPECT_EQ(atoms::add("NAME0"), added[0]);
    EXPECT_EQ(atoms::count("name0"), 2u);

    // A freed slot takes a new name again.
    ASSERT_TRUE(atoms::remove(added[5]));
    const atoms::Atom late = atoms::add("one too many");
    EXPECT_EQ(late, added[5]);
    EXPECT_EQ(atoms::count("one too many"), 1u);
    EXPECT_EQ(atoms::find("name5"), 0);
}

TEST_F(GlobalAtom, ThreadsUpdateCountsWithoutLosingReferences) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    const atoms::Atom a = atoms::add(kMaster0);
    ASSERT_NE(a, 0);
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, a, &wrong] {
            const std::string own = "thread" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                if (atoms::add(kMaster0) != a) ++wrong[t];
                if (i % 2 == 0 && !atoms::remove(a)) ++wrong[t];
                const atoms::Atom mine = atoms::add(own);
                if (mine == 0 || !atoms::remove(mine)) ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;
    EXPECT_EQ(atoms::count(kMaster0), 1u + kThreads * kRounds / 2);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(atoms::count("thread" + std::to_string(t)), 0u);
}

TEST_F(GlobalAtom, ProcessesShareOneCount) {
    const atoms::Atom a = atoms::add(kMaster0);
    ASSERT_NE(a, 0);
    Pipe result;
    const pid_t pid = spawn([&] {
        // Open the table by name as an unrelated process would, rather than
        // using the mapping inherited from the parent.
        atoms::set_table_name_for_testing(name_);
        const atoms::Atom mine = atoms::add("vendlink_mdbmaster_00000");
        return write_all(result.wr(), &mine, sizeof mine) ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    result.close_write();
    atoms::Atom child_atom = 0;
    ASSERT_TRUE(read_all(result.rd(), &child_atom, sizeof child_atom));
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(child_atom, a);
    EXPECT_EQ(atoms::count(kMaster0), 2u);
    EXPECT_TRUE(atoms::remove(a));
    EXPECT_TRUE(atoms::remove(a));
    EXPECT_EQ(atoms::find(kMaster0), 0);
}

TEST_F(GlobalAtom, ProcessesRacingToCreateTheTableEndUpSharingIt) {
    constexpr int kChildren = 6;
    Pipe go;
    Pipe results;
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t pid = spawn([&] {
            go.close_write();
            char c;
            (void)read(go.rd(), &c, 1);  // returns at EOF, when the parent lets all go
            const atoms::Atom a = atoms::add(kMaster0);
            return write_all(results.wr(), &a, sizeof a) ? 0 : 1;
        });
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    results.close_write();
    go.close_write();  // all children start at once; none has the table mapped

    std::set<atoms::Atom> seen;
    for (int i = 0; i < kChildren; ++i) {
        atoms::Atom a = 0;
        ASSERT_TRUE(read_all(results.rd(), &a, sizeof a)) << i;
        seen.insert(a);
    }
    for (pid_t pid : pids) {
        const int status = wait_status(pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), 0);
    EXPECT_EQ(atoms::count(kMaster0), static_cast<uint32_t>(kChildren));

    // The temporary objects used for creation are gone.
    DIR *dir = opendir("/dev/shm");
    ASSERT_NE(dir, nullptr);
    const std::string tmp_prefix = name_ + ".";
    while (const dirent *e = readdir(dir))
        EXPECT_NE(std::string(e->d_name).rfind(tmp_prefix, 0), 0u) << e->d_name;
    closedir(dir);
}

TEST_F(GlobalAtom, ReferenceOfKilledProcessStays) {
    const pid_t pid = spawn([] {
        if (atoms::add(kMaster0) == 0) return 1;
        raise(SIGKILL);
        return 2;
    });
    ASSERT_GT(pid, 0);
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(atoms::count(kMaster0), 1u);
    EXPECT_NE(atoms::find(kMaster0), 0);
}

TEST_F(GlobalAtom, ProcessKilledWhileHoldingTheLockDoesNotBlockTheTable) {
    const atoms::Atom before = atoms::add(kMaster0);
    ASSERT_NE(before, 0);
    Pipe ready;
    Pipe go;
    const pid_t pid = spawn([&] {
        go.close_write();
        const char locked = atoms::lock_table_for_testing() ? 1 : 0;
        (void)write_all(ready.wr(), &locked, 1);
        char c;
        (void)read(go.rd(), &c, 1);  // EOF once the parent is about to wait for the lock
        raise(SIGKILL);
        return 3;
    });
    ASSERT_GT(pid, 0);
    ready.close_write();
    char locked = 0;
    ASSERT_TRUE(read_all(ready.rd(), &locked, 1));
    ASSERT_EQ(locked, 1);

    // The child dies holding the mutex, usually while this add() waits for it.
    go.close_write();
    const atoms::Atom after = atoms::add("Vendlink_MDBMaster_00001");
    const int status = wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(atoms::find(kMaster0), before);
    EXPECT_EQ(atoms::count(kMaster0), 1u);
    // The mutex is usable again, for other processes too.
    EXPECT_EQ(atoms::add(kMaster0), before);
    EXPECT_EQ(atoms::count(kMaster0), 2u);
    Pipe result;
    const pid_t other = spawn([&] {
        atoms::set_table_name_for_testing(name_);
        const uint32_t n = atoms::count(kMaster0);
        return write_all(result.wr(), &n, sizeof n) ? 0 : 1;
    });
    ASSERT_GT(other, 0);
    result.close_write();
    uint32_t seen = 0;
    ASSERT_TRUE(read_all(result.rd(), &seen, sizeof seen));
    EXPECT_EQ(seen, 2u);
    const int other_status = wait_status(other);
    EXPECT_TRUE(WIFEXITED(other_status) && WEXITSTATUS(other_status) == 0) << other_status;
}

// Objects we did not make ourselves, exactly as we make them, are refused and
// left alone.  Each case spoils a good table, checks that every call fails,
// then undoes the damage and checks that the same table is accepted again.
TEST_F(GlobalAtom, RefusesTableObjectsItCannotTrust) {
    const atoms::Atom a = atoms::add(kMaster0);
    ASSERT_NE(a, 0);
    struct stat good {};
    ASSERT_EQ(stat(path().c_str(), &good), 0);
    const std::string p = path();
    const std::string aside = p + ".aside";

    struct Case {
        const char *what;
        bool needs_root;
        bool data_survives;  // false: restore leaves no table, a new one is made
        std::function<void()> spoil;
        std::function<void()> restore;
    };
    const Case cases[] = {
        {"readable by group and others (0644)", false, true,
         [&] { ASSERT_EQ(chmod(p.c_str(), 0644), 0); },
         [&] { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }},
        {"group-writable (0620)", false, true, [&] { ASSERT_EQ(chmod(p.c_str(), 0620), 0); },
         [&] { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }},
        {"too large", false, true, [&] { ASSERT_EQ(truncate(p.c_str(), good.st_size + 4096), 0); },
         [&] { ASSERT_EQ(truncate(p.c_str(), good.st_size), 0); }},
        {"too small", false, false, [&] { ASSERT_EQ(truncate(p.c_str(), 64), 0); },
         [&] {
             // Shrinking lost the entries; put a fresh good table back instead.
             ASSERT_EQ(unlink(p.c_str()), 0);
         }},
        {"right size and mode but never initialised", false, true,
         [&] {
             ASSERT_EQ(rename(p.c_str(), aside.c_str()), 0);
             const int fd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(ftruncate(fd, good.st_size), 0);
             close(fd);
         },
         [&] { ASSERT_EQ(rename(aside.c_str(), p.c_str()), 0); }},
        {"a symbolic link to a good table", false, true,
         [&] {
             ASSERT_EQ(rename(p.c_str(), aside.c_str()), 0);
             ASSERT_EQ(symlink(aside.c_str(), p.c_str()), 0);
         },
         [&] {
             ASSERT_EQ(unlink(p.c_str()), 0);
             ASSERT_EQ(rename(aside.c_str(), p.c_str()), 0);
         }},
        {"owned by another user", true, true, [&] { ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(chown(p.c_str(), geteuid(), getegid()), 0); }},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) continue;  // only root can give a file away
        c.spoil();
        struct stat spoiled {};
        ASSERT_EQ(lstat(p.c_str(), &spoiled), 0);
        reopen();

        EXPECT_EQ(atoms::add("Vendlink_MDBMaster_00009"), 0);
        EXPECT_EQ(atoms::find(kMaster0), 0);
        EXPECT_EQ(atoms::count(kMaster0), 0u);
        EXPECT_FALSE(atoms::remove(a));

        // Left exactly as found: not repaired, replaced or chmod-ed.
        struct stat after {};
        ASSERT_EQ(lstat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, spoiled.st_ino);
        EXPECT_EQ(after.st_mode, spoiled.st_mode);
        EXPECT_EQ(after.st_size, spoiled.st_size);
        EXPECT_EQ(after.st_uid, spoiled.st_uid);

        c.restore();
        reopen();
        if (!c.data_survives) {
            ASSERT_EQ(atoms::add(kMaster0), a);  // a new table, same first slot
        } else {
            EXPECT_EQ(atoms::find(kMaster0), a);
            EXPECT_EQ(atoms::count(kMaster0), 1u);
        }
    }
}

TEST_F(GlobalAtom, UnusableTableNameFailsInsteadOfFallingBack) {
    for (const std::string &bad : {std::string("a/b"), std::string(".."), std::string(300, 'n')}) {
        SCOPED_TRACE(bad);
        atoms::set_table_name_for_testing(bad);
        EXPECT_EQ(atoms::add(kMaster0), 0);
        EXPECT_EQ(atoms::find(kMaster0), 0);
    }
    reopen();
    EXPECT_NE(atoms::add(kMaster0), 0);
}

}  // namespace
