// Where the channel lock files live, and what happens when that place is not safe: real
// processes, real directories, and a real second user whose /tmp/velkcom-<uid> was made by
// somebody else before it ever ran.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/lock_directory.h"
#include "platform/named_objects.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using velk::test::ChildProcess;
using velk::test::read_text;
using velk::test::SharedProgramCopy;
using velk::test::TempDir;

namespace {

// The helper is looked up beside the test binary, not through the working directory, so the tests
// can be started from anywhere.
std::string child_path() {
    return velk::test::executable_dir() + "/velk_claim_child";
}

// Uses lstat, so a symbolic link yields the mode of the link and not of its target. A path that
// cannot be examined yields 0, which differs from each mode the tests expect, so a missing
// directory fails the comparison.
unsigned mode_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0;
    // The mask keeps the set-id and sticky bits next to the nine permission bits, so a stray one
    // of those would show up in a comparison with 0700 too.
    return st.st_mode & 07777;
}

// Sets an environment variable for one scope; nullptr unsets it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        // Unset and empty are different states for a variable, so whether it existed is kept apart
        // from its value; the destructor needs this to choose between setenv and unsetenv.
        had_ = old != nullptr;
        // The value is copied at once, because the storage getenv points to may be changed or
        // released by the setenv or unsetenv below.
        if (had_) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores what the constructor found. Objects for the same variable may nest, as they are
    // destroyed in reverse order and each puts back the value of the one outside it.
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A test case's name from its description: the letters and digits.
std::string case_name(const char* description) {
    // GoogleTest accepts only letters, digits and underscores in parameter names and wants them
    // unique within a suite. "a regular file" becomes "aregularfile"; two descriptions that differ
    // only in spaces or punctuation would collide.
    std::string name;
    for (const char* c = description; *c; ++c) {
        if (isalnum(static_cast<unsigned char>(*c))) name += *c;
    }
    return name;
}

// The library's current reason for having no lock directory, as text. It is empty once a directory
// has been opened successfully, which the last check of the hostile-base test relies on.
std::string problem() {
    char text[4300];
    velk::platform::lock_directory_problem(text, sizeof text);
    return text;
}

// One kind of thing that can stand where the base directory should be.
struct hostile_base {
    // Gives the test its name through case_name, and is also compared word for word in the test
    // body to pick the case whose mode is checked afterwards. Rewording that entry alone would
    // silently drop the check.
    const char* name;
    // Called while nothing exists at path yet; scratch is the directory around it, where a link
    // can have its target.
    std::function<void(const std::string& path, const std::string& scratch)> make;
    // Has to occur somewhere in the text that problem() returns; the rest of the wording is left
    // open.
    const char* reason;
};

const hostile_base kHostileBases[] = {
    {"a regular file", [](const std::string& p, const std::string&) { std::ofstream(p) << "x"; },
     "is not a directory"},
    {"a FIFO", [](const std::string& p, const std::string&) { mkfifo(p.c_str(), 0600); },
     "is a FIFO"},
    {"a symbolic link to a private directory",
     [](const std::string& p, const std::string& scratch) {
         // The target is a private directory that would be acceptable by itself, so the link is
         // the only ground for refusal. The test later looks into this directory for a lock file
         // made through the link.
         mkdir((scratch + "/elsewhere").c_str(), 0700);
         symlink((scratch + "/elsewhere").c_str(), p.c_str());
     },
     "is a symbolic link"},
    {"a dangling symbolic link",
     [](const std::string& p, const std::string& scratch) {
         symlink((scratch + "/nowhere").c_str(), p.c_str());
     },
     "is a symbolic link"},
    {"a directory open to others",
     [](const std::string& p, const std::string&) {
         // The mode given to mkdir is narrowed by the umask, so chmod sets the exact 0755 whatever
         // umask the test runs under.
         mkdir(p.c_str(), 0700);
         chmod(p.c_str(), 0755);
     },
     "is open to other users"},
};

