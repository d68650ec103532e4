// The real Windows build of tarvix_permissions, run under Wine. One prefix
// in a temporary folder and one persistent wine server serve every case: the
// server keeps key DACLs only while it runs. Each case sets the key's DACL
// with the tarvix_regkey helper, runs the tool, and reads the DACL back.
//
// Exits 77 (skipped) when Wine is not installed. Every child process runs
// with a time limit, so a stuck Wine fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const std::string kUsers = "S-1-5-32-545";
const std::string kGuests = "S-1-5-32-546";
const std::string kAdmins = "S-1-5-32-544";
const std::string kNew = "0:02:f0020019:" + kUsers;  // the entry the tool writes
const std::string kAdminsFull = "0:02:000f003f:" + kAdmins;

struct Result {
    int status = -1;  // exit status, or -1 when killed or not exited normally
    bool timed_out = false;
    std::string out;  // standard output, CR LF turned into LF
    std::string err;
};

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string without_cr(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

bool on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// The prefix, its server and the programs under test, for the whole run.
struct Session {
    fs::path dir;
    std::string tool;
    std::string regkey;
};
Session session;

// Runs a program with standard output and error in files (a pipe could be
// held open by Wine's background processes), killing its process group when
// it outlives `limit`.
Result run(const std::vector<std::string> &args, seconds limit) {
    const fs::path out_path = session.dir / "stdout.txt";
    const fs::path err_path = session.dir / "stderr.txt";
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Result r;
    if (pid < 0) return r;
    setpgid(pid, pid);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!r.timed_out && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.out = without_cr(read_file(out_path));
    r.err = read_file(err_path);
    return r;
}

std::string describe(const std::vector<std::string> &args, const Result &r) {
    std::string text;
    for (const std::string &a : args) text += a + " ";
    return text + "-> status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") +
           "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// Prefix creation, then a persistent server of our own; removed at the end.
class WineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tarvix-wine-XXXXXX").string();
        const char *made = mkdtemp(pattern.data());
        ASSERT_NE(made, nullptr) << "cannot create a temporary folder " << pattern;
        session.dir = made;
        setenv("WINEPREFIX", (session.dir / "prefix").c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        // No Gecko or Mono installers, no desktop menu entries in the user's home.
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=;winemenubuilder.exe=d", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");

        const std::vector<std::string> boot{"wine", "wineboot", "--init"};
        Result r = run(boot, seconds(180));
        ASSERT_EQ(r.status, 0) << describe(boot, r);
        // Let the server that prefix creation started exit, then start the one
        // that stays for all cases. Persisting 60 s after the last client ends
        // it even if this process dies before stopping it.
        r = run({"wineserver", "-w"}, seconds(120));
        ASSERT_FALSE(r.timed_out) << "wineserver -w";
        const std::vector<std::string> server{"wineserver", "-p60"};
        r = run(server, seconds(30));
        ASSERT_EQ(r.status, 0) << describe(server, r);
        started_ = true;
    }

    void TearDown() override {
        if (started_) {
            run({"wineserver", "-k"}, seconds(30));
            run({"wineserver", "-w"}, seconds(30));
        }
        if (!session.dir.empty()) {
            std::error_code ignored;
            fs::remove_all(session.dir, ignored);
        }
    }

private:
    bool started_ = false;
};

class TarvixPermissionsWine : public ::testing::Test {
protected:
    static Result regkey(std::vector<std::string> args) {
        args.insert(args.begin(), {"wine", session.regkey});
        return run(args, seconds(60));
    }

    // Creates the key if needed and sets its DACL to `entries` (or "null").
    static void set_dacl(const std::vector<std::string> &entries) {
        std::vector<std::string> args{"set"};
        args.insert(args.end(), entries.begin(), entries.end());
        const Result r = regkey(args);
        ASSERT_EQ(r.status, 0) << describe(args, r);
    }
    static void delete_key() {
        const Result r = regkey({"delete"});
        ASSERT_EQ(r.status, 0) << describe({"delete"}, r);
    }
    // "owner SID", "dacl N", then the entries; "missing" for no key.
    static std::vector<std::string> dump() {
        const Result r = regkey({"dump"});
        EXPECT_TRUE(r.status == 0 || r.status == 2) << describe({"dump"}, r);
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    static std::vector<std::string> dacl_of(std::vector<std::string> entries, const std::string &owner) {
        std::vector<std::string> lines{owner, "dacl " + std::to_string(entries.size())};
        lines.insert(lines.end(), entries.begin(), entries.end());
        return lines;
    }
    // Runs the tool; it always exits with status 0.
    static std::string run_tool(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"wine", session.tool});
        const Result r = run(args, seconds(60));
        EXPECT_EQ(r.status, 0) << describe(args, r);
        return r.out;
    }

    void rewrite(const std::vector<std::string> &before, const std::vector<std::string> &after,
                 const std::vector<std::string> &tool_args = {}) {
        set_dacl(before);
        const std::vector<std::string> was = dump();
        ASSERT_GE(was.size(), 2u);
        ASSERT_EQ(was, dacl_of(before, was[0])) << "fixture not set as asked";
        EXPECT_EQ(run_tool(tool_args), "");
        EXPECT_EQ(dump(), dacl_of(after, was[0])) << "owner kept, DACL rewritten";
    }
};

TEST_F(TarvixPermissionsWine, ReplacesTheUsersEntryAndPutsTheNewOneFirst) {
    // Arguments are ignored.
    rewrite({kAdminsFull, "0:00:00020019:" + kUsers, "1:02:00020006:" + kGuests},
            {kNew, kAdminsFull, "1:02:00020006:" + kGuests}, {"--ignored", "/x"});
}

TEST_F(TarvixPermissionsWine, ReplacesOnlyTheFirstOfTwoUsersEntries) {
    rewrite({"0:00:00020019:" + kUsers, kAdminsFull, "0:01:000f003f:" + kUsers},
            {kNew, kAdminsFull, "0:01:000f003f:" + kUsers});
}

TEST_F(TarvixPermissionsWine, KeepsDeniedEntries) {
    // The Wine user is in Users: the Users denial names only SYNCHRONIZE, which
    // full key access does not include, so the tool can still open the key.
    rewrite({"1:02:00020006:" + kGuests, "1:00:00100000:" + kUsers, kAdminsFull},
            {kNew, "1:02:00020006:" + kGuests, "1:00:00100000:" + kUsers, kAdminsFull});
}

TEST_F(TarvixPermissionsWine, LeavesItsOwnEntryFirstUnchanged) {
    rewrite({kNew, kAdminsFull, "1:02:00020006:" + kGuests}, {kNew, kAdminsFull, "1:02:00020006:" + kGuests});
}

TEST_F(TarvixPermissionsWine, EmptyDaclDeniesFullAccessSoNothingChanges) {
    // An empty list grants nobody full access: the key cannot be opened with
    // it, so the tool ends silently and the list stays empty.
    set_dacl({});
    const std::vector<std::string> was = dump();
    ASSERT_EQ(was.size(), 2u);
    EXPECT_EQ(was[1], "dacl 0");
    EXPECT_EQ(run_tool(), "");
    EXPECT_EQ(dump(), was);
}

TEST_F(TarvixPermissionsWine, MissingKeyIsSilent) {
    delete_key();
    ASSERT_EQ(dump(), std::vector<std::string>{"missing"});
    EXPECT_EQ(run_tool(), "");
    EXPECT_EQ(dump(), std::vector<std::string>{"missing"});
}

TEST_F(TarvixPermissionsWine, NullDaclIsReportedAsAnInvalidList) {
    set_dacl({"null"});
    const std::vector<std::string> was = dump();
    ASSERT_EQ(was.size(), 2u);
    EXPECT_EQ(was[1], "dacl null");
    // Compare with the system's own text for ERROR_INVALID_ACL (1336).
    const Result text = regkey({"message", "1336"});
    ASSERT_EQ(text.status, 0);
    EXPECT_EQ(run_tool(), "GetSecurityDescriptorDacl() failed.: " + text.out);
    EXPECT_EQ(dump(), was);
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char *tool = std::getenv("TARVIX_PERMISSIONS_EXE");
    const char *regkey = std::getenv("TARVIX_REGKEY_EXE");
    if (!tool || !regkey || !fs::exists(tool) || !fs::exists(regkey)) {
        std::cerr << "TARVIX_PERMISSIONS_EXE and TARVIX_REGKEY_EXE must name the Windows programs\n";
        return 1;
    }
    if (!on_path("wine") || !on_path("wineserver")) {
        std::cout << "Wine is not installed: skipping the Windows program's tests\n";
        return 77;
    }
    session.tool = tool;
    session.regkey = regkey;
    ::testing::AddGlobalTestEnvironment(new WineEnvironment);
    return RUN_ALL_TESTS();
}