// What a process that loads the library with these variables says on stderr through init calls,
// a reopen and more init calls, all of which find no channel.
std::string told_without_a_channel(const std::vector<std::string>& env) {
    // Declared before the child, so the directory that holds the stderr file outlives the process
    // writing to it.
    TempDir scratch;
    std::string err = scratch.path() + "/stderr";
    // The helper runs under a shell that sends its stderr to a file, which leaves the pipe used by
    // read_line and ask free of the library's messages.
    ChildProcess child("/bin/sh", velk::test::stderr_to_file(child_path(), err), env);
    EXPECT_EQ(child.read_line(), "ready");
    EXPECT_EQ(child.ask("init /dev/null"), "0");
    EXPECT_EQ(child.ask("status"), "0");
    EXPECT_EQ(child.ask("reopen"), "1");
    EXPECT_EQ(child.ask("init /dev/null"), "0");
    EXPECT_EQ(child.ask("state"), "0");
    EXPECT_EQ(child.ask("exit"), "");
    // The file is read only after the process has ended, so a message printed during its exit is
    // included.
    child.wait_exit();
    return read_text(err);
}

class HostileRuntimeDir : public testing::TestWithParam<hostile_base> {};

// A base named through VELKCOM_RUNTIME_DIR is checked, never changed or followed.
TEST_P(HostileRuntimeDir, IsRefusedWithAReasonThatNamesThePath) {
    TempDir scratch;
    // Only the name is chosen here; the case's make function decides what stands at it.
    std::string base = scratch.path() + "/base";
    GetParam().make(base, scratch.path());
    ScopedEnv env("VELKCOM_RUNTIME_DIR", base.c_str());
    EXPECT_LT(velk::platform::open_lock_directory(), 0);
    std::string why = problem();
    EXPECT_NE(why.find(base), std::string::npos) << why;
    EXPECT_NE(why.find(GetParam().reason), std::string::npos) << why;
    EXPECT_EQ(velk::platform::create_mutex("VELK_SIO_ClientExist0", nullptr),
              velk::platform::kNoHandle);
    // Matters for the link to a private directory: a library that followed it would have left the
    // lock file there. In the other cases the directory does not exist and the check holds
    // trivially.
    EXPECT_FALSE(fs::exists(scratch.path() + "/elsewhere/VELK_SIO_ClientExist0"));
    if (std::string(GetParam().name) == "a directory open to others") {
        EXPECT_EQ(mode_of(base), 0755u) << "a directory the user named is not changed";
    }

    // A process that loads the library sees no channel and says why on stderr, once.
    std::string told = told_without_a_channel({"VELKCOM_RUNTIME_DIR=" + base});
    // rfind with position 0 can match only at the start, so this tests for a prefix: the line must
    // open with the refused path.
    EXPECT_EQ(told.rfind("velkcom: no channel: " + base, 0), 0u) << told;
    EXPECT_NE(told.find("VELKCOM_RUNTIME_DIR"), std::string::npos) << told;
    // Exactly one newline means one message, although the child made two init calls with a reopen
    // between them.
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;

    // Once the base is fine again the problem is gone.
    TempDir good;
    // Overrides the hostile value until the end of the test. The next open has to read the
    // variable again and clear the stored reason, not reuse the earlier refusal.
    ScopedEnv fixed("VELKCOM_RUNTIME_DIR", good.path().c_str());
    int fd = velk::platform::open_lock_directory();
    EXPECT_GE(fd, 0);
    // The descriptor belongs to the caller, so the test closes it.
    if (fd >= 0) close(fd);
    EXPECT_EQ(problem(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileRuntimeDir, testing::ValuesIn(kHostileBases),
                         [](const testing::TestParamInfo<hostile_base>& info) {
                             return case_name(info.param.name);
                         });

// Declared here because the namespace test below needs it, while the definition stands with the
// second-user tests further down.
bool link_answers(ChildProcess& child);

// A namespace longer than the library takes: the limit is named, and no directory is blamed.
TEST(NoChannel, ANamespaceTooLongIsToldWithItsLimit) {
    TempDir base;
    const std::string told = told_without_a_channel(
        {"VELKCOM_RUNTIME_DIR=" + base.path(), "VELKCOM_NAMESPACE=" + std::string(65, 'n')});
    // Compared in full and not by substring, so a second line or any mention of the directory
    // would fail.
    EXPECT_EQ(told,
              "velkcom: no channel: VELKCOM_NAMESPACE (65 characters) is longer than the 64 "
              "characters allowed\n");

    // The other side of the limit, with the same base directory: 65 characters are refused above,
    // 64 must give a channel.
    ChildProcess longest(
        child_path(), {},
        {"VELKCOM_RUNTIME_DIR=" + base.path(), "VELKCOM_NAMESPACE=" + std::string(64, 'n')});
    ASSERT_EQ(longest.read_line(), "ready");
    EXPECT_TRUE(link_answers(longest)) << "64 characters are fine";
    longest.send("exit");
    longest.wait_exit();
}

// A runtime directory on a file system without a free inode: the name's file, or the
// namespace's directory, cannot be made, and the line says that inodes are what is missing.
TEST(NoChannel, ARuntimeDirectoryWithoutFreeInodesIsToldSo) {
    TempDir scratch;
    const std::string mnt = scratch.path() + "/small";
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    // Declared after scratch and so destroyed before it, while the directory it is mounted on
    // still exists.
    velk::test::PrivateTmpfs small(mnt, "nr_inodes=16,size=64k,mode=0700");
    if (small.why_not() != nullptr) GTEST_SKIP() << small.why_not();
    // Made before the file system is filled, since afterwards this mkdir would fail as well.
    const std::string run = mnt + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    // With 16 inodes in all, creation fails long before 100 files, and the first failure ends the
    // loop. The files stay empty, so it is inodes that run out and not the 64k of space.
    for (int i = 0; i < 100; ++i) {
        const std::string filler = mnt + "/filler" + std::to_string(i);
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0) break;
        close(fd);
    }
    struct Case {
        const char* what;
        std::string ns;
        // The part of the message that differs between the cases: the first names the runtime
        // directory itself, the second the namespace directory below it that could not be made.
        std::string refusal;
    } cases[] = {
        {"the name's file", "", run + " cannot hold a channel's lock file"},
        {"the namespace's directory", "inodes", run + "/ns-inodes cannot be created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string told =
            told_without_a_channel({"VELKCOM_RUNTIME_DIR=" + run, "VELKCOM_NAMESPACE=" + c.ns});
        EXPECT_EQ(told, "velkcom: no channel: " + c.refusal +
                            ": its file system has no free inodes; make room there, "
                            "or set VELKCOM_RUNTIME_DIR to a directory on another file system\n");
    }
}

// With XDG_RUNTIME_DIR set and safe, the lock files live below it; our own directories there
// that are too open are closed.
TEST(RuntimeDirOrder, SafeXdgRuntimeDirHoldsTheLockFilesAndOwnDirectoriesAreClosed) {
    TempDir xdg;
    // VELKCOM_RUNTIME_DIR comes before XDG_RUNTIME_DIR, so a value inherited from the caller's
    // environment would hide what is tested here.
    ScopedEnv no_runtime("VELKCOM_RUNTIME_DIR", nullptr);
    ScopedEnv env("XDG_RUNTIME_DIR", xdg.path().c_str());
    std::string ns = velk::test::use_private_namespace();
    std::string own = xdg.path() + "/velkcom";
    mkdir(own.c_str(), 0700);
    // Both levels are opened up on purpose, the base to 0777 and the namespace directory to 0755.
    // Again chmod is used because mkdir alone would depend on the umask.
    chmod(own.c_str(), 0777);
    mkdir((own + "/ns-" + ns).c_str(), 0700);
    chmod((own + "/ns-" + ns).c_str(), 0755);

    velk::platform::NamedHandle h = velk::platform::create_mutex("VELK_SIO_ClientExist3", nullptr);
    ASSERT_NE(h, velk::platform::kNoHandle) << problem();
    EXPECT_TRUE(fs::exists(own + "/ns-" + ns + "/VELK_SIO_ClientExist3"));
    // Unlike a directory named through VELKCOM_RUNTIME_DIR, which is refused and left as it is,
    // the library's own directories are tightened to 0700 and then used.
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_EQ(mode_of(own + "/ns-" + ns), 0700u);
    velk::platform::close_handle(h);
}

TEST(RuntimeDirOrder, UnsafeXdgRuntimeDirIsPassedOverAndTheRuntimeDirComesFirst) {
    TempDir xdg;
    TempDir runtime;
    // Mode 0755 lets other users in, which is enough for the library to pass this directory over.
    chmod(xdg.path().c_str(), 0755);
    ScopedEnv env("XDG_RUNTIME_DIR", xdg.path().c_str());
    std::string ns = velk::test::use_private_namespace();
    {
        ScopedEnv no_runtime("VELKCOM_RUNTIME_DIR", nullptr);
        velk::platform::NamedHandle h =
            velk::platform::create_mutex("VELK_SIO_ClientExist4", nullptr);
        ASSERT_NE(h, velk::platform::kNoHandle) << problem();
        // Passing over means leaving no trace: not even the subdirectory may have been created.
        EXPECT_FALSE(fs::exists(xdg.path() + "/velkcom"));
        std::string fallback = "/tmp/velkcom-" + std::to_string(geteuid()) + "/ns-" + ns;
        EXPECT_TRUE(fs::exists(fallback + "/VELK_SIO_ClientExist4"));
        velk::platform::close_handle(h);
    }
    // The XDG directory is made acceptable again, so that the next mutex lands in the runtime
    // directory because of the order of preference and not because XDG was refused.
    chmod(xdg.path().c_str(), 0700);
    ScopedEnv first("VELKCOM_RUNTIME_DIR", runtime.path().c_str());
    velk::platform::NamedHandle h = velk::platform::create_mutex("VELK_SIO_ClientExist5", nullptr);
    ASSERT_NE(h, velk::platform::kNoHandle) << problem();
    EXPECT_TRUE(fs::exists(runtime.path() + "/ns-" + ns + "/VELK_SIO_ClientExist5"));
    EXPECT_FALSE(fs::exists(xdg.path() + "/velkcom"));
    velk::platform::close_handle(h);
}

// ---- what the last user leaves -----------------------------------------------------------

size_t entries_in(const std::string& dir) {
    // A directory that is missing or cannot be opened gives an end iterator at once and counts as
    // 0, so a result of 0 alone does not prove that the directory exists.
    std::error_code ignored;
    size_t count = 0;
    for (auto it = fs::directory_iterator(dir, ignored); it != fs::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

TEST(NamespaceCleanup, TheLastProcessToLeaveRemovesTheFilesAndTheDirectory) {
    TempDir runtime;
    ScopedEnv env("VELKCOM_RUNTIME_DIR", runtime.path().c_str());
    std::string ns = "cleanup-" + std::to_string(getpid());
    ScopedEnv ns_env("VELKCOM_NAMESPACE", ns.c_str());
    std::string dir = runtime.path() + "/ns-" + ns;
    // Left empty: the children get the runtime directory and the namespace from the variables set
    // above in the test's own environment.
    std::vector<std::string> env_of_child;

    // A killed holder leaves its files; the next user of the namespace clears them on leaving.
    auto killed =
        std::make_unique<ChildProcess>(child_path(), std::vector<std::string>{}, env_of_child);
    auto second =
        std::make_unique<ChildProcess>(child_path(), std::vector<std::string>{}, env_of_child);
    ASSERT_EQ(killed->read_line(), "ready");
    ASSERT_EQ(second->read_line(), "ready");
    EXPECT_GE(entries_in(dir), 2u);
    // Killed without a chance to clean up, so its files can go only when another process leaves.
    killed->kill_now();
    EXPECT_TRUE(fs::exists(dir));

    // Started after the kill, so it joins a namespace that holds both a dead process's files and a
    // live user.
    auto third =
        std::make_unique<ChildProcess>(child_path(), std::vector<std::string>{}, env_of_child);
    ASSERT_EQ(third->read_line(), "ready");
    EXPECT_EQ(third->ask("close"), "1");
    EXPECT_TRUE(fs::exists(dir)) << "the second process still uses the namespace";
    EXPECT_EQ(second->ask("close"), "1");
    // The second process was the last live user, so its close must remove the killed process's
    // files along with its own.
    EXPECT_FALSE(fs::exists(dir)) << entries_in(dir) << " entries left";
    // And it comes back for the next user.
    EXPECT_EQ(second->ask("reopen"), "1");
    EXPECT_TRUE(fs::exists(dir + "/VELK_SIO_ClientExist0"));
    EXPECT_EQ(second->ask("exit"), "");
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_EQ(third->ask("exit"), "");
    EXPECT_EQ(third->wait_exit(), 0);
    // The third process gave up its channel earlier; the second reopened and then left through
    // exit, so the removal here is the work of its exit.
    EXPECT_FALSE(fs::exists(dir)) << "an exit without close_velk cleans up too";
    // Only the namespace directory goes; the runtime directory the user named stays, empty.
    EXPECT_EQ(entries_in(runtime.path()), 0u);
}

// Processes that create and drop the same names as fast as they can, while each departure
// removes files and the directory: a name must never be found new while another process holds
// it, and no creation may fail.
TEST(NamespaceCleanup, RemovalNeverRacesAProcessThatIsCreatingAName) {
    TempDir runtime;
    ScopedEnv env("VELKCOM_RUNTIME_DIR", runtime.path().c_str());
    ScopedEnv ns("VELKCOM_NAMESPACE", ("race-" + std::to_string(getpid())).c_str());
    // Lives in memory shared across fork, since ordinary variables would be copied and each child
    // would count for itself. The creators entry for a name is the number of current holders that
    // found it new, and may never exceed 1.
    struct shared_counts {
        std::atomic<int> creators[2];
        std::atomic<int> violations;
        std::atomic<int> failures;
        std::atomic<int> rounds;
    };
    void* memory = mmap(nullptr, sizeof(shared_counts), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    // Constructs the atomics in the mapping with all counts at zero; it has to happen before the
    // first fork.
    auto* counts = new (memory) shared_counts{};
    const char* names[2] = {"race_a", "race_b"};
    std::vector<pid_t> children;
    for (int c = 0; c < 6; ++c) {
        pid_t pid = fork();
        if (pid == 0) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            // Each child starts at a different point of the sequence, so the children do not move
            // through the names in step.
            int i = c;
            while (std::chrono::steady_clock::now() < end) {
                // Three rounds on one name, then three on the other: i = 0, 1, 2 gives race_a and
                // 3, 4, 5 gives race_b. Child 4 starts with two rounds on race_b and then changes
                // to race_a.
                int which = (i++ / 3) % 2;
                bool existed = true;
                velk::platform::NamedHandle h =
                    velk::platform::create_mutex(names[which], &existed);
                if (h == velk::platform::kNoHandle) {
                    counts->failures.fetch_add(1);
                    continue;
                }
                // While a process that found the name new holds it, nobody else may find it
                // new: two such holders at once is the fault.
                if (!existed && counts->creators[which].fetch_add(1) != 0) {
                    // fetch_add returns the count before the addition, so anything but 0 means
                    // another process that also found the name new still holds it.
                    counts->violations.fetch_add(1);
                }
                counts->rounds.fetch_add(1);
                // Now and then the handle is held for about 100 microseconds, so that other
                // processes also meet the name while it is in use.
                if (i % 4 == 0) usleep(100);
                // Must come before close_handle. Once the handle is closed another process may
                // rightly find the name new, and with the count still at 1 that would be reported
                // as a violation.
                if (!existed) counts->creators[which].fetch_sub(1);
                velk::platform::close_handle(h);
            }
            // Leaves without running destructors or the rest of the test; otherwise the child
            // would remove the parent's temporary directory and go on as a second test runner.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(counts->violations.load(), 0);
    EXPECT_EQ(counts->failures.load(), 0);
    // Guards against an empty success: without enough rounds the zero counts above would prove
    // nothing.
    EXPECT_GT(counts->rounds.load(), 100);
    EXPECT_EQ(entries_in(runtime.path()), 0u) << "the namespace is gone after the last one";
    munmap(memory, sizeof(shared_counts));
}

// ---- a second user ---------------------------------------------------------------------

// A user made for one test and removed after it, with its /tmp/velkcom-<uid>.
class ThrowAwayUser {
public:
    ThrowAwayUser() {
        // Taken from the process id so that test runs side by side rarely collide, and cut to five
        // digits to keep the name short: process 123456 gives velk13b23456.
        name_ = "velk13b" + std::to_string(getpid() % 100000);
        std::string add =
            "useradd --no-create-home --shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
        // useradd refuses while another one holds the user database: try again a few times.
        bool added = false;
        // At most 20 attempts with 200 ms after each failure, so a machine where useradd cannot
        // work costs about four seconds before the test is skipped.
        for (int attempt = 0; attempt < 20 && !added; ++attempt) {
            added = std::system(add.c_str()) == 0;
            if (!added) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!added) return;
        struct passwd* pw = getpwnam(name_.c_str());
        if (pw == nullptr) return;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    ~ThrowAwayUser() {
        // A uid of 0 means that no user was made. Going on would delete root's own /tmp/velkcom-0.
        if (uid_ == 0) return;
        std::error_code ignored;
        // Done while the uid is still known to name this user. If a symbolic link stands there,
        // remove_all deletes the link and not its target.
        fs::remove_all(own_dir(), ignored);
        std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    bool made() const { return uid_ != 0; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    std::string own_dir() const { return "/tmp/velkcom-" + std::to_string(uid_); }

    // The claim helper, run as this user with the default base; stderr goes to err_file.
    std::unique_ptr<ChildProcess> run_child(const std::string& err_file) const {
        // setpriv switches the user and group and drops the supplementary groups; env then removes
        // both directory variables, so the library falls back to /tmp. In the shell command $0 is
        // the helper and $1 the stderr file, and exec replaces the shell, so the process started
        // here becomes the helper itself.
        return std::make_unique<ChildProcess>(
            "/usr/bin/setpriv",
            std::vector<std::string>{"--reuid", std::to_string(uid_), "--regid",
                                     std::to_string(gid_), "--clear-groups", "/usr/bin/env", "-u",
                                     "VELKCOM_RUNTIME_DIR", "-u", "XDG_RUNTIME_DIR",
                                     "LD_LIBRARY_PATH=" + child_.dir(), "/bin/sh", "-c",
                                     "exec \"$0\" 2>>\"$1\"", child_.program(), err_file});
    }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    SharedProgramCopy child_{child_path()};
};

struct planted_dir {
    const char* name;
    // Runs as root, so whatever it makes belongs to root unless it calls chown.
    std::function<void(const ThrowAwayUser& victim, const std::string& scratch)> plant;
    const char* reason;  // nullptr: the victim gets its channel
};

const planted_dir kPlanted[] = {
    {"directory of another user, open to all",
     [](const ThrowAwayUser& v, const std::string&) {
         mkdir(v.own_dir().c_str(), 0777);
         chmod(v.own_dir().c_str(), 0777);
     },
     "is owned by another user"},
    {"directory of another user, closed",
     [](const ThrowAwayUser& v, const std::string&) { mkdir(v.own_dir().c_str(), 0700); },
     "is owned by another user"},
    {"regular file",
     [](const ThrowAwayUser& v, const std::string&) { std::ofstream(v.own_dir()) << "x"; },
     "is not a directory"},
    {"FIFO", [](const ThrowAwayUser& v, const std::string&) { mkfifo(v.own_dir().c_str(), 0666); },
     "is a FIFO"},
    {"symbolic link to a directory the victim owns",
     [](const ThrowAwayUser& v, const std::string& scratch) {
         std::string target = scratch + "/trap";
         mkdir(target.c_str(), 0700);
         // Handed to the victim with mode 0700, so ownership and mode of the target give no cause
         // for refusal and only the link itself can.
         chown(target.c_str(), v.uid(), v.gid());
         symlink(target.c_str(), v.own_dir().c_str());
     },
     "is a symbolic link"},
    {"the victim's own directory with mode 0755",
     [](const ThrowAwayUser& v, const std::string&) {
         mkdir(v.own_dir().c_str(), 0755);
         chmod(v.own_dir().c_str(), 0755);
         // The victim owns this directory, so it is merely too open; the library is expected to
         // tighten it to 0700 and carry on.
         chown(v.own_dir().c_str(), v.uid(), v.gid());
     },
     nullptr},
};

// True once the child's server thread reports a state: it holds a channel.
bool link_answers(ChildProcess& child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // The answer to init is not looked at; only the state decides. Both are repeated every 20
        // ms, because the state may turn non-zero some time after the call.
        child.ask("init /dev/null");
        if (child.ask("state") != "0") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class PlantedRuntimeDir : public testing::TestWithParam<planted_dir> {};

TEST_P(PlantedRuntimeDir, TheVictimIsToldWhyOrGetsItsChannel) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second user";
    ThrowAwayUser victim;
    if (!victim.made()) GTEST_SKIP() << "useradd failed; no second user to test with";
    // Below /tmp itself: the victim must reach it, and TMPDIR may be closed to others.
    ScopedEnv tmp("TMPDIR", "/tmp");
    // Created after TMPDIR has been set, as its place depends on that variable.
    TempDir scratch;
    // Lets the victim pass through to the stderr file and the link's target, both of which lie
    // inside.
    chmod(scratch.path().c_str(), 0755);
    std::string err = scratch.path() + "/stderr";
    std::ofstream(err).close();
    // The file is created by root, and the victim's shell could not open it for appending without
    // this change of owner.
    chown(err.c_str(), victim.uid(), victim.gid());
    std::error_code ignored;
    // A leftover at this path would make the plant function's mkdir, mkfifo or symlink fail, and
    // the case would test something else.
    fs::remove_all(victim.own_dir(), ignored);
    GetParam().plant(victim, scratch.path());

    // Declared after victim and so destroyed first: the process is gone before the user it runs as
    // is deleted.
    auto child = victim.run_child(err);
    ASSERT_EQ(child->read_line(), "ready") << read_text(err);
    if (GetParam().reason == nullptr) {
        EXPECT_TRUE(link_answers(*child)) << read_text(err);
        EXPECT_EQ(mode_of(victim.own_dir()), 0700u) << "the victim's own directory is closed";
        EXPECT_EQ(read_text(err), "");
    } else {
        EXPECT_EQ(child->ask("init /dev/null"), "0");
        EXPECT_EQ(child->ask("state"), "0");
        std::string told = read_text(err);
        EXPECT_EQ(told.rfind("velkcom: no channel: " + victim.own_dir(), 0), 0u) << told;
        EXPECT_NE(told.find(GetParam().reason), std::string::npos) << told;
        std::string trap = scratch.path() + "/trap";
        // The trap directory exists only in the symbolic link case; there it must still be empty,
        // while the other cases pass by its absence.
        EXPECT_TRUE(!fs::exists(trap) || fs::is_empty(trap))
            << "nothing was written through the link";
    }
    child->send("exit");
    child->wait_exit();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedRuntimeDir, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<planted_dir>& info) {
                             return case_name(info.param.name);
                         });

}  // namespace
